// The words both programs show, in the user's language: English as written is the source and
// the default; a catalogue per language (base/po/LANG.po, made into LANG/LC_MESSAGES/virudi.mo
// by msgfmt) gives the rest. On Linux through the C library's gettext, chosen by LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG as every GNU program is; on Windows by the user's display
// language, the same catalogues read by MoCatalogue. Nothing else of the locale changes: the
// bytes of bases, how keys fold, the C library's number formats.
//
// Every text a user may read is written as msg("...") (or msgN, msgIn) where it is made, so
// that xgettext finds it (scripts/catalogues.sh keeps the catalogues in step with the code).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace virudi {

// Chooses the language of the user's settings, with the catalogues in `folder` (holding
// LANG/LC_MESSAGES/virudi.mo), or where the program's own are: beside the executable
// (locale/) or in the share/locale folder beside its bin/. Once, at the start, before any word
// is made; until then, and where no catalogue is found, the words are English.
void chooseLanguage(const std::string& folder = {});
// The language chosen ("ru", "uk"), or "" for English.
const std::string& languageChosen();

// The translation of `english`, or `english` itself (kept as it is: a string literal).
const char* msg(const char* english);
// The translation of a message with a number in it: `one` for the singular, `many` for the
// rest in English; the language's own form for `n` (Russian and Ukrainian have three).
const char* msgN(const char* one, const char* many, std::uint64_t n);
// The translation of `english` where it means what `context` says: one English word may be two
// in another language ("read" as a verb to put after "cannot", say).
const char* msgIn(const char* context, const char* english);

// `text` with %1 ... %9 replaced by `args` in order (a translation may put them in any order);
// %% is one %.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args);

// Numbers as the language writes them: 1,234,567 and 1.5 in English, 1 234 567 and 1,5 in
// Russian and Ukrainian (the groups apart by a no-break space).
std::string numberText(std::uint64_t n);
std::string decimalText(double value, int decimals);

// A list as a sentence gives it: "a", "a and b", "a, b and c".
std::string listText(const std::vector<std::string>& items);

}  // namespace virudi
