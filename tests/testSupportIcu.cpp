// The independent Unicode reference of the tests, from ICU: UTF-8 keys compared as a
// canonical caseless match, and the rule of `auto`.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <stdexcept>
#include <vector>

#include "testSupport.h"

namespace testing_support {

namespace {

// Whether `prefix` (1 to 3 bytes, cut short) can be completed into a valid UTF-8 sequence.
bool validUtf8Prefix(std::string_view prefix) {
    for (int second = 0x80; second <= 0xBF; ++second) {
        std::string whole(prefix);
        whole += static_cast<char>(second);
        while (whole.size() < 4) {
            whole += '\x80';
        }
        const auto* s = reinterpret_cast<const std::uint8_t*>(whole.data());
        std::int32_t i = 0;
        UChar32 c;
        U8_NEXT(s, i, static_cast<std::int32_t>(whole.size()), c);
        if (c >= 0 && static_cast<std::size_t>(i) > prefix.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// NFD(toCasefold(NFD(run))) of a run of valid UTF-8, through ICU, in UTF-8.
std::string icuCanonicalCaseless(std::string_view run) {
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&error);
    std::vector<UChar> text(run.size() + 1);
    std::int32_t length = 0;
    u_strFromUTF8(text.data(), static_cast<std::int32_t>(text.size()), &length, run.data(),
                  static_cast<std::int32_t>(run.size()), &error);
    const auto step = [&](auto&& convert) {
        std::vector<UChar> to(static_cast<std::size_t>(length) * 18 + 16);
        length = convert(to.data(), static_cast<std::int32_t>(to.size()));
        text.swap(to);
    };
    step([&](UChar* to, std::int32_t room) {
        return unorm2_normalize(nfd, text.data(), length, to, room, &error);
    });
    step([&](UChar* to, std::int32_t room) {
        return u_strFoldCase(to, room, text.data(), length, U_FOLD_CASE_DEFAULT, &error);
    });
    step([&](UChar* to, std::int32_t room) {
        return unorm2_normalize(nfd, text.data(), length, to, room, &error);
    });
    std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
    std::int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, text.data(), length,
                &error);
    if (U_FAILURE(error)) {
        throw std::runtime_error("ICU's normalisation or case folding failed");
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

std::string icuNfd(std::string_view text) {
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&error);
    std::vector<UChar> wide(text.size() + 1);
    std::int32_t length = 0;
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &length, text.data(),
                  static_cast<std::int32_t>(text.size()), &error);
    std::vector<UChar> decomposed(static_cast<std::size_t>(length) * 4 + 4);
    length = unorm2_normalize(nfd, wide.data(), length, decomposed.data(),
                              static_cast<std::int32_t>(decomposed.size()), &error);
    std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
    std::int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, decomposed.data(),
                length, &error);
    if (U_FAILURE(error)) {
        throw std::runtime_error("ICU's NFD failed");
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string icuFold(std::string_view key) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto n = static_cast<std::int32_t>(key.size());
    std::int32_t runStart = 0;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {  // the valid run before it is normalised on its own
            out += icuCanonicalCaseless(key.substr(static_cast<std::size_t>(runStart),
                                                   static_cast<std::size_t>(start - runStart)));
            for (std::int32_t j = start; j < i; ++j) {
                out += '\xFF';
                out += static_cast<char>(s[j]);
            }
            runStart = i;
        }
    }
    out += icuCanonicalCaseless(key.substr(static_cast<std::size_t>(runStart)));
    return out;
}

std::string icuLooseFold(std::string_view key, virudi::Encoding encoding) {
    const bool bar = !key.empty() && key.back() == '|';
    const std::string_view body = key.substr(0, key.size() - (bar ? 1 : 0));
    // The body as units: each a character or a stray byte, and whether a loose key keeps it.
    std::vector<std::pair<std::string, bool>> units;
    const auto addCodePoint = [&units](UChar32 c) {
        if (c == 0x0451) {  // ё as е
            c = 0x0435;
        }
        const bool kept = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        std::uint8_t bytes[4];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        units.emplace_back(
            std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
            kept);
    };
    if (encoding == virudi::Encoding::utf8) {
        UErrorCode error = U_ZERO_ERROR;
        const UNormalizer2* nfc = unorm2_getNFCInstance(&error);
        const auto addRun = [&](std::string_view run) {  // its canonical caseless form, in NFC
            const std::string folded = icuCanonicalCaseless(run);
            std::vector<UChar> wide(folded.size() + 1);
            std::int32_t length = 0;
            u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &length,
                          folded.data(), static_cast<std::int32_t>(folded.size()), &error);
            std::vector<UChar> composed(static_cast<std::size_t>(length) + 16);
            length = unorm2_normalize(nfc, wide.data(), length, composed.data(),
                                      static_cast<std::int32_t>(composed.size()), &error);
            for (std::int32_t k = 0; k < length;) {
                UChar32 c;
                U16_NEXT(composed.data(), k, length, c);
                addCodePoint(c);
            }
        };
        const auto* s = reinterpret_cast<const std::uint8_t*>(body.data());
        const auto n = static_cast<std::int32_t>(body.size());
        std::int32_t runStart = 0;
        for (std::int32_t i = 0; i < n;) {
            const std::int32_t start = i;
            UChar32 c;
            U8_NEXT(s, i, n, c);
            if (c < 0) {
                addRun(body.substr(static_cast<std::size_t>(runStart),
                                   static_cast<std::size_t>(start - runStart)));
                for (std::int32_t j = start; j < i; ++j) {
                    units.emplace_back(std::string("\xFF") + static_cast<char>(s[j]), true);
                }
                runStart = i;
            }
        }
        addRun(body.substr(static_cast<std::size_t>(runStart)));
        if (U_FAILURE(error)) {
            throw std::runtime_error("ICU's NFC failed");
        }
    } else {
        const auto& lower = referenceCp1251Lower();
        for (const char b : body) {
            const unsigned char l = lower[static_cast<unsigned char>(b)];
            const std::uint32_t c = referenceCp1251Character(l);
            if (c == 0 && l != 0) {  // undefined in the code page: it stands for itself
                units.emplace_back(std::string("\xFF") + static_cast<char>(l), true);
            } else {
                addCodePoint(static_cast<UChar32>(c));
            }
        }
    }
    std::string out;
    bool apart = false;
    for (const auto& [text, kept] : units) {
        if (!kept) {
            apart = true;
            continue;
        }
        if (apart && !out.empty()) {
            out += ' ';
        }
        apart = false;
        out += text;
    }
    return bar ? out + '|' : out;
}

virudi::Encoding modelEncoding(std::string_view bytes) {
    const std::string_view text = bytes.substr(0, bytes.find('\x1A'));
    if (text.starts_with("\xEF\xBB\xBF")) {
        return virudi::Encoding::utf8;
    }
    std::size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80) {
        ++first;
    }
    if (first == text.size()) {
        return virudi::Encoding::cp1251;
    }
    const std::string_view window = text.substr(first, 65536);
    const bool goesOn = text.size() > first + window.size();
    const auto* s = reinterpret_cast<const std::uint8_t*>(window.data());
    const auto n = static_cast<std::int32_t>(window.size());
    // ICU steps over the maximal part of an ill-formed sequence: those bytes are the invalid.
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            const bool cutByTheWindow =
                goesOn && i == n && n - start < 4 && validUtf8Prefix(window.substr(start));
            if (cutByTheWindow) {
                ++valid;
            } else {
                invalid += static_cast<std::size_t>(i - start);
            }
        } else if (i - start > 1) {
            ++valid;
        }
    }
    return valid > 0 && valid >= 4 * invalid ? virudi::Encoding::utf8 : virudi::Encoding::cp1251;
}

}  // namespace testing_support
