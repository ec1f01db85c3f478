// Keys and their folding.
#include "keys.h"

#include <gtest/gtest.h>

#include "testSupport.h"

using namespace virudi;

TEST(CaseFold, MatchesIconvAndUnicodeLowerCase) {
    const auto& reference = testing_support::iconvLowerTable();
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
