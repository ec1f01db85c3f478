#include "language.h"

#include <cstdio>
#include <optional>

#include "moCatalogue.h"
#include "osFile.h"

#ifdef _WIN32
#define VIRUDI_OWN_CATALOGUES 1
#else
#define VIRUDI_OWN_CATALOGUES 0
#include <libintl.h>

#include <clocale>
#endif

namespace virudi {

namespace {

constexpr const char* kDomain = "virudi";

// Set once by chooseLanguage(), before any other thread runs; read-only after.
struct Chosen {
    std::string language;
#if VIRUDI_OWN_CATALOGUES
    std::optional<MoCatalogue> catalogue;
#endif
};
Chosen& chosen() {
    static Chosen c;
    return c;
}

bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        std::fclose(f);
    }
    return f != nullptr;
}

// Where the program's catalogues are: beside it (a zip, the Windows build), or in the
// share/locale folder beside its bin/ (installed, and the build tree).
std::string ownFolder() {
    const std::string at = executableFolder();
    if (at.empty()) {
        return {};
    }
    for (const std::string& folder : {at + "/locale", at + "/../share/locale"}) {
        for (const char* language : {"ru", "uk"}) {
            if (exists(folder + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo")) {
                return folder;
            }
        }
    }
    return {};
}

#if !VIRUDI_OWN_CATALOGUES
// The catalogue header's "Language: xx" line.
std::string languageOfHeader(std::string_view header) {
    const std::size_t at = header.find("Language: ");
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view code = header.substr(at + 10);
    code = code.substr(0, code.find_first_of("\n_@."));
    return std::string(code);
}
#endif

}  // namespace

void chooseLanguage(const std::string& folder) {
    Chosen& c = chosen();
    const std::string from = folder.empty() ? ownFolder() : folder;
#if VIRUDI_OWN_CATALOGUES
    const std::string language = displayLanguage();
    c.catalogue.reset();
    c.language.clear();
    if (!from.empty() && !language.empty()) {
        c.catalogue = MoCatalogue::load(from + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo");
        if (c.catalogue) {
            c.language = language;
        }
    }
#else
    std::setlocale(LC_MESSAGES, "");
    if (!from.empty()) {
        ::bindtextdomain(kDomain, from.c_str());
    }
    // Our words and the C library's (strerror) in UTF-8, whatever the locale's character set.
    ::bind_textdomain_codeset(kDomain, "UTF-8");
    ::bind_textdomain_codeset("libc", "UTF-8");
    // The catalogue gettext found, if any, says its language in its header.
    const char* header = ::dgettext(kDomain, "");
    c.language = header != nullptr && *header != '\0' ? languageOfHeader(header) : std::string();
#endif
}

const std::string& languageChosen() {
    return chosen().language;
}

const char* msg(const char* english) {
#if VIRUDI_OWN_CATALOGUES
    const Chosen& c = chosen();
    if (c.catalogue) {
        if (const auto found = c.catalogue->find(english)) {
            return found->data();  // ended by a NUL in the catalogue
        }
    }
    return english;
#else
    return chosen().language.empty() ? english : ::dgettext(kDomain, english);
#endif
}

const char* msgN(const char* one, const char* many, std::uint64_t n) {
    // gettext's forms are chosen for an unsigned long; a count past it takes the form of its
    // last six digits, which is the form of the whole in every language a catalogue has here.
    const unsigned long forForm =
        n <= 0xFFFFFFFFu ? static_cast<unsigned long>(n) : static_cast<unsigned long>(n % 1000000);
#if VIRUDI_OWN_CATALOGUES
    const Chosen& c = chosen();
    if (c.catalogue) {
        if (const auto found = c.catalogue->findPlural(one, forForm)) {
            return found->data();
        }
    }
    return forForm == 1 ? one : many;
#else
    return chosen().language.empty() ? (forForm == 1 ? one : many)
                                     : ::dngettext(kDomain, one, many, forForm);
#endif
}

const char* msgIn(const char* context, const char* english) {
    if (chosen().language.empty()) {
        return english;
    }
    // A message with a context is kept as "context\x04message".
    const std::string key = std::string(context) + '\x04' + english;
#if VIRUDI_OWN_CATALOGUES
    if (const auto found = chosen().catalogue->find(key)) {
        return found->data();
    }
    return english;
#else
    const char* found = ::dgettext(kDomain, key.c_str());
    return found == key.c_str() ? english : found;
#endif
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size() + 32);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c != '%' || at + 1 == text.size()) {
            out += c;
            continue;
        }
        const char next = text[at + 1];
        if (next == '%') {
            out += '%';
            ++at;
        } else if (next >= '1' && next <= '9' &&
                   static_cast<std::size_t>(next - '1') < args.size()) {
            out.append(*(args.begin() + (next - '1')));
            ++at;
        } else {
            out += c;
        }
    }
    return out;
}

std::string numberText(std::uint64_t n) {
    // TRANSLATORS: what stands between the groups of three digits of a number ("1,234,567").
    const std::string_view group = msgIn("digit groups", ",");
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) {
            out += group;
        }
        out += digits[k];
    }
    return out;
}

std::string decimalText(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out(text);
    const std::size_t point = out.find('.');  // the C locale's, which the program keeps
    if (point != std::string::npos) {
        // TRANSLATORS: the decimal separator of a number ("1.5").
        out.replace(point, 1, msgIn("decimal separator", "."));
    }
    return out;
}

std::string listText(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) {
            // TRANSLATORS: between the items of a list but the last two ("a, b and c").
            text += k + 1 == items.size() ? msg(" and ") : msgIn("list", ", ");
        }
        text += items[k];
    }
    return text;
}

}  // namespace virudi
