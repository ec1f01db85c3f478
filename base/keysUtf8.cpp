// UTF-8 keys: Unicode full default case folding, from a table made at build time out of the
// Unicode Character Database (genCaseFold.py). No normalisation: "é" and "e" + U+0301 stay
// different. A byte that is not part of a valid sequence stands for itself.
#include <array>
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

constexpr const FoldBytes& foldingOf(char32_t cp) {
    return kFolds[kFoldIndex[kFoldBlock[cp >> 8] * 256u + (cp & 0xFFu)]];
}

// Two-byte sequences (U+0080..U+07FF: Latin with marks, Greek, Cyrillic, ...) by code point:
// the two bytes they fold to, or a zero length for the few that fold to something longer.
struct TwoBytes {
    unsigned char bytes[2];
    unsigned char length;
};
constexpr std::array<TwoBytes, 0x800> makeTwoByteTable() {
    std::array<TwoBytes, 0x800> t{};
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        const FoldBytes& f = foldingOf(cp);
        if (f.length == 0) {
            t[cp] = {{static_cast<unsigned char>(0xC0 | (cp >> 6)),
                      static_cast<unsigned char>(0x80 | (cp & 0x3F))},
                     2};
        } else if (f.length == 2) {
            t[cp] = {{kFoldBytes[f.offset], kFoldBytes[f.offset + 1]}, 2};
        }
    }
    return t;
}
constexpr std::array<TwoBytes, 0x800> kTwoBytes = makeTwoByteTable();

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
            // The common units first: a two-byte sequence (Cyrillic, Greek, Latin letters
            // with marks) that folds to two bytes, then ASCII, eight bytes at a time where
            // there are eight.
            const unsigned c = p[0];
            if (c - 0xC2u < 0x1Eu && end - p >= 2 && (p[1] & 0xC0) == 0x80) {  // C2..DF
                const TwoBytes& two = kTwoBytes[((c & 0x1Fu) << 6) | (p[1] & 0x3Fu)];
                if (two.length != 0) {
                    std::memcpy(out, two.bytes, 2);
                    out += 2;
                    p += 2;
                    continue;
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
                continue;
            }
            char32_t cp;
            const std::size_t length = utf8::decode(p, end, cp);
            if (length == 0) {  // not valid UTF-8: the byte stands for itself
                *out++ = static_cast<unsigned char>(c);
                ++p;
                continue;
            }
            const FoldBytes& f = foldingOf(cp);
            if (f.length == 0) {
                std::memcpy(out, p, length);
                out += length;
            } else {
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
