// The independent Unicode reference of the tests, from ICU: UTF-8 folding and the rule of
// `auto`.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <stdexcept>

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

std::string icuFold(std::string_view key) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto n = static_cast<std::int32_t>(key.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            for (std::int32_t j = start; j < i; ++j) {
                out += '\xFF';
                out += static_cast<char>(s[j]);
            }
            continue;
        }
        UChar from[2];
        std::int32_t fromLength = 0;
        U16_APPEND_UNSAFE(from, fromLength, c);
        UChar to[8];
        UErrorCode error = U_ZERO_ERROR;
        const std::int32_t toLength =
            u_strFoldCase(to, 8, from, fromLength, U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error)) {
            throw std::runtime_error("u_strFoldCase failed");
        }
        for (std::int32_t k = 0; k < toLength;) {
            UChar32 d;
            U16_NEXT(to, k, toLength, d);
            std::uint8_t bytes[4];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, d);
            out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        }
    }
    return out;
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
