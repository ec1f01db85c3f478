#include "keys.h"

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

class Cp1251Fold final : public KeyFold {
  public:
    std::string_view fold(std::string_view key, std::string& buffer) const override {
        if (buffer.size() < key.size()) {
            buffer.resize(key.size() < 256 ? 256 : key.size());
        }
        char* out = buffer.data();
        for (std::size_t i = 0; i < key.size(); ++i) {
            out[i] = static_cast<char>(foldByte(key[i]));
        }
        return {out, key.size()};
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
