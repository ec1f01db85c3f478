// UTF-8 keys: Unicode full default case folding, from a table made at build time out of the
// Unicode Character Database (genCaseFold.py). No normalisation: "é" and "e" + U+0301 stay
// different. A byte that is not part of a valid sequence stands for itself.
//
// Folded keys are only hashed, stored and compared, so they are written in a compact code
// rather than in UTF-8; each sequence of folded code points and stray bytes has bytes of its
// own in it:
//   - ASCII as itself;
//   - U+0400..U+045F (Cyrillic) as one byte 0x80..0xDF, as short as in Windows-1251;
//   - any other code point as 0xFF and its UTF-8 bytes;
//   - a byte outside a valid sequence as 0xFE and the byte.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "keys.h"
#include "utf8.h"

#if VIRUDI_AVX512
#include <immintrin.h>
#endif

namespace virudi {

namespace {

struct FoldBytes {
    std::uint16_t offset;
    std::uint8_t length;
};

#include "caseFoldTable.inc"

// Bytes folded outside a valid sequence on this thread: a rare path, counted for the report.
thread_local std::uint64_t strayBytes = 0;

// The longest folding in the compact code is four and a half times as long as what it folds
// (two bytes to three Greek letters of three bytes each).
constexpr std::size_t kMaxGrowth = 5;

constexpr const FoldBytes& foldingOf(char32_t cp) {
    return kFolds[kFoldIndex[kFoldBlock[cp >> 8] * 256u + (cp & 0xFFu)]];
}

// A non-ASCII code point that folds to itself, in the compact code, from its UTF-8 bytes.
inline unsigned char* putUnfolded(unsigned char* out, char32_t cp, const unsigned char* utf8,
                                  std::size_t length) {
    if (cp - 0x400u < 0x60u) {
        *out = static_cast<unsigned char>(0x80 + (cp - 0x400));
        return out + 1;
    }
    *out = 0xFF;
    std::memcpy(out + 1, utf8, length);
    return out + 1 + length;
}

// Two-byte sequences (U+0080..U+07FF: Latin with marks, Greek, Cyrillic, ...) by code point:
// what they fold to in the compact code, when that is three bytes or fewer (all but a few).
struct Short {
    unsigned char bytes[3];
    unsigned char length;  // 0: take the general way
};
constexpr std::array<Short, 0x800> makeShortTable() {
    std::array<Short, 0x800> t{};
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        const FoldBytes& f = foldingOf(cp);
        Short& s = t[cp];
        if (f.length == 0) {
            unsigned char bytes[4] = {};
            utf8::encode(cp, bytes);
            if (cp - 0x400u < 0x60u) {
                s = {{static_cast<unsigned char>(0x80 + (cp - 0x400)), 0, 0}, 1};
            } else {
                s = {{0xFF, bytes[0], bytes[1]}, 3};
            }
        } else if (f.length <= 3) {
            s.length = f.length;
            for (unsigned i = 0; i < f.length; ++i) {
                s.bytes[i] = kFoldBytes[f.offset + i];
            }
        }
    }
    return t;
}
constexpr std::array<Short, 0x800> kShort = makeShortTable();

// Eight bytes that are four letters of U+0400..U+045F (lead byte D0 or D1), the bulk of a
// Cyrillic base, folded at once into their four bytes of the compact code: each 16-bit
// lane holds one letter, and the capitals U+0400..U+040F gain 0x50, U+0410..U+042F 0x20.
// False, writing nothing, for any other eight bytes.
inline bool foldFourCyrillic(const unsigned char* p, unsigned char* out) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        return false;  // the lanes below are read little-endian
    }
    constexpr std::uint64_t lanes = 0x0001000100010001ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian: the lead byte is each lane's low byte
    if ((w & (lanes * 0xC0FE)) != lanes * 0x80D0) {
        return false;
    }
    // Each lane: the code point - 0x400, 0..0x7F.
    const std::uint64_t off = ((w & lanes) << 6) | ((w >> 8) & (lanes * 0x3F));
    if (((off + lanes * 0x20) & (lanes * 0x80)) != 0) {  // U+0460 and up: the long way
        return false;
    }
    const std::uint64_t below10 = ~(off + lanes * 0x70) & (lanes * 0x80);
    const std::uint64_t below30 = ~(off + lanes * 0x50) & (lanes * 0x80);
    const std::uint64_t folded =
        off + lanes * 0x80 + (below10 >> 7) * 0x50 + ((below30 ^ below10) >> 7) * 0x20;
    std::uint64_t packed = (folded | (folded >> 8)) & 0x0000FFFF0000FFFFull;
    packed = (packed | (packed >> 16)) & 0xFFFFFFFFull;
    const auto four = static_cast<std::uint32_t>(packed);
    std::memcpy(out, &four, 4);
    return true;
}

// One step of the byte-by-byte way: four Cyrillic letters, eight ASCII bytes, or one unit
// (a sequence, or a byte outside any).
inline void foldStep(const unsigned char*& p, const unsigned char* end,
                     unsigned char*& out) noexcept {
    if (end - p >= 8 && foldFourCyrillic(p, out)) {
        p += 8;
        out += 4;
        return;
    }
    // The common units first: a two-byte sequence (Cyrillic, Greek, Latin letters with
    // marks), then ASCII, eight bytes at a time where there are eight.
    const unsigned c = p[0];
    if (c - 0xC2u < 0x1Eu && end - p >= 2 && (p[1] & 0xC0) == 0x80) {  // C2..DF
        const Short& s = kShort[((c & 0x1Fu) << 6) | (p[1] & 0x3Fu)];
        if (s.length != 0) {
            std::memcpy(out, s.bytes, 3);  // the room has bytes to spare
            out += s.length;
            p += 2;
            return;
        }
    } else if (c < 0x80) {
        // A-Z gain 0x20, nothing else changes.
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        std::uint64_t w;
        if (end - p >= 8 && (std::memcpy(&w, p, 8), (w & (ones * 0x80)) == 0)) {
            const std::uint64_t fromA = w + ones * (0x80 - 'A');
            const std::uint64_t pastZ = w + ones * (0x80 - 'Z' - 1);
            w |= ((fromA ^ pastZ) & (ones * 0x80)) >> 2;
            std::memcpy(out, &w, 8);
            out += 8;
            p += 8;
        } else {
            *out++ = static_cast<unsigned char>(c - 'A' < 26u ? c + 0x20 : c);
            ++p;
        }
        return;
    }
    char32_t cp;
    const std::size_t length = utf8::decode(p, end, cp);
    if (length == 0) {  // not valid UTF-8: the byte stands for itself
        ++strayBytes;
        out[0] = 0xFE;
        out[1] = static_cast<unsigned char>(c);
        out += 2;
        ++p;
        return;
    }
    const FoldBytes& f = foldingOf(cp);
    if (f.length == 0) {
        out = putUnfolded(out, cp, p, length);
    } else {
        std::memcpy(out, kFoldBytes + f.offset, f.length);
        out += f.length;
    }
    p += length;
}

#if VIRUDI_AVX512
VIRUDI_AVX512_FUNCTION inline __m512i bytes(int b) noexcept {
    return _mm512_set1_epi8(static_cast<char>(b));
}

// Up to 64 bytes at once, as far as they are ASCII and letters of U+0400..U+045F (lead byte
// D0 or D1): each byte is folded in place (a lead becomes the letter's byte of the compact
// code), then the continuation bytes are squeezed out. Returns how many of the `n` bytes
// were folded; the unit after them, if any, is one this cannot fold. Writes 64 bytes at
// `out`, of which the folded ones count.
VIRUDI_AVX512_FUNCTION
std::size_t foldBlockAvx512(const unsigned char* p, std::size_t n, unsigned char*& out) noexcept {
    const __mmask64 valid = _bzhi_u64(~0ull, static_cast<unsigned>(n));
    const __m512i x = _mm512_maskz_loadu_epi8(valid, p);
    const __m512i next = _mm512_maskz_loadu_epi8(valid >> 1, p + 1);  // each byte's successor
    const __mmask64 high = _mm512_movepi8_mask(x);
    const __mmask64 lead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, bytes(0xFE)), bytes(0xD0));
    const __mmask64 cont = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, bytes(0xC0)), bytes(0x80));
    const __mmask64 d1 = _mm512_cmpeq_epi8_mask(x, bytes(0xD1));
    const __mmask64 pastRange = _mm512_mask_cmpge_epu8_mask(d1, next, bytes(0xA0));  // U+0460..
    const __mmask64 pairs = lead & (cont >> 1) & ~pastRange;
    const __mmask64 good = (~high | pairs | (pairs << 1)) & valid;
    const auto taken = static_cast<std::size_t>(std::countr_one(good));
    // At a lead: the code point - 0x400, then its byte of the compact code, capitals
    // U+0400..U+040F gaining 0x50 and U+0410..U+042F 0x20.
    __m512i off = _mm512_and_si512(next, bytes(0x3F));
    off = _mm512_mask_add_epi8(off, d1, off, bytes(0x40));
    __m512i letter = _mm512_add_epi8(off, bytes(0x80));
    letter =
        _mm512_mask_add_epi8(letter, _mm512_cmplt_epu8_mask(off, bytes(0x30)), letter, bytes(0x20));
    letter =
        _mm512_mask_add_epi8(letter, _mm512_cmplt_epu8_mask(off, bytes(0x10)), letter, bytes(0x30));
    const __mmask64 upper = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, bytes('A')), bytes(26));
    const __m512i ascii = _mm512_mask_add_epi8(x, upper, x, bytes(0x20));
    const __m512i folded = _mm512_mask_blend_epi8(pairs, ascii, letter);
    const __mmask64 keep = _bzhi_u64(~(pairs << 1), static_cast<unsigned>(taken));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, folded));
    out += std::popcount(keep);
    return taken;
}
#endif

class Utf8Fold final : public KeyFold {
  public:
    std::string_view fold(std::string_view key, std::string& buffer) const override {
        // Room for the longest folding, and for the last 64-byte store of the vector way.
        const std::size_t need = key.size() * kMaxGrowth + 64;
        if (buffer.size() < need) {
            buffer.resize(need < 256 ? 256 : need);
        }
        auto* out = reinterpret_cast<unsigned char*>(buffer.data());
        const auto* p = reinterpret_cast<const unsigned char*>(key.data());
        const auto* end = p + key.size();
#if VIRUDI_AVX512
        if (cpu::avx512) {
            while (p < end) {
                std::size_t n = std::min<std::size_t>(64, static_cast<std::size_t>(end - p));
                if (n == 64 && (p[63] & 0xFE) == 0xD0) {
                    n = 63;  // a letter cut by the block's end starts the next block
                }
                const std::size_t taken = foldBlockAvx512(p, n, out);
                p += taken;
                if (taken < n) {  // something else: byte by byte for a while
                    for (const unsigned char* until = std::min(end, p + 16); p < until;) {
                        foldStep(p, end, out);
                    }
                }
            }
            return {buffer.data(), static_cast<std::size_t>(
                                       out - reinterpret_cast<unsigned char*>(buffer.data()))};
        }
#endif
        while (p < end) {
            foldStep(p, end, out);
        }
        return {buffer.data(),
                static_cast<std::size_t>(out - reinterpret_cast<unsigned char*>(buffer.data()))};
    }
};

}  // namespace

std::uint64_t utf8StrayBytesFolded() noexcept {
    return strayBytes;
}

const KeyFold& utf8Fold() {
    static const Utf8Fold fold;
    return fold;
}

}  // namespace virudi
