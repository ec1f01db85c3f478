#include "newBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "ioError.h"
#include "largePages.h"
#include "lineReader.h"
#include "outFile.h"
#include "readAhead.h"
#include "run.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::exists;
using testing_support::makeDirectory;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

struct Outcome {
    std::string output;
    std::vector<std::string> removed;
    std::uint64_t processed;
    std::uint64_t kept;
};

Outcome build(const TempDir& dir, std::string_view input, const BuildSettings& settings) {
    const std::string path = dir.file("base");
    writeFile(path, input);
    testing_support::CollectedLines removed;
    buildNewBase(path, removed, settings);
    EXPECT_TRUE(baseReady);
    return {readFile(path + ".out"), removed.lines, processedCount, keptCount};
}

Outcome build(const TempDir& dir, std::string_view input, Encoding encoding = Encoding::automatic) {
    return build(dir, input, BuildSettings{.encoding = encoding});
}

// Settings that take one thread, two, or more (the keys split between threads - 2
// partitions) whatever the file's size.
constexpr std::uint64_t kAlways = 0;
constexpr std::uint64_t kNever = ~std::uint64_t{0};
BuildSettings onThreads(int threads, Encoding encoding = Encoding::automatic) {
    return {.encoding = encoding,
            .twoThreadsFrom = threads == 2 ? kAlways : kNever,
            .threads = static_cast<unsigned>(threads),
            .partitionedFrom = kAlways};
}
// The counts of threads every road is tested with: one, two, and partitions of two and four.
constexpr int kThreadCounts[] = {1, 2, 5, 8};

}  // namespace

TEST(OutputBasePath, AppendsDotOut) {
    EXPECT_EQ(outputBasePath("list.txt"), "list.txt.out");
    EXPECT_EQ(outputBasePath("base"), "base.out");
    EXPECT_EQ(outputBasePath("old.out"), "old.out.out");
    EXPECT_EQ(outputBasePath("/d i r/x y"), "/d i r/x y.out");
}

TEST(BuildNewBase, Cases) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string input;
        std::string output;
        std::vector<std::string> removed;
        std::uint64_t processed, kept;
    };
    const Case cases[] = {
        {"worked example",
         "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\r\n",
         "q1|a\r\nq2|b\r\n",
         {"Q1|c", "q2|d"},
         3,
         1},
        {"empty input", "", "\r\n", {}, 0, 0},
        {"one line without terminator", "only|line", "only|line\r\n", {}, 0, 0},
        {"the first line's key removes later lines",
         "k|1\nK|2\nk|3",
         "k|1\r\n",
         {"K|2", "k|3"},
         2,
         0},
        {"lines without a bar share the empty key",
         "first\nsecond\nk|v\nthird",
         "first\r\nk|v\r\n",
         {"second", "third"},
         3,
         1},
        {"an empty first line holds the empty key", "\nplain\nx|y", "\r\nx|y\r\n", {"plain"}, 2, 1},
        {"byte-identical later lines", "h|0\na|1\na|1\n", "h|0\r\na|1\r\n", {"a|1"}, 2, 1},
        {"the data after the bar plays no part",
         "a|1\nA|2|3\nb|1",
         "a|1\r\nb|1\r\n",
         {"A|2|3"},
         2,
         1},
        {"a space in the key counts", "abc|1\nabc |2", "abc|1\r\nabc |2\r\n", {}, 1, 1},
        {"Cyrillic keys in both cases",
         "\xCF\xF0\xE8\xE2\xE5\xF2|1\n\xEF\xD0\xC8\xC2\xC5\xD2|2",
         "\xCF\xF0\xE8\xE2\xE5\xF2|1\r\n",
         {"\xEF\xD0\xC8\xC2\xC5\xD2|2"},
         1,
         0},
        {"bar-only lines", "|\n|x\n||", "|\r\n", {"|x", "||"}, 2, 0},
        {"keys differing after a byte 0 are different",
         "h\nab\0x|1\nab\0y|2\nAB\0X|3"s,
         "h\r\nab\0x|1\r\nab\0y|2\r\n"s,
         {"AB\0X|3"s},
         3,
         2},
        {"stray CRs vanish before the key is taken", "a\r|1\na|2\n", "a|1\r\n", {"a|2"}, 1, 0},
        {"Ctrl-Z ends the base",
         "a|1\nb|2\x1A"
         "b|3\n",
         "a|1\r\nb|2\r\n",
         {},
         1,
         1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = build(dir, c.input);
        EXPECT_EQ(o.output, c.output);
        EXPECT_EQ(o.removed, c.removed);
        EXPECT_EQ(o.processed, c.processed);
        EXPECT_EQ(o.kept, c.kept);
    }
}

#if VIRUDI_TEST_ICU
TEST(BuildNewBase, ABaseThatMixesEncodingsIsReadLineByLine) {
    // Two bases run together into one file, one Windows-1251 and one UTF-8, in either order
    // and cut into runs: under auto each line is read in its own encoding, keys compared as
    // text (letter case folded in both halves, and "Шум" and "иум" of the UTF-8 half, whose
    // bytes fold alike as Windows-1251, apart); the model decides and folds from every line.
    // Then the same against the model on random bases of both, exact and loose, on every
    // number of threads.
    TempDir dir;
    const std::string cp1251Half =
        "\xD1\xF2\xE0\xF0\xFB\xE9|\xE2\xEE\xEF\xF0\xEE\xF1\n"
        "\xD1\xD2\xC0\xD0\xDB\xC9|\xE4\xF3\xE1\xEB\xFC\n";
    const std::string utf8Half = "Новый|вопрос\nНОВЫЙ|дубль\nШум|a\nиум|b\n";
    const Outcome o = build(dir, cp1251Half + utf8Half);
    EXPECT_EQ(o.output,
              "\xD1\xF2\xE0\xF0\xFB\xE9|\xE2\xEE\xEF\xF0\xEE\xF1\r\n"
              "Новый|вопрос\r\nШум|a\r\nиум|b\r\n");
    EXPECT_EQ(o.removed, (std::vector<std::string>{"\xD1\xD2\xC0\xD0\xDB\xC9|\xE4\xF3\xE1\xEB\xFC",
                                                   "НОВЫЙ|дубль"}));
    // One plain Windows-1251 line is not enough: a UTF-8 base with it is read as UTF-8, as
    // today (its line a stray of six bytes).
    EXPECT_EQ(build(dir, "\xD1\xF2\xE0\xF0\xFB\xE9|1\n" + utf8Half).removed,
              (std::vector<std::string>{"НОВЫЙ|дубль"}));

    std::mt19937 rng(20270105);
    const std::string_view words8[] = {"Ёж", "ёж", "ЕЖ", "кот", "КОТ", "Шум", "иум", "Ї", "ї"};
    const std::string_view words1251[] = {"\xA8\xE6",     "\xB8\xE6",     "\xC5\xC6",
                                          "\xEA\xEE\xF2", "\xCA\xCE\xD2", "\xD8\xF3\xEC",
                                          "\xAF",         "\xBF"};
    const std::string_view ascii[] = {"a", "A", " ", "?", "1"};
    for (int round = 0; round < 60; ++round) {
        std::string input;
        const int lines = 4 + static_cast<int>(rng() % 40);
        const int run = 1 + static_cast<int>(rng() % 6);
        const bool utf8First = rng() % 2 == 0;
        for (int i = 0; i < lines; ++i) {
            const bool utf8 = ((i / run) % 2 == 0) == utf8First;
            for (int k = static_cast<int>(rng() % 3); k >= 0; --k) {
                input += rng() % 4 == 0 ? ascii[rng() % std::size(ascii)]
                         : utf8         ? words8[rng() % std::size(words8)]
                                        : words1251[rng() % std::size(words1251)];
            }
            input += "|" + std::to_string(i) + "\n";
        }
        const bool loose = round % 3 == 2;
        const int threads =
            kThreadCounts[static_cast<std::size_t>(round) % std::size(kThreadCounts)];
        SCOPED_TRACE(testing::PrintToString(input) + (loose ? " loose" : " exact") + " on " +
                     std::to_string(threads) + " thread(s)");
        const auto expected = testing_support::modelBuild(input, Encoding::automatic, loose);
        BuildSettings settings = onThreads(threads);
        settings.loose = loose;
        const Outcome got = build(dir, input, settings);
        ASSERT_EQ(got.output, expected.output);
        ASSERT_EQ(got.removed, expected.removed);
        ASSERT_EQ(got.processed, expected.processed);
    }
}
#endif

TEST(BuildNewBase, ReplacesAnEarlierOutputAndNamesOutOut) {
    TempDir dir;
    const std::string path = dir.file("old.out");
    writeFile(path, "x|1\nX|2\n");
    writeFile(path + ".out", "leftover from before, much longer than the new base\r\n");
    testing_support::CollectedLines removed;
    buildNewBase(path, removed);
    EXPECT_EQ(readFile(dir.file("old.out.out")), "x|1\r\n");
    EXPECT_EQ(readFile(path), "x|1\nX|2\n");  // the input is untouched
    buildNewBase(path, removed);              // a second run gives the same base
    EXPECT_EQ(readFile(dir.file("old.out.out")), "x|1\r\n");
    EXPECT_EQ(removed.lines, (std::vector<std::string>{"X|2", "X|2"}));
}

TEST(BuildNewBase, AgreesWithThePlainModelOnRandomBases) {
    testing_support::onEveryCpuPath([&] {
        // Half the bases are raw byte soup; the other half are made of short keys over a small
        // alphabet, so that keys differing only in case (or in what follows a byte 0) meet often.
        // Each base is built as auto, Windows-1251 or UTF-8 in turn; the pieces hold Windows-1251
        // letters, UTF-8 letters whose folding is special, bytes of cut sequences and a
        // byte-order mark, so that auto decides both ways.
        std::mt19937 rng(20261212);
        const std::string_view soup[] = {"|",           "\r",   "\n",   std::string_view("\0", 1),
                                         "\x1A",        "a",    "A",    "b",
                                         "B",           "\xE0", "\xC0", "\xB8",
                                         "\xA8",        " ",    "\r\n", "\n",
                                         "Ё",           "ё",    "ß",    "\xD0",
                                         "\xEF\xBB\xBF"};
        const std::string_view letters[] = {
            "a", "A", "\xE0", "\xC0", "\xB8", "\xA8", "\xA3", "\xBC", " ",
            std::string_view("\0", 1), "\r", "Ё", "ё", "Ш", "и", "ß", "ss", "SS", "ſ", "ς", "Σ",
            "σ", "İ", "i\u0307", "\u212A", "k", "\xD0", "\xFF", "\xEF\xBB\xBF",
            // Canonical equivalents: letters composed and decomposed, marks of several classes
            // to be reordered, Hangul syllables and their jamo, a mark that folds to a letter.
            "\u00E9", "e\u0301", "\u0301", "\u0323", "\u0302", "й", "и\u0306", "\u1EC7", "\uD55C",
            "\u1112\u1161", "\u11AB", "\u0345", "\u03B1",
            // What loose keys make one space: punctuation, spaces, symbols; and digits.
            "?", "  ", "\u00AB", "\u00BB", "\"", "+", "-", ".", "\u2014", "2", "\u0661"};
        const Encoding encodings[] = {Encoding::automatic, Encoding::cp1251, Encoding::utf8};
        const std::string_view ends[] = {"\n", "\r\n", "\r\n", "\r"};
        auto pick = [&rng](const auto& from) { return from[rng() % std::size(from)]; };
        TempDir dir;
        for (int round = 0; round < 3000; ++round) {
            std::string input;
            if (round % 2 == 0) {
                const int n = static_cast<int>(rng() % 60);
                for (int i = 0; i < n; ++i) {
                    const std::string_view piece = pick(soup);
                    if (piece == "\x1A" && rng() % 6 != 0) {
                        continue;  // keep most bases long enough to matter
                    }
                    input += piece;
                }
            } else {
                const int lines = static_cast<int>(rng() % 12);
                for (int i = 0; i < lines; ++i) {
                    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) {
                        input += pick(letters);
                    }
                    if (rng() % 5 != 0) {
                        input += '|';
                        for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
                            input += rng() % 3 == 0 ? std::string_view("|") : pick(letters);
                        }
                    }
                    if (i + 1 < lines || rng() % 2 == 0) {
                        input += pick(ends);
                    }
                }
                if (rng() % 20 == 0) {
                    input.insert(rng() % (input.size() + 1), 1, '\x1A');
                }
            }
            // Without ICU (the Windows build) the model knows Windows-1251 only.
            const Encoding encoding =
                VIRUDI_TEST_ICU ? encodings[(round / 2) % 3] : Encoding::cp1251;
            SCOPED_TRACE(testing::PrintToString(input) + " as " + encodingName(encoding));
            // What `auto` looks at for wide text: the file's first bytes, Ctrl-Z or not.
            const std::string_view text = std::string_view(input).substr(0, kWideMarkBytes);
            if (encoding == Encoding::automatic && wideTextMark(text) != WideText::none) {
                // Refused as UTF-16 (the table of cases of its own is in encodingTest).
                EXPECT_THROW(build(dir, input, encoding), EInOutError);
                continue;
            }
            // Every third round of each encoding with loose keys (their model needs ICU).
            const bool loose = VIRUDI_TEST_ICU && round % 3 == 2;
            SCOPED_TRACE(loose ? "loose" : "exact");
            const auto expected = testing_support::modelBuild(input, encoding, loose);
            const Outcome got =
                build(dir, input, BuildSettings{.encoding = encoding, .loose = loose});
            ASSERT_EQ(got.output, expected.output);
            ASSERT_EQ(got.removed, expected.removed);
            ASSERT_EQ(got.processed, expected.processed);
            ASSERT_EQ(got.kept, expected.kept);
        }
    });
}

#if VIRUDI_TEST_ICU
TEST(BuildNewBase, ABaseTypedInNfcNfdOrBothHasOneKeyForEachQuestion) {
    // The questions of a quiz base in NFC (as Windows and most editors write them), then the
    // same questions in NFD (as macOS file names and some web forms give them), then mixed:
    // each letter of a question in either form. Only the first copy of each question stays,
    // and the bytes of every line are its own.
    const std::string_view questions[] = {"Кто написал «Войну и мир»?",
                                          "Ёлка или ель?",
                                          "Йод — это металл?",
                                          "Où est la gare?",
                                          "Ça va, Éloïse?",
                                          "Tiếng Việt có dấu",
                                          "한국어 문장",
                                          "Ελληνικά: ᾅδης",
                                          "Ångström и Å",
                                          "Straße, déjà vu, naïve café",
                                          "Zoë and Chloë",
                                          "Kraków, Łódź, Gdańsk"};
    std::string input;
    std::string kept;
    std::vector<std::string> removed;
    int n = 0;
    for (const int form : {0, 1, 2}) {
        for (const std::string_view q : questions) {
            std::string question;
            if (form == 0) {
                question = q;
            } else if (form == 1) {
                question = testing_support::icuNfd(q);
            } else {  // every other character decomposed
                std::size_t i = 0;
                bool decompose = false;
                while (i < q.size()) {
                    std::size_t length = 1;
                    while (i + length < q.size() &&
                           (static_cast<unsigned char>(q[i + length]) & 0xC0) == 0x80) {
                        ++length;
                    }
                    const std::string_view c = q.substr(i, length);
                    question += decompose ? testing_support::icuNfd(c) : std::string(c);
                    decompose = !decompose;
                    i += length;
                }
            }
            const std::string line = question + "|" + std::to_string(++n);
            input += line + "\r\n";
            if (form == 0) {
                kept += line + "\r\n";
            } else {
                removed.push_back(line);
            }
        }
    }
    for (const Encoding encoding : {Encoding::automatic, Encoding::utf8}) {
        TempDir dir;
        const Outcome got = build(dir, input, encoding);
        EXPECT_EQ(got.output, kept);
        EXPECT_EQ(got.removed, removed);
    }
    // A mark right after the '|' is part of the answer, not of the key: "e|" + U+0301 has the
    // key "e|", which "é|" is not.
    TempDir dir;
    const Outcome marked = build(dir, "e|\u0301a\r\n\u00E9|b\r\nE|\u0301c\r\ne\u0301|d\r\n");
    EXPECT_EQ(marked.output, "e|\u0301a\r\n\u00E9|b\r\n");
    EXPECT_EQ(marked.removed, (std::vector<std::string>{"E|\u0301c", "e\u0301|d"}));
}
#endif

TEST(BuildNewBase, AFailedBuildLeavesEveryOutputAsItShould) {
    // Each build fails with a file error that names the right file; the run state is reset,
    // no line is handed out, and an earlier output is kept (or none is created) unless it is
    // the output that failed.
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, "a|1\na|2\n");
    makeDirectory(base + ".out");
    const std::string linked = dir.file("linked");
    writeFile(linked, "a|1\nA|2\n");
    testing_support::fs::create_hard_link(testing_support::utf8Path(linked),
                                          testing_support::utf8Path(linked + ".out"));
    writeFile(dir.file("absent.out"), "last good output\r\n");
    makeDirectory(dir.file("d"));
    const std::string kNoFile = "(none)";
    struct Case {
        const char* what;
        std::string input;
        Encoding encoding;
        int code;
        std::string failedPath;
        std::string outputAfter;  // BASE.out's bytes after the build, or kNoFile
    };
    const Case cases[] = {
        {"a directory named like the output", base, Encoding::automatic, EISDIR, base + ".out", ""},
        {"a missing file beside an earlier output", dir.file("absent"), Encoding::automatic, ENOENT,
         dir.file("absent"), "last good output\r\n"},
        {"a missing file, no output yet", dir.file("none"), Encoding::automatic, ENOENT,
         dir.file("none"), kNoFile},
        {"a missing directory", dir.file("gone/base"), Encoding::automatic, ENOENT,
         dir.file("gone/base"), kNoFile},
        {"a directory as the base", dir.file("d"), Encoding::automatic, EISDIR, dir.file("d"),
         kNoFile},
        {"a directory as the base, told UTF-8", dir.file("d"), Encoding::utf8, EISDIR,
         dir.file("d"), kNoFile},
        {"an output that is the input under another name", linked, Encoding::automatic, EINVAL,
         linked + ".out", "a|1\nA|2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        processedCount = 5;
        keptCount = 4;
        baseReady = true;
        testing_support::CollectedLines removed;
        std::optional<EInOutError> error;
        try {
            buildNewBase(c.input, removed, {.encoding = c.encoding});
        } catch (const EInOutError& e) {
            error = e;
        }
        ASSERT_TRUE(error) << "no error";
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->path(), c.failedPath);
        EXPECT_FALSE(baseReady);
        EXPECT_EQ(processedCount, 0u);
        EXPECT_EQ(keptCount, 0u);
        EXPECT_TRUE(removed.lines.empty());
        if (c.outputAfter == kNoFile) {
            EXPECT_FALSE(exists(c.input + ".out")) << "nothing is created";
        } else if (!c.outputAfter.empty()) {
            EXPECT_EQ(readFile(c.input + ".out"), c.outputAfter);
        }
    }
    EXPECT_EQ(readFile(linked), "a|1\nA|2\n");  // the input is untouched
}

TEST(BuildNewBase, RemovedLinesGoToTheEndOfTheCallersList) {
    TempDir dir;
    writeFile(dir.file("b"), "k|1\nk|2\n");
    testing_support::CollectedLines removed;
    removed.lines = {"already there"};
    buildNewBase(dir.file("b"), removed);
    EXPECT_EQ(removed.lines, (std::vector<std::string>{"already there", "k|2"}));
}

TEST(FindKey, LooksUpAKeyInABaseFile) {
    using namespace std::string_literals;
    TempDir dir;
    const std::string path = dir.file("b.out");
    writeFile(path, "Alpha|1\r\nno bar\r\n\xC0\xC1|2\r\nab\0x|3\r\n"s);
    struct Case {
        std::string key;
        bool found;
    };
    const Case cases[] = {
        {"alpha|", true},   {"ALPHA|", true},    {"alph|", false},
        {"", true},         {"\xE0\xE1|", true}, {"ab\0X|"s, true},
        {"ab\0y|"s, false}, {"ab|", false},      {"no bar|", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findKey(path, c.key), c.found) << testing::PrintToString(c.key);
    }
    writeFile(path, "");
    EXPECT_FALSE(findKey(path, ""));
    EXPECT_THROW(findKey(dir.file("missing"), "a|"), EInOutError);

    // In a UTF-8 base, Cyrillic folds as Unicode says, and a byte-order mark is not part of
    // the first key; told Windows-1251, the same bytes compare as that code page's.
    writeFile(path, "\xEF\xBB\xBFПривет|1\r\nШар|2\r\nStraße|3\r\n");
    const std::tuple<std::string, Encoding, bool> utf8Cases[] = {
        {"ПРИВЕТ|", Encoding::automatic, true},  {"привет|", Encoding::utf8, true},
        {"иар|", Encoding::automatic, false},    {"иар|", Encoding::cp1251, true},
        {"STRASSE|", Encoding::automatic, true}, {"привет|", Encoding::cp1251, false},
    };
    for (const auto& [key, encoding, found] : utf8Cases) {
        EXPECT_EQ(findKey(path, key, encoding), found) << key << " as " << encodingName(encoding);
    }
}

TEST(StatusText, PlainDecimalCounts) {
    publishCounts({12, 9});
    EXPECT_EQ(statusText(), "12 strings are processed, 3 string(s) is(are) deleted.");
    publishCounts({4000000000u, 0});
    EXPECT_EQ(statusText(),
              "4000000000 strings are processed, 4000000000 string(s) is(are) deleted.");
    // Past 2^32 lines the counts go on, in 64 bits.
    publishCounts({std::uint64_t{1} << 33, 1});
    EXPECT_EQ(statusText(),
              "8589934592 strings are processed, 8589934591 string(s) is(are) deleted.");
}

TEST(StatusText, NeverATornPairWhileABuildRuns) {
    // Read as fast as it can while a build publishes: the deleted count is never more than
    // the processed one (a kept count newer than the processed count would wrap it around).
    TempDir dir;
    std::string base;
    for (int i = 0; i < 1500000; ++i) {
        base += "k" + std::to_string(i % 2 == 0 ? i : i - 1) + "|x\n";
    }
    writeFile(dir.file("b"), base);
    std::atomic<bool> done = false;
    std::thread build([&] {
        testing_support::CollectedLines removed;
        buildNewBase(dir.file("b"), removed);
        done = true;
    });
    std::size_t reads = 0;
    while (!done) {
        const std::string text = statusText();
        const unsigned long long processed = std::stoull(text);
        const unsigned long long deleted = std::stoull(text.substr(text.find(", ") + 2));
        ASSERT_LE(deleted, processed) << text;
        ++reads;
    }
    build.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(statusText(), "1499999 strings are processed, 750000 string(s) is(are) deleted.");
}

TEST(BuildNewBase, MoreThreadsGiveWhatOneGives) {
    // A second thread, or partitions on threads of their own, are taken for large files only;
    // here they are taken for every file. On bases that fill many batches, have long lines and
    // turn to UTF-8 late, they must give what one thread gives; on small random bases, what
    // the model gives.
    std::mt19937 rng(11);
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        many += (i % 3 == 0 ? "KEY " : "key ") + std::to_string(rng() % 9000) + "|" +
                std::string(rng() % 40, 'x') + (i % 7 == 0 ? "\r\n" : "\n");
    }
    const std::string large[] = {
        many,
        many + std::string(300000, 'L') + "|long\n" + many + "Ё|1\nё|2",
        "first\n" + std::string(1 << 20, 'q') + "|\n" + many + "\x1A tail",
    };
    TempDir dir;
    for (const std::string& input : large) {
        for (const Encoding encoding : {Encoding::automatic, Encoding::utf8}) {
            const Outcome one = build(dir, input, onThreads(1, encoding));
            // UTF-8 keys with the second thread looking up a share of them, and none; then
            // the keys in one partition and in six.
            for (int threads : {2, 2, 5, 8}) {
                SCOPED_TRACE(threads);
                BuildSettings settings = onThreads(threads, encoding);
                settings.utf8SharedFrom =
                    threads == 2 && encoding == Encoding::utf8 ? kNever : kAlways;
                const Outcome more = build(dir, input, settings);
                ASSERT_EQ(more.output, one.output);
                ASSERT_EQ(more.removed, one.removed);
                ASSERT_EQ(more.processed, one.processed);
                ASSERT_EQ(more.kept, one.kept);
            }
        }
    }
    const char pieces[] = {'a', 'A', '|', '\n', '\r', '\xC0', '\xE0', '\xD0', '\x81'};
    for (int round = 0; round < 300; ++round) {
        std::string input;
        for (int i = static_cast<int>(rng() % 300); i > 0; --i) {
            input += pieces[rng() % sizeof pieces];
        }
        const Encoding encoding = VIRUDI_TEST_ICU ? Encoding::automatic : Encoding::cp1251;
        BuildSettings settings = onThreads(kThreadCounts[1 + round % 3], encoding);
        settings.utf8SharedFrom = round % 2 == 0 ? kAlways : kNever;
        const auto expected = testing_support::modelBuild(input, encoding);
        const Outcome got = build(dir, input, settings);
        ASSERT_EQ(got.output, expected.output) << testing::PrintToString(input);
        ASSERT_EQ(got.removed, expected.removed);
        ASSERT_EQ(got.processed, expected.processed);
        ASSERT_EQ(got.kept, expected.kept);
    }
}

namespace {

// Builds `base`, which a request to stop (SIGINT) ends: at a line boundary, the output
// holding the lines kept by then, whole.
void expectStopped(const std::string& base, RemovedLines& removed, const BuildSettings& settings) {
    try {
        buildNewBase(base, removed, settings);
        ADD_FAILURE() << "not stopped";
    } catch (const Interrupted& e) {
        EXPECT_EQ(e.signal(), SIGINT);
        EXPECT_EQ(e.outputLines, keptCount + 1u);
    }
}

// A base of `lines` lines whose keys come back every `keys` lines, with what a run in memory
// removes from it and writes, for runs past a budget that a stop ends.
struct BaseToStop {
    BaseToStop(int lines, int keys) : path(dir.file("b")) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            text += "k" + std::to_string(i * 7 % keys) + "|" + std::to_string(i) + "\n";
        }
        writeFile(path, text);
        buildNewBase(path, all);
        complete = readFile(path + ".out");
    }
    // After a stopped build that removed `removed`: those are the run in memory's first, the
    // output holds whole lines that begin the run in memory's, and the counts agree with both.
    void expectAPrefix(const std::vector<std::string>& removed) const {
        EXPECT_FALSE(baseReady);
        EXPECT_TRUE(std::equal(removed.begin(), removed.end(), all.lines.begin()));
        EXPECT_EQ(processedCount, keptCount + removed.size());
        const std::string out = readFile(path + ".out");
        EXPECT_EQ(out, complete.substr(0, out.size()));
        EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')),
                  keptCount + 1u);
    }
    TempDir dir;
    std::string path;
    testing_support::CollectedLines all;
    std::string complete;
};

}  // namespace

TEST(BuildNewBase, AStopRequestEndsAtALineBoundaryOnOneThreadOrTwo) {
    // The request comes with the first removed line, from the process's handlers or from a
    // request of the build's own (the window's Cancel): the lines read by then are handled,
    // nothing after them, and the output holds whole lines that agree with the counts.
    struct StopAtFirst final : RemovedLines {
        explicit StopAtFirst(StopRequest& request) : stop(request) {}
        StopRequest& stop;
        std::vector<std::string> lines;
        void append(std::string_view line) override {
            lines.emplace_back(line);
            stop.request(SIGINT);
        }
        void dropLast(std::uint64_t n) override { lines.resize(lines.size() - n); }
    };
    TempDir dir;
    const std::string base = dir.file("b");
    std::string text = "first|0\nk1|\nK1|\n";
    std::string complete = "first|0\r\nk1|\r\n";  // every key but K1 is new
    for (int i = 2; i < 100000; ++i) {
        text += "k" + std::to_string(i) + "|\n";
        complete += "k" + std::to_string(i) + "|\r\n";
    }
    writeFile(base, text);
    for (const bool own : {false, true}) {
        for (const int threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << threads << " thread(s), own request " << own);
            StopRequest ownStop;
            StopRequest& stop = own ? ownStop : processStop();
            BuildSettings settings = onThreads(threads);
            settings.stop = &stop;
            StopAtFirst removed(stop);
            expectStopped(base, removed, settings);
            EXPECT_EQ(processStop().requested(), own ? 0 : SIGINT);
            processStop().clear();
            EXPECT_FALSE(baseReady);
            EXPECT_EQ(removed.lines, std::vector<std::string>{"K1|"});
            EXPECT_EQ(processedCount, keptCount + 1u);
            EXPECT_LT(processedCount, 99999u) << "it went on to the end";
            const std::string out = readFile(base + ".out");
            EXPECT_EQ(out, complete.substr(0, out.size()));
            EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')),
                      keptCount + 1u);
        }
    }
}

namespace {

// Refuses the index's memory from the n-th block that one thread asks for: the caller's or
// the one reading ahead.
class RefusingBlocks final : public LargeBlocks {
  public:
    RefusingBlocks(bool onCaller, int from) : onCaller_(onCaller), from_(from) {}
    void* allocate(std::size_t bytes) override {
        if ((std::this_thread::get_id() == caller_) == onCaller_ && ++asked_ >= from_) {
            throw std::bad_alloc();
        }
        return LargeBlocks::allocate(bytes);
    }
    int asked() const noexcept { return asked_; }

  private:
    const std::thread::id caller_ = std::this_thread::get_id();
    const bool onCaller_;
    const int from_;
    std::atomic<int> asked_ = 0;
};

}  // namespace

TEST(BuildNewBase, OutOfMemoryInEitherIndexEndsAtALineBoundary) {
    // Whichever thread's index runs out, the lines before the one it failed on are handled,
    // none after it, and the output, the removed lines and the counts agree with each other
    // and with a complete build. The blocks refused are among the first few: on each thread,
    // one that comes after some batches have been handed out.
    TempDir dir;
    const std::string base = dir.file("b");
    std::string text = "first|0\n";
    for (int i = 0; i < 100000; ++i) {
        text += (i % 4 == 3 ? "K" + std::to_string(i / 2) : "k" + std::to_string(i)) + "|" +
                std::to_string(i) + "\n";
    }
    writeFile(base, text);
    testing_support::CollectedLines all;
    buildNewBase(base, all);
    const std::string complete = readFile(base + ".out");
    const std::uint64_t allProcessed = processedCount;
    ASSERT_GT(all.lines.size(), 10000u);

    struct Case {
        int threads;
        bool onCaller;
        int from;
    };
    // With partitions, the tables take their blocks on the threads that look them up: the
    // first key of each of four takes one.
    const Case cases[] = {{1, true, 4},  {2, true, 5},  {2, false, 2}, {2, false, 3},
                          {5, false, 4}, {8, false, 8}, {8, false, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " thread(s), caller's thread " << c.onCaller
                                        << ", block " << c.from);
        RefusingBlocks blocks(c.onCaller, c.from);
        BuildSettings settings = onThreads(c.threads);
        settings.blocks = &blocks;
        testing_support::CollectedLines removed;
        EXPECT_THROW(buildNewBase(base, removed, settings), std::bad_alloc);
        EXPECT_GE(blocks.asked(), c.from) << "no block refused";
        EXPECT_FALSE(baseReady);
        EXPECT_LT(processedCount, allProcessed);
        // With partitions, a worker may fall behind the others so far that the block refused
        // is its first, before any line is handed out: the outputs must agree all the same.
        if (c.threads < 3) {
            EXPECT_GT(processedCount, 0u) << "it failed before the first line";
        }
        const std::string out = readFile(base + ".out");
        EXPECT_EQ(out, complete.substr(0, out.size()));
        EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')),
                  keptCount + 1u);
        EXPECT_EQ(processedCount, keptCount + removed.lines.size());
        ASSERT_LE(removed.lines.size(), all.lines.size());
        EXPECT_TRUE(std::equal(removed.lines.begin(), removed.lines.end(), all.lines.begin()));
    }
}

TEST(BuildNewBases, EveryLineIsReadBackFromTheStartsNoted) {
    // Lines of every length and terminator, past several noted starts, on one thread and two:
    // each line read back from the nearest start noted before it is the line itself, and
    // each removed line is told with its place and its kept twin's.
    TempDir dir;
    std::string text;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 5000; ++i) {
        lines.push_back("k" + std::to_string(i % 1700) + "|" + std::string(i % 13, 'x'));
        text += lines.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    const std::string base = dir.file("b");
    writeFile(base, text);
    struct Told final : RemovalPlaces {
        std::vector<std::array<std::uint64_t, 4>> rows;
        void removed(std::size_t b, std::uint64_t line, std::size_t keptBase,
                     std::uint64_t keptLine, std::uint64_t /*tag*/) override {
            rows.push_back({b, line, keptBase, keptLine});
        }
    };
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        LineReader in(base);
        readBaseAs(in, Encoding::automatic);
        OutFile out(dir.file("out"));
        testing_support::CollectedLines removed;
        Told told;
        std::vector<RunBase> bases(1);
        bases[0].input = &in;
        bases[0].output = &out;
        buildNewBases(bases, removed, onThreads(threads), {.places = &told, .lineStarts = true});
        const std::vector<std::uint64_t>& starts = bases[0].lineStarts;
        ASSERT_EQ(starts.size(), (lines.size() - 1) / kLineStartsEvery + 1);
        for (const std::uint64_t line : {1u, 2u, 1024u, 1025u, 1026u, 2049u, 4097u, 5000u}) {
            const std::size_t k = (line - 1) / kLineStartsEvery;
            EXPECT_EQ(lineOfBase(base, starts[k], 1 + k * kLineStartsEvery, line), lines[line - 1])
                << line;
        }
        EXPECT_EQ(lineOfBase(base, starts.back(), 1 + (starts.size() - 1) * kLineStartsEvery, 5001),
                  "");
        ASSERT_EQ(told.rows.size(), 5000u - 1700u);
        for (const auto& [b, line, keptBase, keptLine] : told.rows) {
            ASSERT_EQ(b, 0u);
            ASSERT_EQ(keptBase, 0u);
            ASSERT_EQ(keptLine, (line - 1) % 1700 + 1) << line;
        }
    }
}

TEST(RunInputs, AParkedBaseIsOpenedAgainOnlyWhenItIsStillTheSameFile) {
    // Parked bases are checked and read ahead up front, hold no file while they wait, and
    // on their turn must still be the file they were.
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    writeFile(a, "x|1\n");
    writeFile(b, "\xD0\x96|1\n");  // UTF-8
    RunInputs inputs({a, b}, Encoding::automatic, true);
    EXPECT_EQ(inputs.reader(0), nullptr);
    EXPECT_EQ(inputs.fileSize(1), 5u);
    const auto ahead = inputs.encodingsAhead();
    EXPECT_EQ(ahead[1].encoding, Encoding::utf8);
    EXPECT_TRUE(ahead[1].known);
    std::string_view line;
    ASSERT_TRUE(inputs.open(0).next(line));
    EXPECT_EQ(line, "x|1");
    writeFile(dir.file("other"), "y|1\n");
    std::filesystem::rename(dir.file("other"), b);
    try {
        inputs.open(1);
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open '" + b + "': it was replaced by another file during the run");
    }
}

TEST(BuildNewBases, PastTheMemoryBudgetTheSpillGivesWhatMemoryGives) {
    // Runs of one to three bases (a known base among them, outputs merged or each its own,
    // places told or not, one thread or two, bases of Windows-1251, UTF-8 and ASCII text read
    // as auto or as told, loose keys or not, Windows-1251 keys compared as text or not, bytes
    // not valid UTF-8, a byte-order mark, a Ctrl-Z) built in memory, then with budgets that
    // the key tables pass at the first batch, early or late: every output, every line's
    // place, count, encoding, stray bytes and noted start is the same.
    std::mt19937 rng(20261215);
    // ASCII, then the letters of each encoding.
    const std::string_view ascii[] = {"a", "A", "b", " ", "?", "1", "ss"};
    const std::string_view cp1251[] = {"\xE0", "\xC0", "\xB8", "\xA8"};
    const std::string_view utf8[] = {"ё", "Ё", "ß", "e\u0301", "\u00E9", "й", "И"};
    struct Told final : RemovalPlaces {
        std::vector<std::array<std::uint64_t, 4>> rows;
        std::vector<std::pair<std::size_t, Encoding>> ended;
        void removed(std::size_t b, std::uint64_t line, std::size_t keptBase,
                     std::uint64_t keptLine, std::uint64_t /*tag*/) override {
            rows.push_back({b, line, keptBase, keptLine});
        }
        void baseEnded(std::size_t b, const LinesRead& read) override {
            ended.emplace_back(b, read.encoding);
        }
    };
    struct Result {
        std::vector<std::string> outputs;
        std::vector<std::string> removed;
        std::vector<std::array<std::uint64_t, 4>> rows;
        std::vector<std::pair<std::size_t, Encoding>> ended;
        std::vector<std::uint64_t> lines, strays;
        std::vector<std::optional<std::uint64_t>> ctrlZ;
        std::vector<Encoding> encodings;
        std::vector<std::vector<std::uint64_t>> starts;
        std::vector<std::array<std::uint64_t, 3>> mixed;  // read line by line, and its lines
        std::uint64_t processed = 0, kept = 0;
        bool operator==(const Result&) const = default;
    };
    TempDir dir;
    std::uint64_t strays = 0;
    std::uint64_t mixedRead = 0;  // bases read line by line
    for (int round = 0; round < 24; ++round) {
        const std::size_t count = 1 + rng() % 3;
        const bool known = count > 1 && rng() % 2 == 0;  // the first base is a known one
        const bool merged = count > 1 && rng() % 2 == 0;
        const bool withPlaces = rng() % 2 == 0;
        const int threads = kThreadCounts[rng() % std::size(kThreadCounts)];
        const bool loose = rng() % 4 == 0;
        const bool asText = rng() % 2 == 0;
        const char separator = rng() % 4 == 0 ? '\t' : '|';
        const Encoding givenEncoding = std::array{Encoding::automatic, Encoding::automatic,
                                                  Encoding::utf8, Encoding::cp1251}[rng() % 4];
        std::vector<std::string> paths;
        std::vector<std::string> texts;
        std::vector<bool> piped;  // read from a pipe, which cannot be read twice
        for (std::size_t b = 0; b < count; ++b) {
            piped.push_back(rng() % 4 == 0);
            const bool utf8Base = rng() % 2 == 0;
            // A base of both encodings, in runs of a hundred lines each.
            const bool mixedBase = rng() % 4 == 0;
            const std::size_t lines = 500 + rng() % 30000;
            const std::size_t ctrlZ = rng() % 5 == 0 ? rng() % lines : lines;
            std::string text = utf8Base && rng() % 3 == 0 ? "\xEF\xBB\xBF" : "";
            for (std::size_t i = 0; i < lines; ++i) {
                if (i == ctrlZ) {
                    text += "\x1A";  // the text ends here; what follows is never read
                }
                const bool utf8Line = mixedBase ? (i / 100) % 2 == 0 : utf8Base;
                // A stray byte of UTF-8 now and then, in the first line of a base too.
                if (utf8Base && !mixedBase && rng() % (i == 0 ? 2 : 40) == 0) {
                    text += "\xFF";
                }
                text += std::to_string(rng() % (lines / 2 + 1));
                for (int k = static_cast<int>(rng() % 3); k >= 0; --k) {
                    if (rng() % 2 == 0) {
                        text += ascii[rng() % std::size(ascii)];
                    } else if (utf8Line) {
                        text += utf8[rng() % std::size(utf8)];
                    } else {
                        text += cp1251[rng() % std::size(cp1251)];
                    }
                }
                text += separator + std::to_string(i) + (i % 4 == 0 ? "\r\n" : "\n");
            }
            paths.push_back(dir.file("base" + std::to_string(b)));
            writeFile(paths.back(), text);
            texts.push_back(text);
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << count << " bases, known " << known
                     << ", merged " << merged << ", places " << withPlaces << ", threads "
                     << threads << ", loose " << loose << ", as text " << asText << ", separator "
                     << testing::PrintToString(separator) << ", encoding "
                     << encodingName(givenEncoding) << ", piped " << testing::PrintToString(piped));
        const auto run = [&](std::uint64_t budget) {
            std::vector<std::unique_ptr<testing_support::TestPipe>> pipes;
            std::vector<std::thread> writers;
            std::vector<std::unique_ptr<LineReader>> readers;
            std::vector<std::unique_ptr<OutFile>> outs;
            std::vector<RunBase> bases(count);
            for (std::size_t b = 0; b < count; ++b) {
                if (piped[b]) {
                    pipes.push_back(std::make_unique<testing_support::TestPipe>());
                    testing_support::TestPipe* pipe = pipes.back().get();
                    writers.emplace_back([pipe, &text = texts[b]] {
                        pipe->write(text);
                        pipe->closeWriting();
                    });
                    readers.push_back(std::make_unique<LineReader>(pipe->reader()));
                } else {
                    readers.push_back(std::make_unique<LineReader>(paths[b]));
                }
                readBaseAs(*readers.back(), givenEncoding);
                bases[b].input = readers.back().get();
                if (known && b == 0) {
                    continue;
                }
                if (!merged || outs.empty()) {
                    outs.push_back(std::make_unique<OutFile>(dir.file("out" + std::to_string(b))));
                }
                bases[b].output = outs.back().get();
            }
            testing_support::CollectedLines removed;
            Told told;
            BuildSettings settings = onThreads(threads);
            settings.memoryBudget = budget;
            settings.encoding = givenEncoding;
            settings.loose = loose;
            settings.separator = separator;
            try {
                buildNewBases(bases, removed, settings,
                              {.cp1251AsText = asText,
                               .places = withPlaces ? &told : nullptr,
                               .lineStarts = true});
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the run failed: " << e.what();
                for (const auto& pipe : pipes) {  // drained, so that the writers end
                    virudi::File from = pipe->reader();
                    char bytes[1 << 16];
                    while (from.read(bytes, sizeof bytes) > 0) {
                    }
                }
            }
            for (std::thread& writer : writers) {
                writer.join();
            }
            Result r;
            outs.clear();  // closed
            for (std::size_t b = 0; b < count; ++b) {
                if (exists(dir.file("out" + std::to_string(b)))) {
                    r.outputs.push_back(readFile(dir.file("out" + std::to_string(b))));
                    std::filesystem::remove(dir.file("out" + std::to_string(b)));
                }
                r.lines.push_back(bases[b].lines);
                r.strays.push_back(bases[b].strayBytes);
                r.ctrlZ.push_back(bases[b].ctrlZAt);
                r.encodings.push_back(bases[b].encoding);
                r.mixed.push_back(
                    {bases[b].mixed, bases[b].mixedLines.cp1251, bases[b].mixedLines.utf8});
                mixedRead += bases[b].mixed ? 1 : 0;
                // (A pipe's line starts are not kept past a spill: it cannot be read back.)
                r.starts.push_back(piped[b] ? std::vector<std::uint64_t>{} : bases[b].lineStarts);
            }
            r.removed = removed.lines;
            r.rows = told.rows;
            r.ended = told.ended;
            r.processed = processedCount;
            r.kept = keptCount;
            return r;
        };
        const Result inMemory = run(0);
        for (const std::uint64_t s : inMemory.strays) {
            strays += s;
        }
        for (const std::uint64_t budget : {1u, 80u << 10, 300u << 10, 2u << 20}) {
            SCOPED_TRACE(budget);
            const Result spilled = run(budget);
            ASSERT_EQ(spilled.outputs, inMemory.outputs);
            ASSERT_EQ(spilled.removed, inMemory.removed);
            ASSERT_EQ(spilled.rows, inMemory.rows);
            ASSERT_EQ(spilled.strays, inMemory.strays);
            ASSERT_TRUE(spilled == inMemory);
        }
    }
    EXPECT_GT(strays, 0u) << "no round made a stray byte";
    EXPECT_GT(mixedRead, 0u) << "no round read a base line by line";
}

TEST(BuildNewBases, AStopInEachPhasePastTheBudgetEndsAtALineBoundary) {
    // A stop requested as soon as the run is seen to send its keys to disk, to look its
    // partitions up, or to write the lines after the switch (or in any phase after that one,
    // if it went by unseen): the output holds whole lines, those a run in memory writes
    // first, and the counts agree with them.
    using Phase = BuildProgress::Phase;
    const BaseToStop base(400000, 150000);
    for (const int threads : kThreadCounts) {
        for (const Phase phase : {Phase::keysToDisk, Phase::partitions, Phase::writing}) {
            SCOPED_TRACE(testing::Message()
                         << threads << " thread(s), stopped in phase " << static_cast<int>(phase));
            StopRequest stop;
            BuildProgress progress;
            BuildSettings settings = onThreads(threads);
            settings.stop = &stop;
            settings.progress = &progress;
            settings.memoryBudget = 64 << 10;
            std::atomic<bool> done = false;
            std::atomic<Phase> seen = Phase::reading;
            std::thread watcher([&] {
                while (!done && progress.phase.load() < phase) {
                    std::this_thread::yield();
                }
                seen = progress.phase.load();
                stop.request(SIGINT);
            });
            testing_support::CollectedLines removed;
            expectStopped(base.path, removed, settings);
            done = true;
            watcher.join();
            EXPECT_EQ(seen.load(), phase);  // (the phase it was meant for, as a rule)
            base.expectAPrefix(removed.lines);
        }
    }
}

TEST(BuildNewBases, KeepingTheLastLineOfEachKey) {
    // Each key's last line kept at its place, every other line removed for it, in input
    // order: on one thread and on two (each with its own table), from a file and a pipe
    // (read again from its copy), as a plain model of the lines says.
    struct Told final : RemovalPlaces {
        std::vector<std::array<std::uint64_t, 4>> rows;
        void removed(std::size_t b, std::uint64_t line, std::size_t keptBase,
                     std::uint64_t keptLine, std::uint64_t /*tag*/) override {
            rows.push_back({b, line, keptBase, keptLine});
        }
    };
    std::mt19937 rng(56);
    TempDir dir;
    for (int round = 0; round < 8; ++round) {
        const int threads = kThreadCounts[round % 4];
        const bool piped = round / 4 == 1;
        SCOPED_TRACE(testing::Message() << threads << " thread(s), piped " << piped);
        std::vector<std::string> lines;
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            lines.push_back((rng() % 2 == 0 ? "K" : "k") + std::to_string(rng() % 5000) + "|" +
                            std::to_string(i));
            text += lines.back() + "\n";
        }
        // The model: the last line of each key, and the line each other one went for.
        std::map<std::string, std::uint64_t> last;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string key = lines[i].substr(0, lines[i].find('|') + 1);
            key[0] = 'k';
            last[key] = i + 1;
        }
        std::string expected;
        std::vector<std::string> expectedRemoved;
        std::vector<std::array<std::uint64_t, 4>> expectedRows;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string key = lines[i].substr(0, lines[i].find('|') + 1);
            key[0] = 'k';
            if (last[key] == i + 1) {
                expected += lines[i] + "\r\n";
            } else {
                expectedRemoved.push_back(lines[i]);
                expectedRows.push_back({0, i + 1, 0, last[key]});
            }
        }
        writeFile(dir.file("b"), text);
        std::optional<testing_support::TestPipe> pipe;
        std::thread writer;
        std::optional<LineReader> in;
        if (piped) {
            pipe.emplace();
            writer = std::thread([&] {
                pipe->write(text);
                pipe->closeWriting();
            });
            in.emplace(pipe->reader());
        } else {
            in.emplace(dir.file("b"));
        }
        readBaseAs(*in, Encoding::automatic);
        OutFile out(dir.file("b.out"));
        std::vector<RunBase> bases(1);
        bases[0].input = &*in;
        bases[0].output = &out;
        testing_support::CollectedLines removed;
        Told told;
        BuildSettings settings = onThreads(threads);
        settings.keepLast = true;
        buildNewBases(bases, removed, settings, {.places = &told});
        if (writer.joinable()) {
            writer.join();
        }
        EXPECT_EQ(readFile(dir.file("b.out")), expected);
        EXPECT_EQ(removed.lines, expectedRemoved);
        EXPECT_EQ(told.rows, expectedRows);
        EXPECT_EQ(bases[0].lines, lines.size());
        EXPECT_EQ(processedCount, lines.size());
        EXPECT_EQ(keptCount, last.size());
    }
}

TEST(RunWords, ACountHasItsThousandsApart) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {6145, "6,145"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(countText(count), text);
    }
}

TEST(RunWords, SizesAsPeopleWriteThem) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"512M", std::uint64_t{512} << 20},
        {"1.5G", std::uint64_t{3} << 29},
        {"1,5G", std::uint64_t{3} << 29},  // where the locale writes a decimal comma
        {"2GiB", std::uint64_t{2} << 30},
        {"64kb", std::uint64_t{64} << 10},
        {"1,5,0G", std::nullopt},
        {"1.5,0G", std::nullopt},
        {",5G", std::nullopt},
        {"0", std::nullopt},
        {"lots", std::nullopt},
    };
    for (const auto& [text, size] : cases) {
        EXPECT_EQ(parseMemorySize(text), size) << text;
    }
    EXPECT_EQ(memorySizeError("0,0G"),
              "a size of 0,0G is no budget: give the memory the keys may take (512M, 2G)");
}

TEST(RunBases, ACheckEndsAtTheFirstLineToRemoveUnlessAllAreAsked) {
    // A check has its answer at the first removed line and reads no further, in memory and
    // past a budget; asked for the removed lines, it reads every line and lists them all.
    TempDir dir;
    std::string text;
    for (int i = 0; i < 200000; ++i) {  // line 150001 has the key of line 1, and so on
        text += (i == 150000 ? "Q" : "q") + std::to_string(i % 150000) + "|x\n";
    }
    writeFile(dir.file("b"), text);
    for (const std::optional<std::uint64_t> memory :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{64 << 10}}) {
        SCOPED_TRACE(memory ? "past a budget" : "in memory");
        RunRequest request;
        request.bases = {dir.file("b")};
        request.check = true;
        request.memory = memory;
        RunReport report = runBases(request, {});
        ASSERT_EQ(report.end, RunReport::End::done) << report.error;
        EXPECT_TRUE(report.firstRemoval.found);
        EXPECT_EQ(report.firstRemoval.line, 150001u);
        EXPECT_EQ(report.firstRemoval.keptLine, 1u);
        EXPECT_EQ(report.firstRemoval.text, "Q0|x");
        EXPECT_LT(report.counts.processed, 160000u) << "read on past the answer";
        EXPECT_EQ(report.spill.has_value(), memory.has_value());
        EXPECT_FALSE(exists(dir.file("b.out")));
        request.removed = dir.file("r");
        report = runBases(request, {});
        ASSERT_EQ(report.end, RunReport::End::done) << report.error;
        EXPECT_EQ(report.firstRemoval.line, 150001u);
        EXPECT_EQ(report.counts.processed, 199999u);
        EXPECT_EQ(report.counts.deleted(), 50000u);
        EXPECT_FALSE(exists(dir.file("b.out")));
    }
}

TEST(BuildNewBases, AStopPastTheBudgetEndsAtALineBoundary) {
    // Past a budget passed at once, the lines after the first are written as the spill
    // answers; a stop requested with the k-th removed line ends the run there: the output
    // holds whole lines, those a run in memory writes first, and the counts agree with them.
    struct StopAt final : RemovedLines {
        StopAt(StopRequest& request, std::size_t at) : stop(request), k(at) {}
        StopRequest& stop;
        std::size_t k;
        std::vector<std::string> lines;
        void append(std::string_view line) override {
            lines.emplace_back(line);
            if (lines.size() == k) {
                stop.request(SIGINT);
            }
        }
        void dropLast(std::uint64_t n) override { lines.resize(lines.size() - n); }
    };
    const BaseToStop base(50000, 20000);
    for (const int threads : kThreadCounts) {
        for (const std::size_t k : {std::size_t{1}, std::size_t{777}, std::size_t{29999}}) {
            SCOPED_TRACE(testing::Message()
                         << threads << " thread(s), stopped at removed line " << k);
            StopRequest stop;
            BuildSettings settings = onThreads(threads);
            settings.stop = &stop;
            settings.memoryBudget = 1;
            StopAt removed(stop, k);
            expectStopped(base.path, removed, settings);
            ASSERT_EQ(removed.lines.size(), k);
            base.expectAPrefix(removed.lines);
        }
    }
}

TEST(BuildNewBases, ABaseChangedBetweenItsTwoReadingsFailsNamingIt) {
    // Past the budget each base is read a second time once the partitions are looked up. A
    // base edited in between (in place at the same size, as an editor mending a typo does;
    // shorter; longer; or with its line count changed and its time of change put back, which
    // its stamp cannot tell) fails naming it: the outputs of the bases before it are whole,
    // its own holds whole lines, those the run in memory begins with.
#ifdef _WIN32
    GTEST_SKIP() << "a base being read shares reading only: no other program can write it";
#endif
    const auto lines = [](char letter, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += letter + std::to_string(i % (count / 2)) + "|" + std::to_string(i) + "\n";
        }
        return text;
    };
    // Edits base `which` when the first partition's table is made: between the readings.
    class EditingBlocks final : public LargeBlocks {
      public:
        EditingBlocks(const BuildProgress& progress, std::function<void()> edit)
            : progress_(progress), edit_(std::move(edit)) {}
        void* allocate(std::size_t bytes) override {
            if (progress_.phase == BuildProgress::Phase::partitions && edit_) {
                std::exchange(edit_, nullptr)();
            }
            return LargeBlocks::allocate(bytes);
        }

      private:
        const BuildProgress& progress_;
        std::function<void()> edit_;
    };
    enum class Edit { sameSize, shorter, longer, lineCountTimeKept };
    for (const std::size_t which : {0u, 1u, 2u}) {
        for (const Edit edit :
             {Edit::sameSize, Edit::shorter, Edit::longer, Edit::lineCountTimeKept}) {
            SCOPED_TRACE(testing::Message() << "base " << which << ", edit " << int(edit));
            TempDir dir;
            std::vector<std::string> paths;
            std::vector<std::string> texts;
            for (std::size_t b = 0; b < 3; ++b) {
                paths.push_back(dir.file("b" + std::to_string(b)));
                texts.push_back(lines(static_cast<char>('a' + b), 3000));
                writeFile(paths.back(), texts.back());
            }
            const auto change = [&] {
                const std::string& path = paths[which];
                const auto time = std::filesystem::last_write_time(path);
                std::string text = texts[which];
                switch (edit) {
                    case Edit::sameSize:
                        text[text.size() / 2 - 1] = text[text.size() / 2 - 1] == 'x' ? 'y' : 'x';
                        break;
                    case Edit::shorter:
                        text.resize(text.rfind('\n', text.size() / 2) + 1);
                        break;
                    case Edit::longer:
                        text += lines('z', 100);
                        break;
                    case Edit::lineCountTimeKept:  // a line break for a letter: one more line
                        text[text.find('|', text.size() / 2) + 1] = '\n';
                        break;
                }
                writeFile(path, text);
                std::filesystem::last_write_time(
                    path, edit == Edit::lineCountTimeKept ? time : time + std::chrono::seconds(1));
            };
            BuildProgress progress;
            EditingBlocks blocks(progress, change);
            std::vector<std::unique_ptr<LineReader>> readers;
            std::vector<std::unique_ptr<OutFile>> outs;
            std::vector<RunBase> bases(3);
            for (std::size_t b = 0; b < 3; ++b) {
                readers.push_back(std::make_unique<LineReader>(paths[b]));
                readBaseAs(*readers.back(), Encoding::automatic);
                outs.push_back(std::make_unique<OutFile>(paths[b] + ".out"));
                bases[b].input = readers[b].get();
                bases[b].output = outs[b].get();
            }
            testing_support::CollectedLines removed;
            BuildSettings settings;
            settings.memoryBudget = 1;
            settings.progress = &progress;
            settings.blocks = &blocks;
            try {
                buildNewBases(bases, removed, settings, {});
                ADD_FAILURE() << "the change went unseen";
            } catch (const EInOutError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "cannot read '" + paths[which] + "': it changed while the run read it");
            }
            outs.clear();
            // What the run in memory writes, base by base, the keys shared.
            std::vector<std::string> complete(3);
            std::vector<std::string> seenKeys;
            for (std::size_t b = 0; b < 3; ++b) {
                std::size_t at = 0;
                for (bool first = true; at < texts[b].size(); first = false) {
                    const std::size_t end = texts[b].find('\n', at);
                    const std::string line = texts[b].substr(at, end - at);
                    const std::string key = line.substr(0, line.find('|') + 1);
                    if (first ||
                        std::find(seenKeys.begin(), seenKeys.end(), key) == seenKeys.end()) {
                        complete[b] += line + "\r\n";
                        seenKeys.push_back(key);
                    }
                    at = end + 1;
                }
            }
            for (std::size_t b = 0; b < which; ++b) {
                EXPECT_TRUE(readFile(paths[b] + ".out") == complete[b]) << "base " << b;
            }
            const std::string held = readFile(paths[which] + ".out");
            EXPECT_TRUE(complete[which].starts_with(held) &&
                        (held.empty() || held.ends_with("\r\n")));
        }
    }
}
