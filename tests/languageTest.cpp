// The words in the user's language: chosen by the locale, plural forms, numbers and sizes as
// each language writes them, and the catalogue reader Windows uses giving what the C library
// gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ioError.h"
#include "language.h"
#include "moCatalogue.h"
#include "run.h"

#ifndef _WIN32
#include <libintl.h>

#include <clocale>
#endif

using namespace virudi;

namespace {

constexpr const char* kNoBreak = "\u00a0";

#ifndef _WIN32
// The process's words in `locale` (one made for the tests, as LOCPATH gives it), from the
// build's catalogues; LANGUAGE as given.
void speak(const char* locale, const char* language = "") {
    ::setenv("LOCPATH", VIRUDI_TEST_LOCALES, 1);
    ::setenv("LC_ALL", locale, 1);
    ::setenv("LANGUAGE", language, 1);
    chooseLanguage(VIRUDI_CATALOGUES);
}

class Speaking : public testing::Test {
  protected:
    void TearDown() override { speak("C"); }
};
#endif

}  // namespace

TEST(PluralRule, FormsAsTheExpressionSays) {
    struct Case {
        const char* expression;
        std::vector<std::pair<unsigned long, unsigned long>> forms;  // n, its form
    };
    const Case cases[] = {
        {"n != 1;", {{0, 1}, {1, 0}, {2, 1}, {21, 1}}},
        {"0;", {{0, 0}, {1, 0}, {5, 0}}},
        {"(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
         {{0, 2},
          {1, 0},
          {2, 1},
          {4, 1},
          {5, 2},
          {11, 2},
          {12, 2},
          {14, 2},
          {21, 0},
          {22, 1},
          {25, 2},
          {111, 2},
          {112, 2},
          {121, 0},
          {1001, 0}}},
        // Latvian's and Arabic's: zero apart, nested choices, comparisons and negation.
        {"n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2", {{0, 2}, {1, 0}, {11, 1}, {21, 0}}},
        {"n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5",
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 3}, {11, 4}, {99, 4}, {100, 5}, {102, 5}}},
        {"!(n > 1)", {{0, 1}, {1, 1}, {2, 0}}},
        {"n / 0", {{7, 0}}},  // no form for a division by zero: the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto rule = PluralRule::parse(c.expression);
        ASSERT_TRUE(rule);
        for (const auto& [n, form] : c.forms) {
            EXPECT_EQ(rule->formOf(n), form) << "n = " << n;
        }
    }
    for (const char* broken : {"", "n +", "(n", "n ? 1", "n ? 1 :", "x", "n == == 1", "1 2"}) {
        EXPECT_FALSE(PluralRule::parse(broken)) << broken;
    }
}

TEST(Language, EnglishWhereNoCatalogueSpeaks) {
    chooseLanguage("/nonexistent");
    EXPECT_EQ(languageChosen(), "");
    const char* english = "it is the input file";
    EXPECT_EQ(msg(english), english);
    EXPECT_STREQ(msgN("%1 byte", "%1 bytes", 1), "%1 byte");
    EXPECT_STREQ(msgN("%1 byte", "%1 bytes", 21), "%1 bytes");
    EXPECT_EQ(numberText(1234567), "1,234,567");
    EXPECT_EQ(numberText(999), "999");
    EXPECT_EQ(memoryText(std::uint64_t{3} << 29), "1.5 GiB");
    EXPECT_EQ(memoryText(900), "900 bytes");
    EXPECT_EQ(fill("%2, %1 and %%1 %3", {"a", "b"}), "b, a and %1 %3");
    EXPECT_EQ(listText({"'a'", "'b'", "'c'"}), "'a', 'b' and 'c'");
}

#ifndef _WIN32
TEST_F(Speaking, RussianAndUkrainianByTheLocale) {
    struct Case {
        const char* locale;
        const char* language;
        // The forms of "%1 byte" for 1, 2, 5, 11, 21, 22 and 25.
        std::vector<std::string> bytes;
        std::string size;     // memoryText of 1.5 GiB
        std::string refused;  // a file's message
        std::string status;   // the counts of a run
    };
    const Case cases[] = {
        {"ru_RU.UTF-8",
         "ru",
         {"1 байт", "2 байта", "5 байт", "11 байт", "21 байт", "22 байта", "25 байт"},
         "1,5 ГиБ",
         "не удалось создать «x.out»: это входной файл",
         "Обработано строк: 0, удалено строк: 0."},
        {"uk_UA.UTF-8",
         "uk",
         {"1 байт", "2 байти", "5 байтів", "11 байтів", "21 байт", "22 байти", "25 байтів"},
         "1,5 ГіБ",
         "не вдалося створити «x.out»: це вхідний файл",
         "Опрацьовано рядків: 0, вилучено рядків: 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        speak(c.locale);
        EXPECT_EQ(languageChosen(), c.language);
        const std::uint64_t counts[] = {1, 2, 5, 11, 21, 22, 25};
        for (std::size_t k = 0; k < std::size(counts); ++k) {
            EXPECT_EQ(fill(msgN("%1 byte", "%1 bytes", counts[k]), {std::to_string(counts[k])}),
                      c.bytes[k]);
        }
        EXPECT_EQ(memoryText(std::uint64_t{3} << 29), c.size);
        EXPECT_EQ(numberText(1234567), std::string("1") + kNoBreak + "234" + kNoBreak + "567");
        EXPECT_EQ(EInOutError("create", "x.out", 22, msg("it is the input file")).what(),
                  c.refused);
        publishCounts({});
        EXPECT_EQ(statusText(), c.status);
    }
    // LANGUAGE comes first, as in every GNU program; C and a language without a catalogue
    // speak English.
    speak("ru_RU.UTF-8", "uk");
    EXPECT_EQ(languageChosen(), "uk");
    speak("C", "ru");
    EXPECT_EQ(languageChosen(), "");
    EXPECT_STREQ(msg("it is the input file"), "it is the input file");
}

TEST_F(Speaking, TheWindowsReaderGivesWhatTheCLibraryGives) {
    // Every message of each catalogue, and every plural for the counts that choose each form,
    // through MoCatalogue as through glibc's gettext.
    for (const char* locale : {"ru_RU.UTF-8", "uk_UA.UTF-8"}) {
        SCOPED_TRACE(locale);
        speak(locale);
        const std::string language = languageChosen();
        ASSERT_FALSE(language.empty());
        const auto catalogue = MoCatalogue::load(std::string(VIRUDI_CATALOGUES) + "/" + language +
                                                 "/LC_MESSAGES/virudi.mo");
        ASSERT_TRUE(catalogue);
        EXPECT_EQ(catalogue->plurals(), 3u);
        const auto messages = catalogue->messages();
        EXPECT_GT(messages.size(), 50u);
        std::size_t plurals = 0;
        for (const std::string_view message : messages) {
            const std::size_t nul = message.find('\0');
            const std::string key(message.substr(0, nul));
            SCOPED_TRACE(key);
            if (nul == std::string_view::npos) {
                const auto found = catalogue->find(key);
                ASSERT_TRUE(found);
                EXPECT_EQ(*found, ::dgettext("virudi", key.c_str()));
                continue;
            }
            const std::string many(message.substr(nul + 1));
            ++plurals;
            for (unsigned long n = 0; n < 230; ++n) {
                const auto form = catalogue->findPlural(key, n);
                ASSERT_TRUE(form) << "n = " << n;
                EXPECT_EQ(*form, ::dngettext("virudi", key.c_str(), many.c_str(), n))
                    << "n = " << n;
            }
        }
        EXPECT_GT(plurals, 5u);
        EXPECT_FALSE(catalogue->find("no such message"));
    }
}
#endif

TEST(MoCatalogue, RefusesWhatIsNoCatalogue) {
    EXPECT_FALSE(MoCatalogue::fromBytes(""));
    EXPECT_FALSE(MoCatalogue::fromBytes(std::string(28, 'x')));
    // The magic, then tables that lie past the end.
    std::string bytes("\xde\x12\x04\x95\0\0\0\0\x05\0\0\0\xff\0\0\0\xff\0\0\0\0\0\0\0\0\0\0\0", 28);
    EXPECT_FALSE(MoCatalogue::fromBytes(bytes));
    EXPECT_FALSE(MoCatalogue::load("/nonexistent/virudi.mo"));
}
