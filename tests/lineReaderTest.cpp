// The line reader: the line rules, block boundaries, pipes and failures.
#include "lineReader.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ioError.h"
#include "keys.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

using Lines = std::vector<std::string>;

// Every line, checking on the way that the key the reader found with it is the line's key.
Lines readAll(LineReader& in) {
    Lines lines;
    std::string_view line;
    while (in.next(line)) {
        EXPECT_EQ(in.key(), virudi::lineKey(line, in.separator()))
            << testing::PrintToString(std::string(line));
        if (!in.key().empty()) {  // a prefix of the line itself
            EXPECT_EQ(in.key().data(), line.data());
        }
        lines.emplace_back(line);
    }
    return lines;
}

Lines readAllFrom(const std::string& path) {
    LineReader in(path);
    auto lines = readAll(in);
    in.close();
    return lines;
}

}  // namespace

TEST(LineReader, LineRules) {
    testing_support::onEveryCpuPath([&] {
        struct Case {
            std::string_view bytes;
            Lines lines;
        };
        using namespace std::literals;
        // CR vanishes wherever it stands, LF ends a line, and bytes after the last LF count as a
        // line even if they are only a CR: "a\n" gives one line, "a\n\r" gives "a" and "". Ctrl-Z
        // right after an LF adds no such empty line.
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
    });
}

// Unlike next(), readLine() cannot report the end through its result: "" is also what an empty
// line gives. Callers tell them apart with atEnd(), which must hold after the last line and, for
// an empty file, before any read.
TEST(LineReader, ReadLineAtTheEndYieldsTheEmptyLine) {
    TempDir dir;
    writeFile(dir.file("b"), "x\r\n");
    LineReader in(dir.file("b"));
    EXPECT_FALSE(in.atEnd());
    EXPECT_EQ(in.readLine(), "x");
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.readLine(), "");
    EXPECT_EQ(in.readLine(), "");
    EXPECT_TRUE(in.atEnd());

    writeFile(dir.file("e"), "");
    LineReader empty(dir.file("e"));
    EXPECT_TRUE(empty.atEnd());
    EXPECT_EQ(empty.readLine(), "");
}

TEST(LineReader, BlockBoundaries) {
    testing_support::onEveryCpuPath([&] {
        constexpr std::size_t block = LineReader::kBlockSize;
        // One byte short of a block, so the first byte a case appends is the last of block one and
        // the second opens block two. In fill + "\r\nnext" the CR is at offset block - 1 and the
        // LF at offset block.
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
    });
}

TEST(LineReader, AgreesWithThePlainModelOnPipedRandomBases) {
    testing_support::onEveryCpuPath([&] {
        // A pipe hands the reader whatever was written so far, so every kind of boundary occurs.
        std::mt19937 rng(7);
        const char alphabet[] = {'a', 'B', '|', '\r', '\n', '\0', 26, '\xC0', '\xE0', ' ', '\t'};
        for (int round = 0; round < 200; ++round) {
            // Every third base's keys end at a TAB: its keys are found as the '|' ones are.
            const char separator = round % 3 == 2 ? '\t' : '|';
            std::string bytes;
            const int n = static_cast<int>(rng() % 400);
            for (int i = 0; i < n; ++i) {
                // Ctrl-Z is rare, so that most bases hold more than a few lines.
                const char c = alphabet[rng() % sizeof alphabet];
                bytes.push_back(c == 26 && rng() % 8 != 0 ? 'z' : c);
            }
            testing_support::TestPipe pipe;
            std::thread writer([&bytes, &pipe, seed = rng()] {
                std::mt19937 chunks(seed);
                for (std::size_t at = 0; at < bytes.size();) {
                    const std::size_t len =
                        std::min<std::size_t>(1 + chunks() % 5, bytes.size() - at);
                    if (!pipe.write(std::string_view(bytes).substr(at, len))) {
                        break;
                    }
                    at += len;
                }
                pipe.closeWriting();
            });
            Lines lines;
            {
                LineReader in(pipe.reader());
                in.keysEndAt(separator);
                lines = readAll(in);
            }
            writer.join();
            EXPECT_EQ(lines, testing_support::modelLines(bytes)) << testing::PrintToString(bytes);
        }
    });
}

TEST(LineReader, WholeLinesSplitAsTheyAreReadOneByOne) {
    // The lines of nextLines(), split by splitLines(), are next()'s: the same texts and keys,
    // each block ending at a line's end (or the text's), where lineStart() says it begins, a
    // line longer than a block's bound a block alone, and next() going on after a block.
    std::mt19937 rng(55);
    const char alphabet[] = {'a', 'B', '|', '\r', '\n', '\0', 26, '\xC0', ' ', '\t'};
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        const char separator = round % 3 == 2 ? '\t' : '|';
        std::string bytes;
        for (int i = static_cast<int>(rng() % 600); i > 0; --i) {
            const char c = alphabet[rng() % sizeof alphabet];
            bytes.push_back(c == 26 && rng() % 8 != 0 ? 'z' : c);
        }
        const std::string path = dir.file("b");
        writeFile(path, bytes);
        LineReader one(path);
        one.keysEndAt(separator);
        Lines texts;
        std::vector<std::string> keys;
        std::string_view line;
        while (one.next(line)) {
            texts.emplace_back(line);
            keys.emplace_back(one.key());
        }
        // Blocks read in a small buffer, of a few bytes at most, now and then a line by next().
        LineReader in(File::openRead(path), 1 + rng() % 64);
        in.keysEndAt(separator);
        Lines split;
        std::vector<std::string> splitKeys;
        std::string scratch;
        std::string_view lines;
        for (;;) {
            if (rng() % 5 == 0) {
                if (!in.next(line)) {
                    break;
                }
                split.emplace_back(line);
                splitKeys.emplace_back(in.key());
                continue;
            }
            if (!in.nextLines(lines, 1 + rng() % 40)) {
                break;
            }
            ASSERT_EQ(bytes.substr(in.lineStart(), lines.size()), lines);
            const bool last = in.lineStart() + lines.size() == bytes.size() ||
                              bytes[in.lineStart() + lines.size()] == 26;
            EXPECT_TRUE(lines.back() == '\n' || last) << testing::PrintToString(std::string(lines));
            LineReader::splitLines(lines, separator, scratch,
                                   [&](std::size_t, std::string_view text, std::string_view key) {
                                       split.emplace_back(text);
                                       splitKeys.emplace_back(key);
                                   });
        }
        EXPECT_EQ(split, texts) << testing::PrintToString(bytes);
        EXPECT_EQ(splitKeys, keys) << testing::PrintToString(bytes);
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
        EXPECT_EQ(std::string(e.what()),
                  "cannot open '" + path + "': " + testing_support::missingWords());
    }
}

TEST(LineReader, ADirectoryIsRefused) {
    TempDir dir;
    const std::string path = dir.path().string();
    try {
        // POSIX lets a directory be opened for reading and fails only at the read, yet the refusal
        // is expected from the constructor, before any line is asked for.
        LineReader in(path);
        FAIL() << "opened a directory";
    } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open '" + path + "': Is a directory");
    }
}
