#include "keys.h"

#include "encoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>  // part of every x86-64 CPU: no runtime check needed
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

class Cp1251Fold final : public KeyFold {
  public:
    using KeyFold::fold;
    std::string_view fold(std::string_view key, std::string& buffer,
                          std::uint64_t& /*strays: none in this code page*/) const override {
        if (buffer.size() < key.size()) {
            buffer.resize(key.size() < 256 ? 256 : key.size());
        }
        char* out = buffer.data();
        const char* in = key.data();
        std::size_t n = key.size();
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

namespace {

// What a loose key does with each folded byte of Windows-1251: keeps it (a letter or a digit
// of the code page; ё as е), or drops it between words (0).
struct LooseBytes {
    std::array<unsigned char, 256> kept{};
    LooseBytes() {
        for (unsigned b = 0; b < 256; ++b) {
            const char16_t c = cp1251Character(static_cast<unsigned char>(b));
            kept[b] = c != 0 && isWordCharacter(c) ? static_cast<unsigned char>(b) : 0;
        }
        kept[0x98] = 0x98;  // unassigned: it stands for itself, as a stray byte of UTF-8 does
        kept[0xB8] = 0xE5;  // ё as е
    }
};

class Cp1251LooseFold final : public KeyFold {
  public:
    explicit Cp1251LooseFold(char separator = kDefaultSeparator) : separator_(separator) {}
    using KeyFold::fold;
    std::string_view fold(std::string_view key, std::string& buffer,
                          std::uint64_t& strays) const override {
        const std::string_view folded = cp1251Fold().fold(key, buffer, strays);
        char* p = buffer.data();  // cp1251Fold() writes at the start of the buffer
        const bool bar = !folded.empty() && folded.back() == separator_;
        const std::size_t end = folded.size() - (bar ? 1 : 0);
        std::size_t out = 0;
        bool apart = false;
        for (std::size_t i = 0; i < end; ++i) {
            const unsigned char kept = bytes_.kept[static_cast<unsigned char>(p[i])];
            if (kept == 0) {
                apart = true;
                continue;
            }
            if (apart && out > 0) {
                p[out++] = ' ';
            }
            apart = false;
            p[out++] = static_cast<char>(kept);
        }
        if (bar) {
            p[out++] = separator_;
        }
        return {p, out};
    }

  private:
    LooseBytes bytes_;
    char separator_;
};

}  // namespace

const KeyFold& cp1251LooseFold(char separator) {
    if (separator == kDefaultSeparator || !isKeySeparator(separator)) {
        static const Cp1251LooseFold fold;
        return fold;
    }
    static const auto folds = foldsBySeparator(
        [](char c) -> std::unique_ptr<KeyFold> { return std::make_unique<Cp1251LooseFold>(c); });
    return *folds[static_cast<unsigned char>(separator)];
}

bool sameKey(std::string_view a, std::string_view b, const KeyFold& fold) {
    std::string bufferA;
    std::string bufferB;
    return fold.fold(a, bufferA) == fold.fold(b, bufferB);
}

}  // namespace virudi
