#include "keys.h"

#include "cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>  // part of every x86-64 CPU: no runtime check needed
#endif
#if VIRUDI_AVX512
#include <immintrin.h>
#endif

namespace virudi {

namespace {

constexpr std::array<unsigned char, 256> makeLowerTable() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    auto pair = [&t](int upper, int lower) {
        t[static_cast<std::size_t>(upper)] = static_cast<unsigned char>(lower);
    };
    for (int c = 'A'; c <= 'Z'; ++c) {
        pair(c, c + 32);
    }
    for (int c = 0xC0; c <= 0xDF; ++c) {  // А..Я -> а..я
        pair(c, c + 32);
    }
    pair(0x80, 0x90);  // Ђ ђ
    pair(0x81, 0x83);  // Ѓ ѓ
    pair(0x8A, 0x9A);  // Љ љ
    pair(0x8C, 0x9C);  // Њ њ
    pair(0x8D, 0x9D);  // Ќ ќ
    pair(0x8E, 0x9E);  // Ћ ћ
    pair(0x8F, 0x9F);  // Џ џ
    pair(0xA1, 0xA2);  // Ў ў
    pair(0xA3, 0xBC);  // Ј ј
    pair(0xA5, 0xB4);  // Ґ ґ
    pair(0xA8, 0xB8);  // Ё ё
    pair(0xAA, 0xBA);  // Є є
    pair(0xAF, 0xBF);  // Ї ї
    pair(0xB2, 0xB3);  // І і
    pair(0xBD, 0xBE);  // Ѕ ѕ
    return t;
}

void foldBytes(const char* in, std::size_t n, char* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(foldByte(in[i]));
    }
}

#if defined(__SSE2__)
// Sixteen bytes at a time: A-Z and А-Я (0xC0-0xDF) gain 0x20, Ё (0xA8) 0x10. A block with
// any other byte of 0x80-0xBF than Ё and ё, where the rarer capitals are scattered among
// signs, goes through the table instead.
void foldBlock(const char* in, char* out) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // As signed bytes, 0x80-0xBF are -128..-65 and 0xC0-0xDF are -64..-33.
    const __m128i yo = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xA8)));
    const __m128i yoSmall = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xB8)));
    const __m128i signs =
        _mm_andnot_si128(_mm_or_si128(yo, yoSmall), _mm_cmplt_epi8(x, _mm_set1_epi8(-64)));
    if (_mm_movemask_epi8(signs) != 0) {
        foldBytes(in, 16, out);
        return;
    }
    const __m128i latin = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
    const __m128i cyrillic =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-65)), _mm_cmplt_epi8(x, _mm_set1_epi8(-32)));
    const __m128i add =
        _mm_or_si128(_mm_and_si128(_mm_or_si128(latin, cyrillic), _mm_set1_epi8(0x20)),
                     _mm_and_si128(yo, _mm_set1_epi8(0x10)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(x, add));
}
#endif

#if VIRUDI_AVX512
// 64 bytes at a time: A-Z gain 0x20, and the upper half of the code page is looked up in
// the table's upper half, 128 bytes held in two registers.
VIRUDI_AVX512_FUNCTION
void foldAvx512(const char* in, std::size_t n, char* out, const unsigned char* upperHalf) noexcept {
    const __m512i low = _mm512_loadu_si512(upperHalf);
    const __m512i high = _mm512_loadu_si512(upperHalf + 64);
    const __m512i a = _mm512_set1_epi8('A');
    const __m512i letters = _mm512_set1_epi8(26);
    const __m512i toLower = _mm512_set1_epi8(0x20);
    for (;;) {
        const std::size_t m = n < 64 ? n : 64;
        const __mmask64 valid = _bzhi_u64(~0ull, static_cast<unsigned>(m));
        const __m512i x = _mm512_maskz_loadu_epi8(valid, in);
        const __mmask64 upper = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, a), letters);
        const __m512i ascii = _mm512_mask_add_epi8(x, upper, x, toLower);
        const __m512i looked = _mm512_permutex2var_epi8(low, x, high);
        _mm512_mask_storeu_epi8(out, valid,
                                _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), ascii, looked));
        if (n <= 64) {
            return;
        }
        in += 64;
        out += 64;
        n -= 64;
    }
}
#endif

class Cp1251Fold final : public KeyFold {
  public:
    std::string_view fold(std::string_view key, std::string& buffer) const override {
        if (buffer.size() < key.size()) {
            buffer.resize(key.size() < 256 ? 256 : key.size());
        }
        char* out = buffer.data();
        const char* in = key.data();
        std::size_t n = key.size();
#if VIRUDI_AVX512
        if (cpu::avx512) {
            foldAvx512(in, n, out, cp1251Lower.data() + 128);
            return {buffer.data(), key.size()};
        }
#endif
#if defined(__SSE2__)
        if (n < 16) {
            foldBytes(in, n, out);
        } else {
            for (; n >= 16; n -= 16, in += 16, out += 16) {
                foldBlock(in, out);
            }
            if (n > 0) {  // the last sixteen bytes again, so as not to read past the key
                foldBlock(in + n - 16, out + n - 16);
            }
        }
#else
        foldBytes(in, n, out);
#endif
        return {buffer.data(), key.size()};
    }
};

}  // namespace

const std::array<unsigned char, 256> cp1251Lower = makeLowerTable();

const KeyFold& cp1251Fold() {
    static const Cp1251Fold fold;
    return fold;
}

bool sameKey(std::string_view a, std::string_view b, const KeyFold& fold) {
    std::string bufferA;
    std::string bufferB;
    return fold.fold(a, bufferA) == fold.fold(b, bufferB);
}

}  // namespace virudi
