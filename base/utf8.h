// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>

namespace virudi::utf8 {

// What a lead byte asks of the bytes after it: how many continuation bytes follow, and the
// range the first of them must lie in (the others lie in 80..BF). `continuations` is 0 for
// an ASCII byte and for a byte that cannot begin a sequence (then `valid` is false).
struct Lead {
    unsigned continuations;
    unsigned low;
    unsigned high;
    bool valid;
};

constexpr Lead lead(unsigned char b) noexcept {
    if (b < 0x80) {
        return {0, 0, 0, true};
    }
    if (b < 0xC2) {  // a continuation byte, or an overlong two-byte form
        return {0, 0, 0, false};
    }
    if (b < 0xE0) {
        return {1, 0x80, 0xBF, true};
    }
    if (b < 0xF0) {  // E0: no overlong forms; ED: no surrogates
        return {2, b == 0xE0 ? 0xA0u : 0x80u, b == 0xED ? 0x9Fu : 0xBFu, true};
    }
    if (b < 0xF5) {  // F0: no overlong forms; F4: nothing above U+10FFFF
        return {3, b == 0xF0 ? 0x90u : 0x80u, b == 0xF4 ? 0x8Fu : 0xBFu, true};
    }
    return {0, 0, 0, false};
}

// Decodes the sequence that begins a non-ASCII byte at `p`: its length, with the code point
// in `cp`, or 0 when it is not a whole valid sequence before `end`.
inline std::size_t decode(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
    const Lead l = lead(p[0]);
    if (l.continuations == 0 || static_cast<std::size_t>(end - p) <= l.continuations ||
        p[1] < l.low || p[1] > l.high) {
        return 0;
    }
    cp = p[0] & (0x3Fu >> l.continuations);
    for (std::size_t i = 1; i <= l.continuations; ++i) {
        if (i > 1 && (p[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    return l.continuations + 1u;
}

// Writes code point `cp` (at most U+10FFFF, no surrogate) as UTF-8 at `out`, which has room
// for four bytes; the number of bytes written. The one encoder of the program.
constexpr std::size_t encode(char32_t cp, unsigned char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace virudi::utf8
