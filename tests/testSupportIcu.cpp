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
    // Every possible next byte is tried, because some lead bytes narrow the range of the second
    // one: after E0 the values 80 to 9F fail and A0 is the first that works. Padding to four
    // bytes, the longest sequence, gives the decoder enough to finish any character it starts.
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
        // The character must reach past the prefix. A prefix that is already whole, such as "A",
        // decodes with i at 1 and so does not count as cut short.
        if (c >= 0 && static_cast<std::size_t>(i) > prefix.size()) {
            return true;
        }
    }
    return false;
}

// Valid UTF-8 as UTF-16, and back.
std::vector<UChar> wideOf(std::string_view utf8) {
    // One UTF-8 byte gives at most one UTF-16 unit (four bytes give a pair), so the input's length
    // is room enough, and the extra unit holds the terminator.
    std::vector<UChar> wide(utf8.size() + 1);
    std::int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &length, utf8.data(),
                  static_cast<std::int32_t>(utf8.size()), &error);
    // Ill-formed input ends here as an exception, so callers that may meet stray bytes must cut
    // them out first, as the folding functions below do.
    if (U_FAILURE(error)) {
        throw std::runtime_error("not valid UTF-8");
    }
    wide.resize(static_cast<std::size_t>(length));
    return wide;
}
std::string utf8Of(const std::vector<UChar>& wide) {
    // A unit takes at most three bytes, and a surrogate pair takes four for its two units, so this
    // cannot run short.
    std::string out(wide.size() * 3 + 4, '\0');
    std::int32_t written = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, wide.data(),
                static_cast<std::int32_t>(wide.size()), &error);
    if (U_FAILURE(error)) {
        throw std::runtime_error("UTF-16 to UTF-8 failed");
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// `wide` through one of ICU's conversions, given the room it may need.
template <typename Convert>
std::vector<UChar> converted(const std::vector<UChar>& wide, Convert convert) {
    // Normalising and folding can both lengthen text, so the room grows with the input: 2 units
    // get 52. Running out would be an ICU failure and throw below, not a silently shortened
    // result.
    std::vector<UChar> to(wide.size() * 18 + 16);
    UErrorCode error = U_ZERO_ERROR;
    const std::int32_t length = convert(wide.data(), static_cast<std::int32_t>(wide.size()),
                                        to.data(), static_cast<std::int32_t>(to.size()), &error);
    if (U_FAILURE(error)) {
        throw std::runtime_error("ICU's normalisation or case folding failed");
    }
    to.resize(static_cast<std::size_t>(length));
    return to;
}
std::vector<UChar> normalized(const std::vector<UChar>& wide, bool composed) {
    UErrorCode error = U_ZERO_ERROR;
    // ICU owns these shared instances; they must not be closed here.
    const UNormalizer2* form =
        composed ? unorm2_getNFCInstance(&error) : unorm2_getNFDInstance(&error);
    return converted(
        wide, [form](const UChar* from, std::int32_t length, UChar* to, std::int32_t room,
                     UErrorCode* e) { return unorm2_normalize(form, from, length, to, room, e); });
}
std::vector<UChar> caseFolded(const std::vector<UChar>& wide) {
    return converted(wide, [](const UChar* from, std::int32_t length, UChar* to, std::int32_t room,
                              UErrorCode* e) {
        // ICU takes the destination first in this call, so the lambda reorders the arguments to
        // fit `converted`. The default option is full folding, which may lengthen text: ß becomes
        // ss.
        return u_strFoldCase(to, room, from, length, U_FOLD_CASE_DEFAULT, e);
    });
}

// NFD(toCasefold(NFD(run))) of a run of valid UTF-8, through ICU, in UTF-16.
std::vector<UChar> icuCanonicalCaseless(std::string_view run) {
    // Folding can leave text that is no longer decomposed, hence the second NFD. Precomposed É and
    // E with a combining acute both end as e followed by U+0301, so the two spellings compare
    // equal.
    return normalized(caseFolded(normalized(wideOf(run), false)), false);
}

}  // namespace

// Takes wholly valid UTF-8; a stray byte makes `wideOf` throw.
std::string icuNfd(std::string_view text) {
    return utf8Of(normalized(wideOf(text), false));
}

std::string icuNfc(std::string_view text) {
    return utf8Of(normalized(wideOf(text), true));
}

// Splits the key into valid runs and ill-formed bytes. Each run is folded as a whole, since
// normalisation looks across neighbouring characters, while the bytes between runs are copied with
// a mark.
std::string icuFold(std::string_view key) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto n = static_cast<std::int32_t>(key.size());
    std::int32_t runStart = 0;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves `i` past at least one byte, so the loop ends even on bad input. For E2 82
        // 41 it reports E2 82 as one ill-formed piece, and 41 opens the next run.
        U8_NEXT(s, i, n, c);
        if (c < 0) {  // the valid run before it is normalised on its own
            out += utf8Of(icuCanonicalCaseless(key.substr(
                static_cast<std::size_t>(runStart), static_cast<std::size_t>(start - runStart))));
            // FF never occurs in valid UTF-8, so a marked stray byte cannot equal any folded
            // character.
            for (std::int32_t j = start; j < i; ++j) {
                out += '\xFF';
                out += static_cast<char>(s[j]);
            }
            runStart = i;
        }
    }
    // The last run has no bad byte after it to flush it. It may be empty, when the key is empty or
    // ends in a stray byte.
    out += utf8Of(icuCanonicalCaseless(key.substr(static_cast<std::size_t>(runStart))));
    return out;
}

std::string icuLooseFold(std::string_view key, virudi::Encoding encoding) {
    // The closing bar is set aside and put back at the end; as a symbol it would otherwise be
    // dropped with the punctuation.
    const bool bar = !key.empty() && key.back() == '|';
    const std::string_view body = key.substr(0, key.size() - (bar ? 1 : 0));
    // The body as units: each a character or a stray byte, and whether a loose key keeps it.
    std::vector<std::pair<std::string, bool>> units;
    const auto addCodePoint = [&units](UChar32 c) {
        if (c == 0x0451) {  // ё as е
            c = 0x0435;
        }
        // Letters, marks and numbers of any script stay. Everything else, spaces included, only
        // separates words.
        const bool kept = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        // Four bytes are the longest UTF-8 form, which matters because the append macro below does
        // not check for room.
        std::uint8_t bytes[4];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        units.emplace_back(
            std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
            kept);
    };
    if (encoding == virudi::Encoding::utf8) {
        const auto addRun = [&](std::string_view run) {  // its canonical caseless form, in NFC
            // The caseless form is decomposed, so ё arrives as е plus U+0308. Without composing it
            // again the test for U+0451 would miss it, and the diaeresis, being a mark, would stay
            // in the key.
            const std::vector<UChar> composed = normalized(icuCanonicalCaseless(run), true);
            const auto length = static_cast<std::int32_t>(composed.size());
            for (std::int32_t k = 0; k < length;) {
                UChar32 c;
                // Joins a surrogate pair into one code point, so that its category is looked up
                // for the whole character.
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
                    // Stray bytes count as kept, so they remain part of the key and do not split
                    // words.
                    units.emplace_back(std::string("\xFF") + static_cast<char>(s[j]), true);
                }
                runStart = i;
            }
        }
        addRun(body.substr(static_cast<std::size_t>(runStart)));
    } else {
        const auto& lower = referenceCp1251Lower();
        for (const char b : body) {
            // Lowering comes first, on the byte, so Ё (A8) becomes ё (B8), then U+0451, and
            // `addCodePoint` turns it into е.
            const unsigned char l = lower[static_cast<unsigned char>(b)];
            const std::uint32_t c = referenceCp1251Character(l);
            // A zero code point can also mean the NUL byte itself, so the byte is checked too; NUL
            // goes on as an ordinary control character and is dropped.
            if (c == 0 && l != 0) {  // undefined in the code page: it stands for itself
                units.emplace_back(std::string("\xFF") + static_cast<char>(l), true);
            } else {
                addCodePoint(static_cast<UChar32>(c));
            }
        }
    }
    std::string out;
    // Remembers that something was dropped since the last kept unit. However many were dropped,
    // one space results, and none at either end: "- дом,  сад!" gives "дом сад".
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
    // Text after the first 0x1A byte has no say; without one, the whole input is looked at.
    const std::string_view text = bytes.substr(0, bytes.find('\x1A'));
    if (text.starts_with("\xEF\xBB\xBF")) {
        return virudi::Encoding::utf8;
    }
    std::size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80) {
        ++first;
    }
    // Pure ASCII, the empty text included, reads the same either way and is reported as cp1251.
    if (first == text.size()) {
        return virudi::Encoding::cp1251;
    }
    // The window starts at the first non-ASCII byte, so a long ASCII opening does not use it up.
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
            // A character split by the window's end is no evidence against UTF-8, so it counts as
            // valid. At the true end of the text the same bytes count as invalid. The length test
            // also keeps `validUtf8Prefix` within the sizes it accepts.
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
    // Four good sequences are needed for each bad byte: 4 against 1 is UTF-8, 3 against 1 is
    // cp1251.
    return valid > 0 && valid >= 4 * invalid ? virudi::Encoding::utf8 : virudi::Encoding::cp1251;
}

namespace {

// The valid multi-byte sequences of `piece`, its bytes in them and its invalid bytes.
struct Sequences {
    std::size_t valid = 0;
    std::size_t validBytes = 0;
    std::size_t invalid = 0;
};
Sequences sequencesOf(std::string_view piece) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(piece.data());
    const auto n = static_cast<std::int32_t>(piece.size());
    Sequences q;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            // ASCII is left out of all three counts. For "aя" followed by FF the result is one
            // valid sequence, two valid bytes and one invalid byte.
            q.invalid += static_cast<std::size_t>(i - start);
        } else if (i - start > 1) {
            ++q.valid;
            q.validBytes += static_cast<std::size_t>(i - start);
        }
    }
    return q;
}

virudi::Encoding pieceEncoding(std::string_view piece) {
    const Sequences q = sequencesOf(piece);
    // Pure ASCII gives no evidence, and `automatic` passes that on to the caller.
    if (q.valid == 0 && q.invalid == 0) {
        return virudi::Encoding::automatic;
    }
    return q.valid > 0 && q.valid >= 4 * q.invalid ? virudi::Encoding::utf8
                                                   : virudi::Encoding::cp1251;
}

}  // namespace

virudi::Encoding modelLineEncoding(std::string_view line) {
    // The part before the first bar decides on its own when it has any non-ASCII byte. Otherwise
    // the whole line is judged, and `automatic` still comes back if that is ASCII too.
    const virudi::Encoding key = pieceEncoding(line.substr(0, line.find('|')));
    return key != virudi::Encoding::automatic ? key : pieceEncoding(line);
}

bool modelMixes(std::string_view bytes) {
    std::size_t cp1251 = 0;
    std::size_t utf8 = 0;
    for (const std::string& line : modelLines(bytes)) {
        const Sequences q = sequencesOf(line);
        // The sum is the line's number of non-ASCII bytes. Lines with fewer than three are too
        // short to tell; a lone UTF-8 я has two.
        if (q.validBytes + q.invalid >= 3) {
            // A line with both valid sequences and invalid bytes adds to neither side.
            cp1251 += q.valid == 0 ? 1 : 0;
            utf8 += q.invalid == 0 ? 1 : 0;
        }
    }
    const std::size_t fewer = std::min(cp1251, utf8);
    // The rarer encoding needs two lines and at least one for every thousand of the other: 2
    // against 2000 is a mix, 2 against 2001 is not.
    return fewer >= 2 && fewer * 1000 >= std::max(cp1251, utf8);
}

std::string modelMixedFold(std::string_view key, bool loose) {
    std::string text;
    // An ASCII key takes the other branch and comes out unchanged, as its bytes mean the same in
    // both encodings.
    if (pieceEncoding(key) == virudi::Encoding::utf8) {
        text = key;
    } else {
        for (const char c : key) {
            // The byte the code page leaves undefined stays a byte outside any character.
            const std::uint32_t cp = referenceCp1251Character(static_cast<unsigned char>(c));
            text += cp == 0 && c != 0 ? std::string(1, c) : utf8Of(cp);
        }
    }
    // Both branches leave `text` in UTF-8 terms, whatever the key was written in, so equal keys in
    // the two encodings fold alike.
    return loose ? icuLooseFold(text, virudi::Encoding::utf8) : icuFold(text);
}

}  // namespace testing_support
