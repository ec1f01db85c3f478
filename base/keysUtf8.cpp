// UTF-8 keys: Unicode full default case folding, from a table made at build time out of the
// Unicode Character Database (genCaseFold.py). No normalisation: "é" and "e" + U+0301 stay
// different. A byte that is not part of a valid sequence stands for itself.
#include <cstdint>
#include <cstring>

#include "keys.h"
#include "utf8.h"

namespace virudi {

namespace {

struct FoldBytes {
    std::uint16_t offset;
    std::uint8_t length;
};

#include "caseFoldTable.inc"

// The longest folding is three times as long as what it folds (two bytes to six).
constexpr std::size_t kMaxGrowth = 3;

class Utf8Fold final : public KeyFold {
  public:
    std::string_view fold(std::string_view key, std::string& buffer) const override {
        const std::size_t need = key.size() * kMaxGrowth + 8;
        if (buffer.size() < need) {
            buffer.resize(need < 256 ? 256 : need);
        }
        auto* out = reinterpret_cast<unsigned char*>(buffer.data());
        const auto* p = reinterpret_cast<const unsigned char*>(key.data());
        const auto* end = p + key.size();
        while (p < end) {
            // Eight ASCII bytes at a time: A-Z gain 0x20, nothing else changes.
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            std::uint64_t w;
            if (end - p >= 8 && (std::memcpy(&w, p, 8), (w & (ones * 0x80)) == 0)) {
                const std::uint64_t fromA = w + ones * (0x80 - 'A');
                const std::uint64_t pastZ = w + ones * (0x80 - 'Z' - 1);
                w |= ((fromA ^ pastZ) & (ones * 0x80)) >> 2;
                std::memcpy(out, &w, 8);
                out += 8;
                p += 8;
                continue;
            }
            const unsigned char c = *p;
            if (c < 0x80) {
                *out++ = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
                ++p;
                continue;
            }
            char32_t cp;
            const std::size_t length = utf8::decode(p, end, cp);
            if (length == 0) {  // not valid UTF-8: the byte stands for itself
                *out++ = c;
                ++p;
                continue;
            }
            const std::uint16_t folding = kFoldIndex[kFoldBlock[cp >> 8] * 256u + (cp & 0xFFu)];
            if (folding == 0) {
                std::memcpy(out, p, length);
                out += length;
            } else {
                const FoldBytes& f = kFolds[folding];
                std::memcpy(out, kFoldBytes + f.offset, f.length);
                out += f.length;
            }
            p += length;
        }
        return {buffer.data(),
                static_cast<std::size_t>(out - reinterpret_cast<unsigned char*>(buffer.data()))};
    }
};

}  // namespace

const KeyFold& utf8Fold() {
    static const Utf8Fold fold;
    return fold;
}

}  // namespace virudi
