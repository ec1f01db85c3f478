// Telling the encoding apart: the rule of auto on files read in blocks of every size, the
// refusal of UTF-16 and UTF-32, and a pipe that turns to UTF-8 after a while. Last, messages
// turned into a Windows console's wide text.
#include "encoding.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <thread>

#include "consoleText.h"
#include "lineReader.h"
#include "newBase.h"
#include "testSupport.h"
#include "utf8.h"

using namespace virudi;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

std::string repeat(std::string_view piece, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
        s += piece;
    }
    s.resize(bytes);
    return s;
}

bool ascii(std::string_view line) {
    for (const char c : line) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(Auto, DecidesByTheRule) {
    constexpr std::size_t window = EncodingSniffer::kWindow;
    const std::string zhe = "\xD0\x96";  // Ж in UTF-8
    struct Case {
        const char* what;
        std::string bytes;
        Encoding expected;
    };
    const Case cases[] = {
        {"a byte-order mark",
         "\xEF\xBB\xBF"
         "abc|1\n",
         Encoding::utf8},
        {"a byte-order mark before invalid bytes", "\xEF\xBB\xBF\xFF\xFE|1\n", Encoding::utf8},
        {"a byte-order mark alone", "\xEF\xBB\xBF", Encoding::utf8},
        {"pure ASCII", "abc|1\nABC|2\n", Encoding::cp1251},
        {"nothing", "", Encoding::cp1251},
        {"Cyrillic in UTF-8", "Привет|1\nпривет|2\n", Encoding::utf8},
        {"Windows-1251 with quotes, number sign and yo",
         "\xAB\xCA\xED\xE8\xE3\xE0\xBB \xB9 1 \xB8|\n", Encoding::cp1251},
        {"non-ASCII first after 100 KiB of ASCII", repeat("ascii|line\n", 100 << 10) + "Ёж|1\n",
         Encoding::utf8},
        {"invalid bytes after a valid window", "x" + repeat(zhe, window) + "\xFF\xFF|\n",
         Encoding::utf8},
        // A stray byte among many valid sequences is a stray byte, not Windows-1251.
        {"one invalid byte inside a valid window", "x" + repeat(zhe, window - 2) + "\xFF|\n",
         Encoding::utf8},
        {"a Windows-1251 letter in a UTF-8 base",
         "Словарь\ncaf\xE9|coffee\nвода|water\nгода|years\nСтол|table\n", Encoding::utf8},
        {"four valid sequences to one invalid byte", "ЖЖЖЖ\xFF|\n", Encoding::utf8},
        {"three valid sequences to one invalid byte", "ЖЖЖ\xFF|\n", Encoding::cp1251},
        {"a sequence cut short counts its bytes", "ЖЖЖЖЖЖЖ\xE2\x82|\n", Encoding::cp1251},
        {"eight valid sequences to a cut one", "ЖЖЖЖЖЖЖЖ\xE2\x82|\n", Encoding::utf8},
        {"Windows-1251 with a few valid-looking pairs (Сё, РЁ)",
         "\xD1\xB8\xEC\xE0|1\n\xD0\xA8\xE0\xF0|2\n\xEF\xF0\xE8\xE2\xE5\xF2|3\n", Encoding::cp1251},
        // After a three-byte euro sign the window's last byte is the lead byte of a Ж.
        {"the window cut inside a sequence, the text going on",
         "x\xE2\x82\xAC" + repeat(zhe, window - 3) + "\x96|\n", Encoding::utf8},
        {"the window cut inside a sequence where the text ends",
         "x\xE2\x82\xAC" + repeat(zhe, window - 3), Encoding::utf8},
        {"the text ending in a cut sequence", "abc|\xD0", Encoding::cp1251},
        {"a cut three-byte sequence at the end", "abc|\xE2\x82", Encoding::cp1251},
        {"an overlong form", "\xC0\xAF|\n", Encoding::cp1251},
        {"a surrogate", "\xED\xA0\x80|\n", Encoding::cp1251},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80|\n", Encoding::cp1251},
        {"astral letters", "\xF0\x90\x90\x80|\n", Encoding::utf8},
        {"non-ASCII after Ctrl-Z is not text", "abc|\x1A\xC0\xE0", Encoding::cp1251},
        {"a mark cut by Ctrl-Z", "\xEF\xBB\x1A\xBF", Encoding::cp1251},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if VIRUDI_TEST_ICU
        ASSERT_EQ(testing_support::modelEncoding(c.bytes), c.expected) << "the model disagrees";
#endif
        writeFile(dir.file("b"), c.bytes);
        for (const std::size_t block :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, LineReader::kBlockSize}) {
            LineReader in(File::openRead(dir.file("b")), block);
            in.readAs(Encoding::automatic);
            std::string_view line;
            while (in.next(line)) {
                if (in.encoding() == Encoding::automatic) {
                    ASSERT_TRUE(ascii(line)) << "a line went out before the decision";
                }
            }
            const Encoding got =
                in.encoding() == Encoding::automatic ? Encoding::cp1251 : in.encoding();
            EXPECT_EQ(got, c.expected) << "block " << block;
        }
    }
}

TEST(Auto, RefusesUtf16AndUtf32Text) {
    using namespace std::literals;
    struct Case {
        std::string_view bytes;
        const char* kind;
    };
    const Case cases[] = {
        {"\xFF\xFEq\0|\0"sv, "UTF-16"},
        {"\xFE\xFF\0q\0|"sv, "UTF-16"},
        {"\xFF\xFE\0\0q\0\0\0"sv, "UTF-32"},
        {"\0\0\xFE\xFF\0\0\0q"sv, "UTF-32"},
        // No mark: the pattern of UTF-16 is enough ("AB|2", "ab|1" in UTF-16LE and BE).
        {"A\0B\0|\0002\0\r\0\n\0a\0b\0|\0001\0"sv, "UTF-16"},
        {"\0A\0B\0|\0002\0\n\0a\0b\0|\0001"sv, "UTF-16"},
        // Cyrillic in UTF-16LE: its high bytes are 04, its '|' and line ends beside a NUL.
        {"\x12\x04\x3E\x04|\0\x1A\x04\r\0\n\0"sv, "UTF-16"},
        // A mark before a single line with neither '|' nor line end.
        {"\xFF\xFEq\0"sv, "UTF-16"},
        // A "К" (04 1A) is no end of the text in UTF-16: what comes after it counts too.
        {"\x1A\x04|\0\x1A\x04\r\0\n\0b\0|\0"sv, "UTF-16"},
        // Read from a pipe, the first write is not all there is to judge by.
        {"\xFF\xFE\0\0\x1A\x04\0\0|\0\0\0"sv, "UTF-32"},
    };
    TempDir dir;
    const std::string base = dir.file("wide.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        writeFile(base, c.bytes);
        testing_support::CollectedLines removed;
        try {
            buildNewBase(base, removed);
            ADD_FAILURE() << "not refused";
        } catch (const EInOutError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read '" + base + "': it is " + c.kind +
                                                 " text; save it as UTF-8 or Windows-1251");
        }
        EXPECT_FALSE(std::filesystem::exists(base + ".out")) << "nothing is created";
        // Told the encoding, the bytes are processed as they are.
        for (const Encoding told : {Encoding::cp1251, Encoding::utf8}) {
            buildNewBase(base, removed, {.encoding = told});
            EXPECT_TRUE(baseReady);
            std::filesystem::remove(base + ".out");
        }
    }
}

TEST(Auto, TextThatOnlyLooksLikeAMarkIsABase) {
    // FF FE and FE FF are "яю" and "юя" in Windows-1251: without UTF-16 after them they are
    // a base's first letters. Byte 0 in a base's text is no UTF-16 either.
    using namespace std::literals;
    struct Case {
        std::string_view bytes;
        std::string_view kept;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {"\xFF\xFE|1\r\n\xDF\xDE|2\r\nx|3\r\n"sv, "\xFF\xFE|1\r\nx|3\r\n"sv, {"\xDF\xDE|2"}},
        {"\xFE\xFF|1\r\n\xDE\xDF|2\r\n"sv, "\xFE\xFF|1\r\n"sv, {"\xDE\xDF|2"}},
        {"\xFF\xFE"sv, "\xFF\xFE\r\n"sv, {}},
        {"a\0|1\nA\0|2\n\0|\0\n"sv, "a\0|1\r\n\0|\0\r\n"sv, {"A\0|2"s}},
        // One '|' or LF beside a NUL is no UTF-16: a first line of one NUL, a NUL at the end,
        // a NUL and '|' cut by Ctrl-Z, a '|' on the other side of a unit.
        {"\0\n"sv, "\0\r\n"sv, {}},
        {"\0\nab|c\n"sv, "\0\r\nab|c\r\n"sv, {}},
        {"\0\nab|c\nAB|d\n"sv, "\0\r\nab|c\r\n"sv, {"AB|d"}},
        {"a|bc\n\0"sv, "a|bc\r\n\0\r\n"sv, {}},
        {"\0|\x1A\0\n"sv, "\0|\r\n"sv, {}},
        {"q\0|\0\n\0x"sv, "q\0|\0\r\n\0x\r\n"sv, {}},  // odd length: not whole units
        // "яю" and two NULs, then Windows-1251: no UTF-32 after the mark.
        {"\xFF\xFE\0\0ab|c\n"sv, "\xFF\xFE\0\0ab|c\r\n"sv, {}},
        {"\0\0\xFE\xFF"sv, "\0\0\xFE\xFF\r\n"sv, {}},
    };
    TempDir dir;
    const std::string base = dir.file("b");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(wideTextMark(c.bytes), WideText::none);
        writeFile(base, c.bytes);
        testing_support::CollectedLines removed;
        buildNewBase(base, removed);
        EXPECT_EQ(testing_support::readFile(base + ".out"), c.kept);
        EXPECT_EQ(removed.lines, c.removed);
    }
}

TEST(Auto, APipeTurningToUtf8AfterALongAsciiStretch) {
    // The ASCII lines are handled before the first UTF-8 byte has even been sent.
    testing_support::TestPipe pipe;
    std::string ascii;
    for (int i = 0; i < 20000; ++i) {
        ascii += "question " + std::to_string(i) + "|answer\n";
    }
    const std::string utf8 = "ПРИВЕТ|1\nпривет|2\nQUESTION 7|again\nШар|1\nиар|2\n";
    std::thread writer([&] {
        for (std::size_t at = 0; at < ascii.size(); at += 1000) {
            ASSERT_TRUE(pipe.write(std::string_view(ascii).substr(at, 1000)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(pipe.write(utf8));
        pipe.closeWriting();
    });
    TempDir dir;
    testing_support::CollectedLines removed;
    LineReader in(pipe.reader());
    readBaseAs(in, Encoding::automatic);
    buildNewBase(in, BaseEnd::path(dir.file("out")), removed);
    writer.join();
    EXPECT_EQ(in.encoding(), Encoding::utf8);
    EXPECT_EQ(removed.lines, (std::vector<std::string>{"привет|2", "QUESTION 7|again"}));
    EXPECT_EQ(keptCount, 20000u + 2u);
}

TEST(Auto, DecidedAheadOnTheOpenFileWithoutMovingTheReader) {
    // What the look-ahead says is what the reader itself decides once it gets there, however
    // far into the file that is, and reading ahead leaves the reader's lines as they were.
    const std::string ascii = repeat("question|answer\n", LineReader::kBlockSize * 3 + 5);
    struct Case {
        const char* what;
        std::string bytes;
        Encoding expected;
    };
    const Case cases[] = {
        {"UTF-8 at once", "Шар|1\nшар|2\n" + ascii, Encoding::utf8},
        {"UTF-8 three blocks on", ascii + "Шар|1\nшар|2\n", Encoding::utf8},
        {"Windows-1251 three blocks on", ascii + "\xD8\xE0\xF0|1\n", Encoding::cp1251},
        {"ASCII only", ascii, Encoding::automatic},
        {"UTF-8 only past a Ctrl-Z", ascii + "\x1A" + "Шар|1\n", Encoding::automatic},
        {"a byte-order mark", "\xEF\xBB\xBF" + ascii, Encoding::utf8},
        {"nothing", "", Encoding::automatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("base");
        writeFile(path, c.bytes);
        LineReader plain(path);
        readBaseAs(plain, Encoding::automatic);
        LineReader ahead(path);
        readBaseAs(ahead, Encoding::automatic);
        EXPECT_EQ(ahead.encodingAhead(), c.expected);
        std::string_view a;
        std::string_view b;
        std::uint64_t lines = 0;
        for (bool more = true; more; ++lines) {
            more = plain.next(a);
            ASSERT_EQ(ahead.next(b), more) << "line " << lines + 1;
            ASSERT_EQ(a, b) << "line " << lines + 1;
        }
        const Encoding decided = c.expected == Encoding::automatic ? Encoding::cp1251 : c.expected;
        EXPECT_EQ(ahead.encoding(), decided);
        EXPECT_EQ(plain.encoding(), decided);
    }
}

TEST(Auto, ABaseThatMixesEncodingsIsFoundBySamplesOverTheWholeFile) {
    // Judged by samples spread over the file, however far into it the second encoding
    // begins, without moving the reader; a base of one encoding with stray bytes here and
    // there, or with a single line of the other, is not mixed; nor is text after a Ctrl-Z
    // that a sample meets (a small base is sampled whole).
    const std::string utf8 = repeat("Вопрос номер|ответ\n", 200000);  // 4.8 MB
    const std::string cp1251 = repeat("\xC2\xEE\xEF\xF0\xEE\xF1|\xEE\xF2\xE2\xE5\xF2\n", 300000);
    const std::string stray = repeat("Вопрос|ответ\ncaf\xE9|coffee\n\xFF\xFE|x\n", 50000);
    // A small base whose only two Windows-1251 lines lie across 4 KiB boundaries.
    std::string across;
    for (const std::size_t boundary : {std::size_t{4096}, std::size_t{8192}}) {
        while (across.size() + 40 < boundary) {
            across += "Вопрос|ответ\n";
        }
        across += std::string(boundary - 8 - across.size(), 'x') +
                  "|\xC2\xEE\xEF\xF0\xEE\xF1\xEE\xF2\xE2\xE5\xF2\n";
    }
    across += repeat("Вопрос|ответ\n", 100);
    struct Case {
        const char* what;
        std::string bytes;
        bool mixed;
    };
    const Case cases[] = {
        {"UTF-8, then Windows-1251 past a megabyte", utf8 + cp1251, true},
        {"a small base, read whole: lines across its 4 KiB boundaries count", across, true},
        {"Windows-1251, then UTF-8", cp1251 + utf8, true},
        {"two lines of each, in a small base",
         "\xD1\xF2\xE0\xF0\xFB\xE9|1\n\xD1\xD2\xC0\xD0\xDB\xC9|2\nНовый|3\nНОВЫЙ|4\n", true},
        {"UTF-8 alone", utf8, false},
        {"Windows-1251 alone", cp1251, false},
        {"UTF-8 with stray bytes on many lines", stray, false},
        {"one Windows-1251 line in UTF-8", "\xD1\xF2\xE0\xF0\xFB\xE9|1\nНовый|3\nНОВЫЙ|4\n", false},
        {"Windows-1251 after a Ctrl-Z only",
         utf8.substr(0, 50000) + "\x1A" + cp1251.substr(0, 50000), false},
        {"nothing", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("base");
        writeFile(path, c.bytes);
        LineReader in(path);
        readBaseAs(in, Encoding::automatic);
        EXPECT_EQ(in.mixed(), c.mixed);
        EXPECT_EQ(in.readLine(), c.bytes.substr(0, c.bytes.find('\n')));  // from the start
        LineReader told(path);
        readBaseAs(told, Encoding::utf8);
        EXPECT_FALSE(told.mixed());
    }
    // A pipe cannot be sampled: it is decided as one encoding.
    testing_support::TestPipe pipe;
    const std::string bytes = cp1251.substr(0, 100000) + utf8.substr(0, 100000);
    std::thread writer([&] {
        ASSERT_TRUE(pipe.write(bytes));
        pipe.closeWriting();
    });
    LineReader in(pipe.reader());
    readBaseAs(in, Encoding::automatic);
    EXPECT_FALSE(in.mixed());
    std::string_view line;
    while (in.next(line)) {
    }
    writer.join();
}

TEST(Auto, APipeIsKnownAheadOnlyWhenWhatCameDecided) {
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "a byte-order mark" : "ASCII so far");
        testing_support::TestPipe pipe;
        // More than the reader looks at before its first line (more than a small pipe holds,
        // too: written beside the reading), the pipe left open.
        const std::string lines = repeat("q|1\n", 5000);
        std::thread writer(
            [&] { ASSERT_TRUE(pipe.write(marked ? "\xEF\xBB\xBF" + lines : lines)); });
        LineReader in(pipe.reader());
        readBaseAs(in, Encoding::automatic);
        const auto ahead = in.encodingAhead();
        writer.join();
        if (marked) {
            EXPECT_EQ(ahead, Encoding::utf8);
        } else {
            EXPECT_FALSE(ahead.has_value());
        }
        pipe.closeWriting();
    }
}

TEST(Encoding, Cp1251CharactersAgreeWithTheSystem) {
    for (int b = 1; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const std::uint32_t system = testing_support::referenceCp1251Character(byte);
        if (byte == 0x98) {  // unassigned: some systems map it to U+0098, some to nothing
            EXPECT_EQ(cp1251Character(byte), u'\uFFFD');
            continue;
        }
        EXPECT_EQ(std::uint32_t{cp1251Character(byte)}, system) << "byte " << b;
    }
}

// Folded as text, a Windows-1251 key is the key of the same letters in UTF-8, and two
// Windows-1251 keys are the same exactly when they were before.
TEST(Encoding, Cp1251KeysFoldedAsText) {
    std::string a;
    std::string b;
    for (int x = 0; x < 256; ++x) {
        const std::string one(1, static_cast<char>(x));
        for (int y = 0; y < 256; ++y) {
            const std::string other(1, static_cast<char>(y));
            ASSERT_EQ(cp1251TextFold().fold(one, a) == cp1251TextFold().fold(other, b),
                      cp1251Fold().fold(one, a) == cp1251Fold().fold(other, b))
                << "bytes " << x << " and " << y;
        }
        const std::uint32_t c =
            testing_support::referenceCp1251Character(static_cast<unsigned char>(x));
        if (x == 0x98 || c == 0) {
            continue;
        }
        const std::string utf8 = testing_support::utf8Of(c);
        EXPECT_EQ(cp1251TextFold().fold(one + "x|", a), utf8Fold().fold(utf8 + "X|", b))
            << "byte " << x;
    }
    // "Ёж|" in Windows-1251 against "ЁЖ|" and "ёж|" in UTF-8; "Straße" has no Windows-1251 twin.
    for (const char* utf8 : {"ЁЖ|", "ёж|", "Ёж|"}) {
        EXPECT_EQ(cp1251TextFold().fold("\xA8\xE6|", a), utf8Fold().fold(utf8, b)) << utf8;
    }
    EXPECT_NE(cp1251TextFold().fold("\xA8\xE6|", a), utf8Fold().fold("ее|", b));
    // The unassigned byte meets only the same stray byte in UTF-8 text.
    EXPECT_EQ(cp1251TextFold().fold("\x98|", a), utf8Fold().fold("\x98|", b));
    EXPECT_NE(cp1251TextFold().fold("\x98|", a), utf8Fold().fold("\xEF\xBF\xBD|", b));
}

TEST(Encoding, Names) {
    const std::pair<const char*, std::optional<Encoding>> cases[] = {
        {"auto", Encoding::automatic}, {"AUTO", Encoding::automatic},
        {"cp1251", Encoding::cp1251},  {"Windows-1251", Encoding::cp1251},
        {"utf-8", Encoding::utf8},     {"UTF8", Encoding::utf8},
        {"latin1", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [name, encoding] : cases) {
        EXPECT_EQ(encodingNamed(name), encoding) << name;
    }
}

// Messages reach a Windows console as UTF-16, written in whatever pieces the stream makes: a
// character cut between two writes is held until its end comes, and the text is handed on at
// each new line and flush, never later than the stream's own flush.
TEST(WideConsoleBuffer, WholeCharactersWhateverThePieces) {
    const std::string message = "virudi-dedup: cannot open 'Мои базы/нет.txt': 😀 ё\n";
    const std::u16string wide = u"virudi-dedup: cannot open 'Мои базы/нет.txt': 😀 ё\n";
    ASSERT_EQ(utf16FromUtf8(message), wide);
    for (std::size_t piece = 1; piece <= message.size(); ++piece) {
        std::u16string shown;
        std::size_t handedOn = 0;
        {
            WideConsoleBuffer buffer([&](std::u16string_view text) {
                shown += text;
                ++handedOn;
            });
            std::ostream stream(&buffer);
            for (std::size_t at = 0; at < message.size(); at += piece) {
                stream << message.substr(at, piece) << std::flush;
                // Nothing handed on may end inside a character (a lone surrogate included).
                ASSERT_TRUE(shown.empty() || (shown.back() < 0xD800 || shown.back() > 0xDBFF));
                ASSERT_EQ(shown.find(u'\uFFFD'), std::u16string::npos) << "piece " << piece;
            }
            EXPECT_EQ(shown, wide) << "piece " << piece;
        }
        EXPECT_EQ(shown, wide) << "piece " << piece;
    }
}

TEST(ConsoleLines, EachLineInItsOwnEncoding) {
    // Lines of a base on a console: valid UTF-8 as UTF-8 (U+FFFD of its own too), anything
    // else as Windows-1251, line by line; the last line need not end.
    const std::string lines =
        "Ёж|utf\r\n"
        "\xA8\xE6|cp1251\r\n"
        "\xEF\xBF\xBD|\n"
        "x\x98\xC0";
    EXPECT_EQ(consoleLines(lines), u"Ёж|utf\r\nЁж|cp1251\r\n\uFFFD|\nx\uFFFDА");
    EXPECT_EQ(consoleLines(""), u"");
}

TEST(WideConsoleBuffer, BytesThatAreNotUtf8) {
    const struct {
        std::string bytes;
        std::u16string shown;
    } cases[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},                            // never in UTF-8
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // an overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\x80x", u"\uFFFDx"},                    // a continuation with no lead
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16FromUtf8(c.bytes), c.shown);
    }
    // A sequence cut short at the very end is handed on when the buffer goes.
    std::u16string shown;
    {
        WideConsoleBuffer buffer([&](std::u16string_view text) { shown += text; });
        std::ostream stream(&buffer);
        stream << "end \xD0" << std::flush;
        EXPECT_EQ(shown, u"end ");
    }
    EXPECT_EQ(shown, u"end \uFFFD");
}

TEST(Utf8, EveryCodePointEncodesAsTheModelSaysAndDecodesBack) {
    // The program's one encoder against the tests' own, and through the decoder back.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;  // surrogates are no characters
        }
        unsigned char bytes[4] = {};
        const std::size_t length = utf8::encode(cp, bytes);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes), length),
                  testing_support::utf8Of(cp))
            << std::hex << static_cast<std::uint32_t>(cp);
        if (cp >= 0x80) {
            char32_t back = 0;
            ASSERT_EQ(utf8::decode(bytes, bytes + length, back), length);
            ASSERT_EQ(back, cp);
        }
    }
}
