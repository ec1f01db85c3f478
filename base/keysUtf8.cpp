// UTF-8 keys: two keys are the same when they are a canonical caseless match (the Unicode
// Standard, D145: NFD(toCasefold(NFD(X))) equal), so "é" and "e" + U+0301 are one key, and
// "Й" and "и" + U+0306. The form written is NFC of NFD(toCasefold(NFD(X))): equal exactly when
// the NFD form is, and for text already in NFC (nearly every base) it is the case folding
// alone, one code point at a time. Tables made at build time from the Unicode Character
// Database: the case folding (genCaseFold.py) and the normalisation (genNormalization.py).
// A byte that is not part of a valid sequence stands for itself, and no character combines
// across it.
//
// The quick way folds each code point on its own. A key with a code point that is not
// "simple" (a combining mark, a character not in NFC alone, one whose folding is not, ...:
// genNormalization.py says which) is folded again the long way: decomposed, reordered,
// folded, decomposed and reordered again, composed.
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
#include <vector>

#include "cpu.h"
#include "keys.h"
#include "threadScratch.h"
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

// A code point's part in normalisation: its combining class, whether it is simple, whether a
// loose key keeps it, and where its canonical decomposition and the decomposition of its case
// folding are in kNormCodePoints (length 0: none; Hangul syllables are decomposed by rule).
struct NormEntry {
    std::uint8_t ccc;
    std::uint8_t simple;
    std::uint8_t word;  // a letter, a mark or a digit (L*, M*, N*)
    std::uint16_t decomposed;
    std::uint8_t decomposedLength;
    std::uint16_t folded;
    std::uint8_t foldedLength;
};

#include "normalizationTable.inc"

constexpr const NormEntry& normOf(char32_t cp) {
    return kNormEntries[kNormIndex[kNormBlock[cp >> 8] * 256u + (cp & 0xFFu)]];
}

// Bytes folded outside a valid sequence on this thread: a rare path, counted for the report.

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
        if (normOf(cp).simple == 0) {
            continue;  // the general way finds it so
        }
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
// (a sequence, or a byte outside any). False, at a code point that is not simple: the key
// goes the long way.
inline bool foldStep(const unsigned char*& p, const unsigned char* end, unsigned char*& out,
                     std::uint64_t& strays) noexcept {
    if (end - p >= 8 && foldFourCyrillic(p, out)) {
        p += 8;
        out += 4;
        return true;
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
            return true;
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
        return true;
    }
    char32_t cp;
    const std::size_t length = utf8::decode(p, end, cp);
    if (length == 0) {  // not valid UTF-8: the byte stands for itself
        ++strays;
        out[0] = 0xFE;
        out[1] = static_cast<unsigned char>(c);
        out += 2;
        ++p;
        return true;
    }
    if (normOf(cp).simple == 0) {
        return false;
    }
    const FoldBytes& f = foldingOf(cp);
    if (f.length == 0) {
        out = putUnfolded(out, cp, p, length);
    } else {
        std::memcpy(out, kFoldBytes + f.offset, f.length);
        out += f.length;
    }
    p += length;
    return true;
}

// ---- the long way ----

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

// Appends `cp`'s canonical decomposition (or `cp`) to `out`; with `folded`, that of its case
// folding instead.
void appendDecomposed(char32_t cp, bool folded, std::vector<char32_t>& out) {
    if (!folded && cp - kSBase < kSCount) {
        const char32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + s % kNCount / kTCount);
        if (s % kTCount != 0) {
            out.push_back(kTBase + s % kTCount);
        }
        return;
    }
    const NormEntry& e = normOf(cp);
    const std::uint16_t at = folded ? e.folded : e.decomposed;
    const std::uint8_t length = folded ? e.foldedLength : e.decomposedLength;
    if (length == 0) {
        out.push_back(cp);
    } else {
        out.insert(out.end(), kNormCodePoints + at, kNormCodePoints + at + length);
    }
}

// Puts each run of combining marks in the order of their classes, keeping the order of marks
// of one class.
void reorder(std::vector<char32_t>& cps) {
    for (std::size_t i = 1; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const unsigned cc = normOf(c).ccc;
        if (cc == 0) {
            continue;
        }
        std::size_t j = i;
        for (; j > 0 && normOf(cps[j - 1]).ccc > cc; --j) {
            cps[j] = cps[j - 1];
        }
        cps[j] = c;
    }
}

// The character that `a` and `b` compose to, or 0.
char32_t composed(char32_t a, char32_t b) {
    if (a - kLBase < kLCount && b - kVBase < kVCount) {
        return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    }
    if (a - kSBase < kSCount && (a - kSBase) % kTCount == 0 && b - kTBase - 1 < kTCount - 1) {
        return a + (b - kTBase);
    }
    const std::uint64_t key = (std::uint64_t{a} << 21) | b;
    const auto* end = kCompositionPairs + std::size(kCompositionPairs);
    const auto* at = std::lower_bound(kCompositionPairs, end, key);
    return at != end && *at == key ? kCompositions[at - kCompositionPairs] : 0;
}

// Canonical composition, in place.
void compose(std::vector<char32_t>& cps) {
    std::size_t starter = SIZE_MAX;
    std::size_t kept = 0;
    for (const char32_t c : cps) {
        const unsigned cc = normOf(c).ccc;
        if (starter != SIZE_MAX) {
            const bool adjacent = kept - 1 == starter;
            const unsigned last = adjacent ? 0 : normOf(cps[kept - 1]).ccc;
            if (adjacent || (last != 0 && last < cc)) {
                if (const char32_t both = composed(cps[starter], c); both != 0) {
                    cps[starter] = both;
                    continue;
                }
            }
        }
        cps[kept++] = c;
        if (cc == 0) {
            starter = kept - 1;
        }
    }
    cps.resize(kept);
}

// A run of valid UTF-8, already decoded into `run`, in its canonical caseless form in the
// compact code, appended to `out`.
void appendCanonical(std::vector<char32_t>& run, std::vector<char32_t>& work, std::string& out) {
    work.clear();
    for (const char32_t cp : run) {
        appendDecomposed(cp, false, work);
    }
    reorder(work);
    run.clear();
    for (const char32_t cp : work) {
        appendDecomposed(cp, true, run);
    }
    reorder(run);
    compose(run);
    for (const char32_t cp : run) {
        unsigned char bytes[5];
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        if (cp - 0x400u < 0x60u) {
            out += static_cast<char>(0x80 + (cp - 0x400));
            continue;
        }
        bytes[0] = 0xFF;
        const std::size_t length = utf8::encode(cp, bytes + 1);
        out.append(reinterpret_cast<const char*>(bytes), length + 1);
    }
    run.clear();
}

// The whole key the long way, into `buffer`.
std::string_view foldCanonical(std::string_view key, std::string& buffer, std::uint64_t& strays) {
    // Reused from key to key on this thread: the long way allocates only while they grow.
    VIRUDI_THREAD_SCRATCH std::vector<char32_t> run;
    VIRUDI_THREAD_SCRATCH std::vector<char32_t> work;
    VIRUDI_THREAD_SCRATCH std::string out;
    run.clear();
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const auto* end = p + key.size();
    while (p < end) {
        char32_t cp = *p;
        const std::size_t length = *p < 0x80 ? 1 : utf8::decode(p, end, cp);
        if (length == 0) {  // a stray byte: it stands for itself, and nothing combines across it
            appendCanonical(run, work, out);
            ++strays;
            out += static_cast<char>(0xFE);
            out += static_cast<char>(*p);
            ++p;
            continue;
        }
        run.push_back(cp);
        p += length;
    }
    appendCanonical(run, work, out);
    if (buffer.size() < out.size()) {
        buffer.resize(out.size());
    }
    std::memcpy(buffer.data(), out.data(), out.size());
    return {buffer.data(), out.size()};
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
    using KeyFold::fold;
    std::string_view fold(std::string_view key, std::string& buffer,
                          std::uint64_t& strays) const override {
        // Room for the longest folding, and for the last 64-byte store of the vector way.
        const std::size_t need = key.size() * kMaxGrowth + 64;
        if (buffer.size() < need) {
            buffer.resize(need < 256 ? 256 : need);
        }
        auto* out = reinterpret_cast<unsigned char*>(buffer.data());
        std::uint64_t found = 0;  // the long way counts them again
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
                        if (!foldStep(p, end, out, found)) {
                            return foldCanonical(key, buffer, strays);
                        }
                    }
                }
            }
            strays += found;
            return {buffer.data(), static_cast<std::size_t>(
                                       out - reinterpret_cast<unsigned char*>(buffer.data()))};
        }
#endif
        while (p < end) {
            if (!foldStep(p, end, out, found)) {
                return foldCanonical(key, buffer, strays);
            }
        }
        strays += found;
        return {buffer.data(),
                static_cast<std::size_t>(out - reinterpret_cast<unsigned char*>(buffer.data()))};
    }
};

// ---- loose keys ----

// What the first byte of a unit of the compact code asks of a loose key.
enum LooseUnit : std::uint8_t {
    kApart,  // an ASCII character other than a letter or a digit: one space between words
    kKept,   // a letter or a digit of one byte: ASCII, U+0400..U+045F
    kYo,     // ё, taken as е
    kStray,  // a stray byte, behind 0xFE: it stands for itself
    kOther,  // 0xFF and a code point's UTF-8: kept when it is a letter, a mark or a digit
};
constexpr std::array<LooseUnit, 256> makeLooseUnits() {
    std::array<LooseUnit, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        const bool alnum = b - '0' < 10u || b - 'a' < 26u;  // folded: no capitals
        t[b] = b < 0x80 ? (alnum ? kKept : kApart) : b < 0xE0 ? kKept : kApart;
    }
    t[0x80 + 0x51] = kYo;
    t[0xFE] = kStray;
    t[0xFF] = kOther;
    return t;
}
constexpr std::array<LooseUnit, 256> kLooseUnits = makeLooseUnits();

// A key in the compact code made loose in place (keys.h); its new length. Runs of bytes kept
// as they are, the bulk of a key, are only scanned while nothing before them was dropped.
std::size_t squeezeCompact(char* key, std::size_t n, char separator) noexcept {
    auto* p = reinterpret_cast<unsigned char*>(key);
    const bool bar = n > 0 && p[n - 1] == static_cast<unsigned char>(separator);
    const std::size_t end = bar ? n - 1 : n;
    std::size_t out = 0;
    bool apart = false;  // characters were dropped since the last one kept
    const auto keep = [&](std::size_t from, std::size_t length) {
        if (apart) {
            if (out > 0) {
                p[out++] = ' ';
            }
            apart = false;
        }
        if (out != from) {
            std::memmove(p + out, p + from, length);
        }
        out += length;
    };
    for (std::size_t i = 0; i < end;) {
        std::size_t j = i;
        while (j < end && kLooseUnits[p[j]] == kKept) {
            ++j;
        }
        if (j > i) {
            keep(i, j - i);
            i = j;
            continue;
        }
        switch (kLooseUnits[p[i]]) {
            case kApart:
            case kKept:  // taken by the run above: never here
                apart = true;
                ++i;
                break;
            case kYo:
                p[i] = 0x80 + 0x35;
                keep(i, 1);
                ++i;
                break;
            case kStray:
                keep(i, 2);
                i += 2;
                break;
            case kOther: {
                char32_t cp = 0;
                const std::size_t bytes = utf8::decode(p + i + 1, p + end, cp);
                if (bytes != 0 && normOf(cp).word != 0) {
                    keep(i, 1 + bytes);
                } else {
                    apart = true;
                }
                i += 1 + bytes;
                break;
            }
        }
    }
    if (bar) {
        p[out++] = static_cast<unsigned char>(separator);
    }
    return out;
}

class CompactLooseFold final : public KeyFold {
  public:
    CompactLooseFold(const KeyFold& compact, char separator)
        : compact_(compact), separator_(separator) {}
    using KeyFold::fold;
    std::string_view fold(std::string_view key, std::string& buffer,
                          std::uint64_t& strays) const override {
        const std::string_view folded = compact_.fold(key, buffer, strays);
        char* at = buffer.data();  // every compact fold writes at the start of the buffer
        return {at, squeezeCompact(at, folded.size(), separator_)};
    }

  private:
    const KeyFold& compact_;
    char separator_;
};

}  // namespace

bool isWordCharacter(char32_t cp) noexcept {
    return cp <= 0x10FFFF && normOf(cp).word != 0;
}

std::unique_ptr<KeyFold> compactLooseFold(const KeyFold& compact, char separator) {
    return std::make_unique<CompactLooseFold>(compact, separator);
}

const KeyFold& utf8LooseFold(char separator) {
    if (separator == kDefaultSeparator || !isKeySeparator(separator)) {
        static const CompactLooseFold fold(utf8Fold(), kDefaultSeparator);
        return fold;
    }
    static const auto folds =
        foldsBySeparator([](char c) { return compactLooseFold(utf8Fold(), c); });
    return *folds[static_cast<unsigned char>(separator)];
}

const KeyFold& utf8Fold() {
    static const Utf8Fold fold;
    return fold;
}

void compactCharacters(std::string_view folded, std::vector<char32_t>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(folded.data());
    const auto* end = p + folded.size();
    while (p < end) {
        const unsigned char b = *p;
        char32_t cp = 0;
        std::size_t length = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++p;
        } else if (b < 0xE0) {  // U+0400..U+045F
            out.push_back(0x400 + (b - 0x80u));
            ++p;
        } else if (b == 0xFE && p + 1 < end) {
            out.push_back(kStrayCharacter + p[1]);
            p += 2;
        } else if (b == 0xFF && p + 1 < end && p[1] >= 0x80 &&
                   (length = utf8::decode(p + 1, end, cp)) != 0) {
            out.push_back(cp);
            p += 1 + length;
        } else {
            out.push_back(kStrayCharacter + b);  // never written by the fold: one of its own
            ++p;
        }
    }
}

}  // namespace virudi
