// Keys and their folding.
#include "keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "cpu.h"
#include "encoding.h"
#include "testSupport.h"

using namespace virudi;
using namespace std::string_view_literals;
using testing_support::utf8Of;

TEST(CaseFold, MatchesIconvAndUnicodeLowerCase) {
    const auto& reference = testing_support::referenceCp1251Lower();
    // The reference must itself know Cyrillic, or the comparison proves nothing.
    ASSERT_EQ(reference[0xC0], 0xE0);  // А -> а
    ASSERT_EQ(reference[0xA8], 0xB8);  // Ё -> ё
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(cp1251Lower[static_cast<std::size_t>(b)], reference[static_cast<std::size_t>(b)])
            << "byte 0x" << std::hex << b;
    }
}

TEST(CaseFold, FoldingIsIdempotent) {
    for (int b = 0; b < 256; ++b) {
        const unsigned char l = cp1251Lower[static_cast<std::size_t>(b)];
        EXPECT_EQ(cp1251Lower[l], l) << "byte 0x" << std::hex << b;
    }
}

TEST(CaseFold, KeysOfEveryLengthFoldByteByByte) {
    testing_support::onEveryCpuPath([&] {
        // Keys are folded sixteen bytes at a time where the CPU allows, with the bytes past the
        // last block handled apart: every length, start and mix of bytes must fold as the table
        // says, byte for byte. Half the keys avoid the bytes of 0x80-0xBF other than Ё and ё,
        // which send a block the slow way.
        std::mt19937 rng(1251);
        std::string buffer;
        for (const bool anyByte : {true, false}) {
            for (std::size_t length = 0; length <= 70; ++length) {
                for (int round = 0; round < 20; ++round) {
                    std::string text(length + 3, '\0');
                    for (char& c : text) {
                        unsigned b = rng() % 256;
                        if (!anyByte && b >= 0x80 && b <= 0xBF && b != 0xA8 && b != 0xB8) {
                            b += 0x40;
                        }
                        c = static_cast<char>(b);
                    }
                    const std::string_view key = std::string_view(text).substr(round % 4, length);
                    std::string expected;
                    for (const char c : key) {
                        expected += static_cast<char>(foldByte(c));
                    }
                    ASSERT_EQ(cp1251Fold().fold(key, buffer), expected)
                        << testing::PrintToString(std::string(key));
                }
            }
        }
    });
}

TEST(LineKey, UpToAndIncludingTheFirstBar) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"key one|data", "key one|"},
        {"a|b|c", "a|"},
        {"|x", "|"},
        {"|", "|"},
        {"no bar here", ""},
        {"", ""},
        {std::string_view("a\0b|c", 5), std::string_view("a\0b|", 4)},
    };
    for (const auto& [line, key] : cases) {
        EXPECT_EQ(lineKey(line), key) << line;
    }
}

TEST(SameKey, CaseInsensitiveOverTheWholeKey) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"abc|", "ABC|", true},
        {"abc|", "abc |", false},
        {"abc|", "", false},
        {"", "", true},
        {"\xC0\xC1\xC2|", "\xE0\xE1\xE2|", true},  // АБВ | абв
        {"\xA8\xC6|", "\xB8\xE6|", true},          // ЁЖ | ёж
        {"\x80\x8A\xA5\xAA\xB2|", "\x90\x9A\xB4\xBA\xB3|", true},
        {"\xC5|", "\xA8|", false},  // Е and Ё stay different
        {"\xE0|", "a|", false},     // Cyrillic а is not Latin a
        {std::string_view("ab\0x|", 5), std::string_view("ab\0y|", 5), false},
        {std::string_view("ab\0X|", 5), std::string_view("AB\0x|", 5), true},
        {std::string_view("\0|", 2), "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameKey(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(sameKey(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(Utf8Fold, Cases) {
    testing_support::onEveryCpuPath([&] {
        struct Case {
            const char* what;
            std::string_view a, b;
            bool same;
        };
        const Case cases[] = {
            {"Cyrillic", "Привет|", "пРИВЕТ|", true},
            {"Ё and ё", "Ёлка|", "ёЛКА|", true},
            {"Ё is not Е", "Ёлка|", "елка|", false},
            {"Ш and и differ only in their second byte", "Шар|", "иар|", false},
            {"Ukrainian", "ЇЖАК ҐАНОК ЄВА І|", "їжак ґанок єва і|", true},
            {"Greek with final sigma", "ΣΊΣΥΦΟΣ|", "σίσυφος|", true},
            {"final sigma", "ς|", "Σ|", true},
            {"sharp s", "Straße|", "STRASSE|", true},
            {"capital sharp s", "ẞ|", "ss|", true},
            {"sharp s is two letters", "ß|", "s|", false},
            {"Kelvin sign", "\u212A|", "k|", true},
            {"long s", "ſ|", "S|", true},
            {"Turkish dotted I folds to i and a dot", "İ|", "i\u0307|", true},
            {"Turkish dotted I is not i", "İ|", "i|", false},
            {"dotless i is not i", "ı|", "I|", false},
            {"Deseret", "\U00010400|", "\U00010428|", true},
            {"Cherokee", "\u13A0|", "\uAB70|", true},
            {"ligature", "\uFB01|", "FI|", true},
            // Canonical equivalents are one key, whatever form each is typed in.
            {"é composed and decomposed", "\u00E9|", "e\u0301|", true},
            {"É decomposed and é composed", "E\u0301|", "\u00E9|", true},
            {"й composed and decomposed", "Дуэль й|", "дуэль \u0438\u0306|", true},
            {"Й decomposed", "\u0418\u0306ОД|", "йод|", true},
            {"ё decomposed", "\u0415\u0308ЛКА|", "ёлка|", true},
            {"ё decomposed is still not е", "\u0435\u0308лка|", "елка|", false},
            {"marks in either order", "a\u0323\u0302|", "a\u0302\u0323|", true},
            {"marks of one class keep their order", "a\u0301\u0300|", "a\u0300\u0301|", false},
            {"ệ: one, two and three code points", "\u1EC7|", "\u00EA\u0323|", true},
            {"ệ and e with the marks reordered", "\u1EC7|", "e\u0302\u0323|", true},
            {"Hangul syllable and its jamo", "\uD55C|", "\u1112\u1161\u11AB|", true},
            {"Hangul LV and T", "\uD558\u11AB|", "\uD55C|", true},
            {"Ångström sign", "\u212B|", "\u00E5|", true},
            {"ypogegrammeni after a mark", "\u1FB3|", "\u03B1\u0345|", true},
            {"a mark is not its letter", "e\u0301|", "e|", false},
            {"a mark alone", "\u0301|", "\u0301|", true},
            {"a mark does not reach across a stray byte", "e\xFF\u0301|", "\u00E9\xFF|", false},
            {"after a stray byte, marks still combine",
             "\xFF"
             "e\u0301|",
             "\xFF\u00E9|", true},
            {"long keys: the form changes far in",
             std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                              "aaaaaaaaaaaaaaaaaaaae\u0301|"),
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
             "AAA\u00C9|",
             true},
            {"an invalid byte stands for itself", "\xFF|", "\xFF|", true},
            {"an invalid byte is not U+FFFD", "\xFF|", "\uFFFD|", false},
            {"cut sequences stay apart", "\xD0|", "\xD1|", false},
            {"an overlong form is not the letter", "\xC1\x81|", "a|", false},
            {"a surrogate's bytes are not folded", "\xED\xA0\x80|", "\xED\xA0\x80|", true},
            {"letters around invalid bytes fold", "\xFFПРИВЕТ\xC3|", "\xFFпривет\xC3|", true},
            {"byte 0 is an ordinary character", "a\0B|"sv, "A\0b|"sv, true},
            {"byte 0 is not the end", "\0|"sv, "|", false},
            {"empty keys", "", "", true},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(sameKey(c.a, c.b, utf8Fold()), c.same) << c.what;
            EXPECT_EQ(sameKey(c.b, c.a, utf8Fold()), c.same) << c.what;
            // ICU agrees with the table on every case.
#if VIRUDI_TEST_ICU
            EXPECT_EQ(testing_support::icuFold(c.a) == testing_support::icuFold(c.b), c.same)
                << c.what;
#endif
        }
    });
}

namespace {

// UTF-8 text in Windows-1251, through the system's code page; every character must be in it.
std::string cp1251Of(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::string c(utf8.substr(i, length));
        i += length;
        unsigned found = 256;
        for (unsigned byte = 0; byte < 256 && found == 256; ++byte) {
            const std::uint32_t cp =
                testing_support::referenceCp1251Character(static_cast<unsigned char>(byte));
            if ((cp != 0 || byte == 0) && utf8Of(cp) == c) {
                found = byte;
            }
        }
        if (found == 256) {
            throw std::invalid_argument("not in Windows-1251: " + c);
        }
        out += static_cast<char>(found);
    }
    return out;
}

}  // namespace

TEST(LooseFold, Cases) {
    // The rules of --loose, each with its edges, in both encodings; ICU's model agrees.
    struct Case {
        const char* what;
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"punctuation and spaces", "Кто написал «Войну и мир»?|", "кто написал  \"войну и мир\"|",
         true},
        {"the same words without any", "Кто написал «Войну и мир»?|", "КТО НАПИСАЛ ВОЙНУ И МИР|",
         true},
        {"ё as е", "Ёлка|", "елка|", true},
        {"ё as е, lower case", "ёлка|", "Елка|", true},
        {"a space before the question mark", "Столица Франции ?|", "Столица Франции|", true},
        {"a separator stays a separator", "2+2|", "22|", false},
        {"words still differ", "кот|", "кит|", false},
        {"the separator kept is one", "a  b|", "a-b|", true},
        {"separators at the start", "  ...a b|", "a b|", true},
        {"punctuation alone is one key", "?!|", "...|", true},
        {"punctuation alone is not a word", "?!|", "a|", false},
        {"digits are kept", "1|", "2|", false},
        {"no bar: the whole text", "a, b", "a b", true},
    };
    const Case utf8Only[] = {
        {"й keeps its breve", "йод|", "иод|", false},
        {"decomposed ё as е", "\u0415\u0308лка|", "елка|", true},
        {"a mark is part of its word", "e\u0301t\u00E9|", "\u00E9te\u0301|", true},
        {"Arabic-Indic digits are digits", "\u0661|", "\u0662|", false},
        {"a symbol is a separator", "a\u00A9b|", "a b|", true},
        {"a stray byte is kept", "a\xFF|", "a|", false},
    };
    const auto inUtf8 = [](const Case& c) {
        EXPECT_EQ(sameKey(c.a, c.b, utf8LooseFold()), c.same) << c.what;
        EXPECT_EQ(sameKey(c.b, c.a, utf8LooseFold()), c.same) << c.what;
#if VIRUDI_TEST_ICU
        EXPECT_EQ(testing_support::icuLooseFold(c.a, Encoding::utf8) ==
                      testing_support::icuLooseFold(c.b, Encoding::utf8),
                  c.same)
            << c.what;
#endif
    };
    for (const auto& c : cases) {
        inUtf8(c);
        // The same text in Windows-1251 (every case above is in the code page).
        EXPECT_EQ(sameKey(cp1251Of(c.a), cp1251Of(c.b), cp1251LooseFold()), c.same)
            << c.what << " in Windows-1251";
    }
    for (const auto& c : utf8Only) {
        inUtf8(c);
    }
    // With another separator, that byte stands where '|' did: the same answers, and a key
    // of punctuation alone is still not the empty key of a line without one.
    for (const char separator : {';', '\t'}) {
        SCOPED_TRACE(testing::PrintToString(separator));
        const auto moved = [&](std::string_view text) {
            std::string key(text);
            std::replace(key.begin(), key.end(), '|', separator);
            return key;
        };
        for (const auto& c : cases) {
            const std::string a = moved(c.a);
            const std::string b = moved(c.b);
            EXPECT_EQ(sameKey(a, b, utf8LooseFold(separator)), c.same) << c.what;
            EXPECT_EQ(sameKey(cp1251Of(a), cp1251Of(b), cp1251LooseFold(separator)), c.same)
                << c.what << " in Windows-1251";
            // Windows-1251 folded as text: the very key of the same text in UTF-8.
            std::string asText;
            std::string asUtf8;
            EXPECT_EQ(foldFor(Encoding::cp1251, true, true, separator).fold(cp1251Of(a), asText),
                      utf8LooseFold(separator).fold(a, asUtf8))
                << c.what << " as text";
        }
        const std::string alone(1, separator);
        EXPECT_FALSE(sameKey("?!" + alone, "", utf8LooseFold(separator)));
        EXPECT_FALSE(sameKey("?!" + alone, "", cp1251LooseFold(separator)));
        EXPECT_TRUE(sameKey("?!" + alone, "..." + alone, cp1251LooseFold(separator)));
        // The key ends at the first separator, a '|' before it being text of the key.
        EXPECT_EQ(lineKey("a|b" + alone + "c" + alone, separator), "a|b" + alone);
        EXPECT_EQ(lineKey("a|b", separator), "");
    }
}

#if VIRUDI_TEST_ICU
TEST(LooseFold, AgreesWithIcuOnEveryCodePointAndByte) {
    // Between two letters, each code point is kept (a letter, a mark, a digit) or is one
    // space, as ICU's general category says; and each pair of Windows-1251 bytes is one loose
    // key or two as the system's code page and ICU say.
    std::string buffer;
    std::string other;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == '|') {
            continue;
        }
        const std::string text = "a" + utf8Of(cp) + "b|";
        const std::string icu = testing_support::icuLooseFold(text, Encoding::utf8);
        const std::string mine(utf8LooseFold().fold(text, buffer));
        const std::string ofIcu(utf8LooseFold().fold(icu, other));
        if (mine != ofIcu) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
            break;
        }
    }
    std::vector<std::string> mine(256);
    std::vector<std::string> icu(256);
    for (unsigned b = 0; b < 256; ++b) {
        const std::string text = std::string("a") + static_cast<char>(b) + "b|";
        mine[b] = cp1251LooseFold().fold(text, buffer);
        icu[b] = testing_support::icuLooseFold(text, Encoding::cp1251);
    }
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned d = 0; d < 256; ++d) {
            if (b != '|' && d != '|' && (mine[b] == mine[d]) != (icu[b] == icu[d])) {
                ADD_FAILURE() << "bytes " << b << " and " << d;
            }
        }
    }
}

TEST(Utf8Fold, AgreesWithIcuOnEveryCodePoint) {
    // Keys are the same exactly when ICU's full default case folding (the same Unicode
    // version) makes them the same: every code point, alone between ASCII letters, folds as
    // its ICU folding does, and no two different ICU foldings fold alike.
    std::string buffer;
    std::unordered_map<std::string, std::string> icuFormOf;  // our folding -> ICU's
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string text = "A" + utf8Of(cp) + "Z|";
        const std::string icu = testing_support::icuFold(text);  // valid UTF-8 here
        const std::string mine(utf8Fold().fold(text, buffer));
        const std::string ofIcu(utf8Fold().fold(icu, buffer));
        const auto [known, fresh] = icuFormOf.emplace(mine, icu);
        if (mine != ofIcu || (!fresh && known->second != icu)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
            break;
        }
    }
}

#endif

TEST(Utf8Fold, AsciiRunsOfEveryLength) {
    testing_support::onEveryCpuPath([&] {
        // Long ASCII stretches fold eight bytes at a time; at every alignment and for every byte
        // value below 0x80 they must fold as the same text does one letter at a time.
        std::string ascii;
        for (int b = 0; b < 0x80; ++b) {
            ascii += static_cast<char>(b);
        }
        std::string lower = ascii;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + 32);
            }
        }
        for (std::size_t offset = 0; offset < 9; ++offset) {
            const std::string shift(offset, '\xD0');  // stray bytes shift the rest
            EXPECT_TRUE(sameKey(shift + ascii, shift + lower, utf8Fold())) << offset;
            for (std::size_t i = 0; i < ascii.size(); ++i) {
                std::string other = ascii;  // one byte off anywhere in the run
                other[i] = static_cast<char>(other[i] == '~' ? '}' : '~');
                ASSERT_FALSE(sameKey(shift + ascii, shift + other, utf8Fold()))
                    << offset << " " << i;
            }
        }
    });
}

TEST(Utf8Fold, CyrillicRunsFoldAsTheirLetters) {
    testing_support::onEveryCpuPath([&] {
        // Runs of Cyrillic letters (U+0400..U+047F, capitals and small, the part past U+045F the
        // long way) fold four at a time; mixed with ASCII and cut at any point, a text must fold
        // to what its letters fold to one by one.
        std::mt19937 rng(1045);
        std::string buffer;
        std::string one;
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::string> letters;
            for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
                const auto pick = static_cast<unsigned>(rng() % 10);
                if (pick == 0) {
                    letters.emplace_back(1, static_cast<char>(rng() % 2 ? 'Q' : ' '));
                } else {
                    const auto cp = static_cast<char32_t>(
                        0x400 + (pick == 1 ? 0x60 + rng() % 0x20 : rng() % 0x60));
                    letters.push_back(utf8Of(cp));
                }
            }
            std::string text;
            std::string expected;
            for (const std::string& letter : letters) {
                text += letter;
                expected += utf8Fold().fold(letter, one);
            }
            ASSERT_EQ(utf8Fold().fold(text, buffer), expected) << testing::PrintToString(text);
        }
    });
}

TEST(Utf8Fold, WideVectorsFoldAsTheBaselineDoes) {
    // The AVX-512 way folds 64 bytes at a time as far as they are ASCII and letters of
    // U+0400..U+045F, and hands anything else to the baseline way. On texts mixing those
    // with every other kind of unit, cut at any point and at every length around the
    // 64-byte blocks, both ways must give the same bytes.
    if (!cpu::hasAvx512()) {
        GTEST_SKIP() << "this CPU has no AVX-512";
    }
    const std::vector<std::string> units = {
        "a",
        "Z",
        " ",
        "|",
        std::string(1, '\0'),
        utf8Of(0x410),
        utf8Of(0x42F),
        utf8Of(0x401),
        utf8Of(0x40F),
        utf8Of(0x430),
        utf8Of(0x451),
        utf8Of(0x45F),
        utf8Of(0x460),
        utf8Of(0x47F),
        utf8Of(0x490),
        utf8Of(0xDF),
        utf8Of(0x3A3),
        utf8Of(0x2014),
        utf8Of(0x1E9E),
        utf8Of(0x10400),
        "\xD0",
        "\xD1",
        "\x80",
        "\xBF",
        "\xFF",
        "\xC3",
        "\xE2\x80",
    };
    const bool atStart = cpu::avx512;
    std::mt19937 rng(64);
    std::string wide;
    std::string baseline;
    for (int round = 0; round < 20000; ++round) {
        // Mostly Cyrillic and ASCII, as in a real base, with the rest sprinkled in.
        const unsigned rare = rng() % 4 == 0 ? 8 : 200;
        std::string text;
        const std::size_t length = round < 300 ? static_cast<std::size_t>(round) : rng() % 300;
        while (text.size() < length) {
            const unsigned pick = static_cast<unsigned>(rng() % rare);
            text +=
                pick < units.size() ? units[pick] : (pick % 3 ? utf8Of(0x410 + rng() % 0x40) : "x");
        }
        const std::string_view key = std::string_view(text).substr(0, length);  // may cut a unit
        cpu::useAvx512(true);
        const std::string_view a = utf8Fold().fold(key, wide);
        cpu::useAvx512(false);
        const std::string_view b = utf8Fold().fold(key, baseline);
        ASSERT_EQ(a, b) << testing::PrintToString(std::string(key));
    }
    cpu::useAvx512(atStart);
}
