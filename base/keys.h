// Keys of a base: the key of a record is its text up to and including the first '|' (or the
// separator given instead: kDefaultSeparator, isKeySeparator), and
// two keys are the same when they differ only in letter case. How letter case is folded
// depends on the text's encoding; each encoding is one KeyFold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace virudi {

// The byte a key ends with unless another is given.
constexpr char kDefaultSeparator = '|';
// Whether a key may end at `c`: TAB, or printable ASCII that is not a letter or a digit (the
// same byte in both encodings, folded to itself, never part of a line's end).
constexpr bool isKeySeparator(char c) noexcept {
    const bool letterOrDigit =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c == '\t' || (c >= ' ' && c <= '~' && !letterOrDigit);
}

// The key of a line: up to and including the first `separator`; empty when the line has none.
inline std::string_view lineKey(std::string_view line,
                                char separator = kDefaultSeparator) noexcept {
    const void* bar = line.empty() ? nullptr : std::memchr(line.data(), separator, line.size());
    if (bar == nullptr) {
        return {};
    }
    return line.substr(0,
                       static_cast<std::size_t>(static_cast<const char*>(bar) - line.data()) + 1);
}

// Case folding of one encoding. Two keys are the same exactly when their folded forms are
// equal byte for byte, over their whole length (a byte 0 is an ordinary byte).
class KeyFold {
  public:
    virtual ~KeyFold() = default;
    // Folds `key` into `buffer` (reused from call to call, grown when needed) and returns
    // the folded bytes, which live in `buffer`; adds to `strays` the bytes of the key that are
    // outside any character of the encoding (only UTF-8 has such bytes).
    virtual std::string_view fold(std::string_view key, std::string& buffer,
                                  std::uint64_t& strays) const = 0;
    // The same, the strays not counted.
    std::string_view fold(std::string_view key, std::string& buffer) const {
        std::uint64_t strays = 0;
        return fold(key, buffer, strays);
    }
};

// Windows-1251: every byte to its lower-case byte (A-Z, А-Я, Ё and the other Cyrillic
// capitals of the code page); every other byte stands for itself.
const KeyFold& cp1251Fold();
extern const std::array<unsigned char, 256> cp1251Lower;

inline unsigned char foldByte(char c) noexcept {
    return cp1251Lower[static_cast<unsigned char>(c)];
}

// UTF-8: a canonical caseless match, with Unicode full default case folding ("Straße" is
// "STRASSE", "й" is "и" + U+0306); a byte that is not part of a valid UTF-8 sequence stands
// for itself. Its folded form is a compact code of its own (keysUtf8.cpp), not UTF-8.
const KeyFold& utf8Fold();
// The characters of a key folded in that compact code, each as a number: its code point, or
// for a byte outside a valid sequence kStrayCharacter plus the byte (above every code point).
constexpr char32_t kStrayCharacter = 0x110000;
void compactCharacters(std::string_view folded, std::vector<char32_t>& out);

// Loose keys (--loose): a fold's key, then "ё" taken as "е", every run of characters that
// are not letters, marks or digits (Unicode's general categories L*, M*, N*; in
// Windows-1251 the code page's letters and digits) made one space, and none left at the
// key's start or before its '|'. A key of punctuation alone is "|", one key for all of them.
// With another separator (isKeySeparator), that byte at the key's end stands where '|' does.
//   - over cp1251Fold();
const KeyFold& cp1251LooseFold(char separator = kDefaultSeparator);
//   - over utf8Fold();
const KeyFold& utf8LooseFold(char separator = kDefaultSeparator);
//   - over any fold whose keys are in utf8Fold()'s compact code (Windows-1251 folded as
//     text): made once by its owner.
std::unique_ptr<KeyFold> compactLooseFold(const KeyFold& compact,
                                          char separator = kDefaultSeparator);
// A fold for each separator but the default, made by `make(separator)` (the other entries
// null), for the folds that depend on it.
template <class Make>
std::array<std::unique_ptr<KeyFold>, 128> foldsBySeparator(Make make) {
    std::array<std::unique_ptr<KeyFold>, 128> made;
    for (std::size_t c = 0; c < made.size(); ++c) {
        if (isKeySeparator(static_cast<char>(c)) && static_cast<char>(c) != kDefaultSeparator) {
            made[c] = make(static_cast<char>(c));
        }
    }
    return made;
}
// Whether a loose key keeps code point `cp`: a letter, a mark or a digit.
bool isWordCharacter(char32_t cp) noexcept;

// Whether two keys are the same under `fold`.
bool sameKey(std::string_view a, std::string_view b, const KeyFold& fold = cp1251Fold());

}  // namespace virudi
