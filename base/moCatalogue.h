// A message catalogue in the .mo format that msgfmt writes (GNU gettext's binary form of a .po
// file), read whole into memory and looked up as gettext looks it up: by the message (with its
// context, "context\x04message", for a message with one), the plural form chosen by the
// catalogue's own Plural-Forms expression. Where the C library has no gettext (Windows), this
// is how both programs read their words; elsewhere the tests hold it to the library's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virudi {

// A plural form expression, as a catalogue's header gives it ("plural=n != 1;"): C's integer
// expressions of `n` (?:, ||, &&, comparisons, + - * / %, !, parentheses, numbers).
class PluralRule {
  public:
    // Nothing when `expression` is not one.
    static std::optional<PluralRule> parse(std::string_view expression);
    // The form for `n`; 0 where the expression divides by zero.
    unsigned long formOf(unsigned long n) const;

    struct Node;  // the parsed expression

  private:
    std::shared_ptr<const Node> root_;
};

class MoCatalogue {
  public:
    // Reads the .mo file at `path`; nothing when it cannot be read or is no catalogue.
    static std::optional<MoCatalogue> load(const std::string& path);
    // The catalogue in `bytes` (a whole .mo file); nothing when it is no catalogue.
    static std::optional<MoCatalogue> fromBytes(std::string bytes);

    // The translation of `message`, or nothing when the catalogue has none (or only an empty
    // one).
    std::optional<std::string_view> find(std::string_view message) const;
    // The translation of a message with a plural (`one` its singular), in the form for `n`;
    // nothing when the catalogue has none.
    std::optional<std::string_view> findPlural(std::string_view one, unsigned long n) const;
    // Every message it has a translation for (one with a context as "context\x04message", a
    // plural as "singular\0plural"), the header left out.
    std::vector<std::string_view> messages() const;
    // How many plural forms the catalogue's language has (its header's nplurals; 2 without).
    unsigned long plurals() const noexcept { return plurals_; }

  private:
    MoCatalogue() = default;
    bool index();
    // The translation of the original `message` (all its forms), or nothing.
    std::optional<std::string_view> entry(std::string_view message) const;
    std::uint32_t word(std::size_t at) const noexcept;

    std::string bytes_;
    bool swapped_ = false;  // written on a machine of the other byte order
    std::uint32_t count_ = 0;
    std::uint32_t originals_ = 0;
    std::uint32_t translations_ = 0;
    unsigned long plurals_ = 2;
    std::optional<PluralRule> rule_;
};

}  // namespace virudi
