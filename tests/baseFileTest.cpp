/*
 * Exercises the byte-level layer under the program: how bytes fold to lower case, how a key is cut
 * from a line and compared, how LineReader splits input and how OutFile writes lines back. Most
 * reader tests put exact bytes in a TempDir, drain a LineReader through readAll and compare whole
 * lists of lines. The random test feeds a pipe instead and takes modelLines as its judge. Failures
 * are expected as EInOutError, and the tests of failed opening and creation also check the errno
 * code and the exact message.
 */
#include "baseFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "testSupport.h"

using namespace virudi;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

std::vector<std::string> readAll(LineReader& in) {
    std::vector<std::string> lines;
    std::string_view line;
    while (in.next(line)) {
        // Copies the bytes into an owned string, so the result stays valid whatever the reader
        // does with its storage on the next call or on closing.
        lines.emplace_back(line);
    }
    return lines;
}

// Goes through the path constructor, so a file that cannot be opened ends in an exception here and
// not in an empty list.
std::vector<std::string> readAllFrom(const std::string& path) {
    LineReader in(path);
    auto lines = readAll(in);
    in.close();
    return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(CaseFold, MatchesIconvAndUnicodeLowerCase) {
    const auto& reference = testing_support::iconvLowerTable();
    // The reference must itself know Cyrillic, or the comparison proves nothing.
    ASSERT_EQ(reference[0xC0], 0xE0);  // А -> а
    ASSERT_EQ(reference[0xA8], 0xB8);  // Ё -> ё
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(cp1251Lower[static_cast<std::size_t>(b)], reference[static_cast<std::size_t>(b)])
            << "byte 0x" << std::hex << b;
    }
}

TEST(CaseFold, FoldingIsIdempotent) {
    for (int b = 0; b < 256; ++b) {
        const unsigned char l = cp1251Lower[static_cast<std::size_t>(b)];
        // A folded byte must map to itself: 0xC0 gives 0xE0, and 0xE0 must give 0xE0 again.
        // Otherwise a key folded twice would differ from the same key folded once.
        EXPECT_EQ(cp1251Lower[l], l) << "byte 0x" << std::hex << b;
    }
}

TEST(LineKey, UpToAndIncludingTheFirstBar) {
    // A line without a bar has the empty key, while a line that starts with one has the key "|",
    // so the two stay distinct. The last row passes its lengths explicitly because a plain literal
    // would be cut at byte 0.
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
    // The rows with byte 0 differ, or agree, only after it: "ab\0x|" and "ab\0y|" must not match,
    // which a comparison stopping at the zero would get wrong.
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
        // Both orders are tried, since a comparison that looked at the length of one side only
        // could pass in one direction.
        EXPECT_EQ(sameKey(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(sameKey(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(OutputBasePath, AppendsDotOut) {
    EXPECT_EQ(outputBasePath("list.txt"), "list.txt.out");
    EXPECT_EQ(outputBasePath("base"), "base.out");
    // The suffix is appended even when the name already has it; replacing the extension would make
    // the output path equal to the input path here.
    EXPECT_EQ(outputBasePath("old.out"), "old.out.out");
    EXPECT_EQ(outputBasePath("/d i r/x y"), "/d i r/x y.out");
}

TEST(LineReader, LineRules) {
    struct Case {
        std::string_view bytes;
        Lines lines;
    };
    using namespace std::literals;
    // A lone CR after the last LF still opens a line, so "a\n\r" gives an empty second line,
    // whereas a Ctrl-Z in that place gives none. Literals are split after \x1A because a following
    // a to f would be read as part of the hex escape.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\rb\rc", {"abc"}},  // CR alone neither ends a line nor stays in it
        {"a\r", {"a"}},
        {"a\r\r\nb", {"a", "b"}},
        {"a\n\r", {"a", ""}},
        {"ab\x1A"
         "cd\nef",
         {"ab"}},  // Ctrl-Z ends the text
        {"ab\n\x1A"
         "cd",
         {"ab"}},
        {"\x1A"
         "ab",
         {}},
        {"ab\r\n\x1A", {"ab"}},
        {"a\0b\nc"sv, {"a\0b"s, "c"}},  // byte 0 stays
        {"\xFF\xC0|\x80\n", {"\xFF\xC0|\x80"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("base");
        writeFile(path, c.bytes);
        EXPECT_EQ(readAllFrom(path), c.lines) << "input: " << testing::PrintToString(c.bytes);
    }
}

TEST(LineReader, ReadLineAtTheEndYieldsTheEmptyLine) {
    TempDir dir;
    writeFile(dir.file("b"), "x\r\n");
    LineReader in(dir.file("b"));
    EXPECT_FALSE(in.atEnd());
    EXPECT_EQ(in.readLine(), "x");
    EXPECT_TRUE(in.atEnd());
    // Reading past the end is harmless and repeatable, but its result looks like a real empty
    // line. A caller has to ask atEnd first to tell them apart.
    EXPECT_EQ(in.readLine(), "");
    EXPECT_EQ(in.readLine(), "");
    EXPECT_TRUE(in.atEnd());

    writeFile(dir.file("e"), "");
    LineReader empty(dir.file("e"));
    EXPECT_TRUE(empty.atEnd());
    EXPECT_EQ(empty.readLine(), "");
}

TEST(LineReader, BlockBoundaries) {
    constexpr std::size_t block = LineReader::kBlockSize;
    // One byte short of a block, so the byte appended next is the last of the first block and the
    // one after it opens the second. In the first row that puts CR and LF on either side of the
    // boundary.
    const std::string fill(block - 1, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        Lines lines;
    };
    const Case cases[] = {
        {"CR ends one block, its LF starts the next", fill + "\r\nnext", {fill, "next"}},
        {"a stray CR at the end of a block", fill + "\ry\n", {fill + "y"}},
        {"Ctrl-Z first in the second block", fill + "y\x1Azzz", {fill + "y"}},
        {"LF last in a block, then nothing", fill + "\n", {fill}},
        {"a line three blocks long",
         std::string(3 * block + 7, 'q') + "\r\nz",
         {std::string(3 * block + 7, 'q'), "z"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        writeFile(dir.file("b"), c.bytes);
        EXPECT_EQ(readAllFrom(dir.file("b")), c.lines) << c.what;
    }
}

TEST(LineReader, AgreesWithThePlainModelOnPipedRandomBases) {
    // A pipe hands the reader whatever was written so far, so every kind of boundary occurs.
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'B', '|', '\r', '\n', '\0', 26, '\xC0', '\xE0', ' '};
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        const int n = static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            // Ctrl-Z is rare, so that most bases hold more than a few lines.
            const char c = alphabet[rng() % sizeof alphabet];
            // A drawn Ctrl-Z survives one time in eight and otherwise becomes 'z'. With ten
            // symbols in the alphabet that is about one byte in 80.
            bytes.push_back(c == 26 && rng() % 8 != 0 ? 'z' : c);
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The writer runs beside the reader so that reads can find the pipe partly filled. It
        // takes its seed by value, leaving rng to the main thread, and closes its end when done;
        // without that the reader would wait forever for the end of the input.
        std::thread writer([&bytes, fd = fds[1], seed = rng()] {
            std::mt19937 chunks(seed);
            std::size_t at = 0;
            while (at < bytes.size()) {
                // Writes 1 to 5 bytes at a time, cut to what is left, so a CR and its LF often
                // arrive in separate writes.
                const std::size_t len = std::min<std::size_t>(1 + chunks() % 5, bytes.size() - at);
                const ssize_t w = ::write(fd, bytes.data() + at, len);
                if (w <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(w);
            }
            ::close(fd);
        });
        Lines lines;
        {
            LineReader in(fds[0], "pipe");
            lines = readAll(in);
        }
        // The join comes before the read end is closed and before bytes goes out of scope. When a
        // Ctrl-Z stops the reader early, the writer may still be writing from that string into the
        // pipe.
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(lines, testing_support::modelLines(bytes)) << testing::PrintToString(bytes);
    }
}

TEST(LineReader, MissingFileRaisesWithPathAndReason) {
    TempDir dir;
    const std::string path = dir.file("nope");
    try {
        LineReader in(path);
        FAIL() << "opened a missing file";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(std::string(e.what()), "cannot open '" + path + "': No such file or directory");
    }
}

TEST(LineReader, DirectoryRaisesOnRead) {
    TempDir dir;
    // Opening a directory for reading succeeds on POSIX systems and the read fails, so the
    // constructor stands outside the EXPECT_THROW and must not throw.
    LineReader in(dir.path().string());
    std::string_view line;
    EXPECT_THROW(in.next(line), EInOutError);
}

TEST(OutFile, EveryLineEndsInCrLf) {
    TempDir dir;
    const std::string path = dir.file("o");
    // Ten bytes more than the buffer holds, so this line cannot be stored there whole.
    const std::string longLine(OutFile::kBufferSize + 10, 'L');
    OutFile out(path);
    out.writeLine("a");
    out.writeLine("");
    out.writeLine(std::string_view("\0b", 2));
    out.writeLine(longLine);
    out.writeLine("end");
    out.close();
    // The length 9 keeps the byte 0 inside the literal: three bytes for "a", two for the empty
    // line, four for "\0b", line ends included.
    EXPECT_EQ(readFile(path), std::string("a\r\n\r\n\0b\r\n", 9) + longLine + "\r\nend\r\n");
}

TEST(OutFile, ReplacesAnEarlierFile) {
    TempDir dir;
    const std::string path = dir.file("o");
    // Longer than what replaces it, so a file opened without truncation would show leftover bytes
    // after "new".
    writeFile(path, "old content that is longer\r\n");
    OutFile out(path);
    out.writeLine("new");
    out.close();
    EXPECT_EQ(readFile(path), "new\r\n");
}

TEST(OutFile, CreationFailuresNameThePathAndReason) {
    TempDir dir;
    ::mkdir(dir.file("d").c_str(), 0755);
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {dir.file("d"), EISDIR},
        {dir.file("missing/o"), ENOENT},
    };
    for (const auto& c : cases) {
        try {
            OutFile out(c.path);
            // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL
            // would leave the test.
            ADD_FAILURE() << "created " << c.path;
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()),
                      "cannot create '" + c.path + "': " + std::strerror(c.code));
        }
    }
}

TEST(OutFile, RefusesToCreateOverTheFileItMustNotBe) {
    TempDir dir;
    const std::string input = dir.file("base");
    writeFile(input, "keep me\r\n");
    ASSERT_EQ(::symlink(input.c_str(), dir.file("sym").c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), dir.file("hard").c_str()), 0);
    // Both links have paths unlike the input's but lead to the same file, so comparing names would
    // miss them. The identity has to be checked before truncation, which is why the content is
    // read back after each refusal.
    FileId id;
    ASSERT_TRUE(fileIdOf(input, id));
    for (const char* name : {"sym", "hard"}) {
        EXPECT_THROW(OutFile out(dir.file(name), &id), EInOutError) << name;
        EXPECT_EQ(readFile(input), "keep me\r\n") << name;
    }
}
