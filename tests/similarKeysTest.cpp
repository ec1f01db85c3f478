// Similar keys: the search against every pair compared by plain dynamic programming, on keys
// built to hold typos; and a run's rows against a model of the kept lines.
#include "similarKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The edit distance, the whole table filled.
unsigned plainDistance(const std::u32string& a, const std::u32string& b) {
    std::vector<unsigned> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = static_cast<unsigned>(j);
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        unsigned diagonal = row[0];
        row[0] = static_cast<unsigned>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const unsigned up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Every compared key against every earlier one: the nearest within the bound, the earliest
// of those as near.
std::vector<SimilarPair> allPairs(const std::vector<std::u32string>& keys,
                                  const std::vector<bool>& compared, const SimilarRule& rule) {
    std::vector<SimilarPair> pairs;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const unsigned bound = rule.boundFor(keys[k].size());
        if (!compared[k] || bound == 0 || keys[k].empty()) {
            continue;
        }
        unsigned best = bound + 1;
        std::size_t nearest = 0;
        for (std::size_t e = 0; e < k; ++e) {
            if (keys[e].empty()) {
                continue;
            }
            const unsigned d = plainDistance(keys[k], keys[e]);
            if (d < best) {
                best = d;
                nearest = e;
            }
        }
        if (best <= bound) {
            pairs.push_back({k, nearest, best});
        }
    }
    return pairs;
}

// Valid UTF-8 as code points.
std::u32string codePoints(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        out += cp;
        i += n;
    }
    return out;
}

std::string shown(const std::vector<SimilarPair>& pairs) {
    std::ostringstream out;
    for (const SimilarPair& p : pairs) {
        out << p.place << " near " << p.nearPlace << " at " << p.distance << "\n";
    }
    return out.str();
}

// A key with 1 to `most` typos: a character inserted, deleted, replaced, or two swapped.
std::u32string withTypos(std::u32string key, const std::u32string& alphabet, unsigned most,
                         std::mt19937& random) {
    const auto typos = static_cast<unsigned>(1 + random() % most);
    for (unsigned t = 0; t < typos && !key.empty(); ++t) {
        const std::size_t at = random() % key.size();
        const char32_t c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
            case 0:
                key.insert(key.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            case 1:
                key.erase(at, 1);
                break;
            case 2:
                key[at] = c;
                break;
            default:
                if (at + 1 < key.size()) {
                    std::swap(key[at], key[at + 1]);
                }
        }
    }
    return key;
}

// Keys of one byte a character over a small alphabet, some a few typos from others, some
// with a long opening in common (and then of few lengths, so that many share a length),
// distinct.
std::vector<std::u32string> typedTwice(std::size_t count, std::size_t openingLength,
                                       std::mt19937& random) {
    const std::u32string alphabet = U"abcdeё?";  // few letters: many near pairs
    const std::u32string opening = [&] {
        std::u32string s;
        for (std::size_t i = 0; i < openingLength; ++i) {
            s += alphabet[random() % alphabet.size()];
        }
        return s;
    }();
    std::vector<std::u32string> keys;
    while (keys.size() < count) {
        std::u32string key;
        if (!keys.empty() && random() % 2 == 0) {
            key = withTypos(keys[random() % keys.size()], alphabet, 4, random);
        } else {
            const bool common = openingLength > 0 && random() % 3 != 0;
            const std::size_t length = common ? 4 + random() % 4 : 1 + random() % 30;
            key = common ? opening : U"";
            for (std::size_t i = 0; i < length; ++i) {
                key += alphabet[random() % alphabet.size()];
            }
        }
        key += U'|';
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    }
    return keys;
}

}  // namespace

TEST(SimilarKeys, TheBandedDistanceIsThePlainOneWithinItsBound) {
    std::mt19937 random(7);
    const std::u32string alphabet = U"abЖж";
    for (int round = 0; round < 4000; ++round) {
        std::u32string a;
        for (std::size_t n = random() % 12; n > 0; --n) {
            a += alphabet[random() % alphabet.size()];
        }
        const std::u32string b = round % 3 == 0 ? a : withTypos(a, alphabet, 4, random);
        const auto bound = static_cast<unsigned>(random() % 4);
        const unsigned plain = plainDistance(a, b);
        EXPECT_EQ(editDistanceWithin(a.data(), a.size(), b.data(), b.size(), bound),
                  std::min(plain, bound + 1))
            << "bound " << bound;
    }
}

TEST(SimilarKeys, EveryPairWithinTheBoundAndNoOther) {
    struct Case {
        const char* what;
        std::size_t keys;
        std::size_t opening;  // characters most keys share at their start
        unsigned distance;
    };
    // Openings shared by hundreds of keys of a length split those keys again (their lists
    // are long): the search must stay exact there too.
    for (const Case& c :
         {Case{"by length", 700, 0, 0}, Case{"within 1", 500, 0, 1}, Case{"within 2", 500, 0, 2},
          Case{"within 3", 400, 0, 3}, Case{"a long opening, by length", 900, 25, 0},
          Case{"a long opening, within 3", 700, 25, 3}}) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(static_cast<unsigned>(c.keys + c.distance));
        const std::vector<std::u32string> texts = typedTwice(c.keys, c.opening, random);
        // Bytes (one a character): ё as a byte of its own.
        std::vector<std::string> folded;
        std::vector<bool> compared;
        for (const std::u32string& t : texts) {
            std::string bytes;
            for (const char32_t ch : t) {
                bytes += static_cast<char>(ch == U'ё' ? 0xB8 : ch);
            }
            folded.push_back(bytes);
            compared.push_back(folded.size() > texts.size() / 8);  // the first only as earlier
        }
        std::vector<std::u32string> asBytes;
        std::vector<SimilarKey> keys;
        for (std::size_t k = 0; k < folded.size(); ++k) {
            std::vector<char32_t> characters;
            charactersOf(folded[k], FoldedCode::bytes, characters);
            asBytes.emplace_back(characters.begin(), characters.end());
            keys.emplace_back(k, folded[k]);
        }
        std::shuffle(keys.begin(), keys.end(), random);  // the tables give them in no order
        const SimilarRule rule{c.distance};
        const std::vector<SimilarPair> expected = allPairs(asBytes, compared, rule);
        EXPECT_GT(expected.size(), 10u);
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(
                shown(findSimilarKeys(keys, texts.size() / 8, FoldedCode::bytes, rule, threads)),
                shown(expected));
        }
    }
}

#if VIRUDI_TEST_ICU
namespace {

struct Line {
    std::size_t base;
    std::size_t number;
    std::u32string key;  // folded, NFC
};

}  // namespace

// A run of a known base and two bases, in UTF-8: keys with typos in Cyrillic, Latin, both,
// with combining marks and letter case, some with no key at all; the rows name each kept
// line whose folded key is near an earlier kept line's, kept first or last.
TEST(SimilarKeys, ARunsRowsAgainstAModelOfItsKeptLines) {
    const std::vector<std::string> pieces = {"Столица ",
                                             "Франции",
                                             "Францыи",
                                             "Кто ",
                                             "написал ",
                                             "Гамлета",
                                             "Who wrote ",
                                             "Hamlet",
                                             "Hamlеt",  // a Cyrillic е among Latin letters
                                             "cafe\xCC\x81",
                                             "caf\xC3\xA9",
                                             "ЙОЖ",
                                             "и\xCC\x86"
                                             "ож",
                                             "?",
                                             " ",
                                             "ё",
                                             "е",
                                             "x",
                                             "y"};
    std::mt19937 random(11);
    TempDir dir;
    const std::vector<std::string> names = {dir.file("known.txt"), dir.file("a.txt"),
                                            dir.file("b.txt")};
    std::vector<std::vector<std::string>> keysOf(names.size());
    for (std::size_t b = 0; b < names.size(); ++b) {
        std::string text;
        for (int n = 0; n < 150; ++n) {
            std::string key;
            for (std::size_t p = 2 + random() % 4; p > 0; --p) {
                key += pieces[random() % pieces.size()];
            }
            keysOf[b].push_back(random() % 20 == 0 ? "" : key + "|");
            text += (random() % 20 == 0 ? key : key + "|" + std::to_string(n)) + "\n";
        }
        writeFile(names[b], text);
    }
    for (const bool keepLast : {false, true}) {
        for (const unsigned distance : {0u, 2u}) {
            SCOPED_TRACE(std::string(keepLast ? "kept last" : "kept first") + ", distance " +
                         std::to_string(distance));
            // The kept lines: each key's first line (or last, a known base's keys staying), in
            // the order of the run.
            std::vector<Line> lines;
            for (std::size_t b = 0; b < names.size(); ++b) {
                const std::vector<std::string> read =
                    testing_support::modelLines(readFile(names[b]));
                for (std::size_t n = 0; n < read.size(); ++n) {
                    const std::size_t bar = read[n].find('|');
                    lines.push_back(
                        {b, n + 1,
                         bar == std::string::npos
                             ? U""
                             : codePoints(testing_support::icuNfc(
                                   testing_support::icuFold(read[n].substr(0, bar + 1))))});
                }
            }
            std::vector<Line> kept;
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const auto same = [&](const Line& l) { return l.key == lines[k].key; };
                const bool earlier = std::any_of(lines.begin(), lines.begin() + k, same);
                const bool later = std::any_of(lines.begin() + k + 1, lines.end(), same);
                const bool knownHas = std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
                    return l.base == 0 && same(l);
                });
                const bool keptHere = lines[k].base == 0 ? !earlier
                                      : keepLast         ? !later && !knownHas
                                                         : !earlier;
                if (keptHere) {
                    kept.push_back(lines[k]);
                }
            }
            std::vector<std::u32string> keys;
            std::vector<bool> compared;
            for (const Line& l : kept) {
                keys.push_back(l.key);
                compared.push_back(l.base != 0);
            }
            std::string expected;
            for (const SimilarPair& p : allPairs(keys, compared, SimilarRule{distance})) {
                const Line& later = kept[p.place];
                const Line& near = kept[p.nearPlace];
                expected += names[later.base] + "\t" + std::to_string(later.number) + "\t" +
                            names[near.base] + "\t" + std::to_string(near.number) + "\t" +
                            std::to_string(p.distance) + "\r\n";
            }
            RunRequest request;
            request.known = {names[0]};
            request.bases = {names[1], names[2]};
            request.similar = dir.file("similar.tsv");
            request.distance = distance;
            request.keepLast = keepLast;
            const RunReport report = runBases(request, {});
            ASSERT_EQ(report.end, RunReport::End::done) << report.error;
            EXPECT_GT(report.similarRows, 20u);
            EXPECT_EQ(readFile(dir.file("similar.tsv")), expected);
        }
    }
}
#endif

// The same base in Windows-1251 and in UTF-8, and as two bases one of each (their keys then
// compared as text): the same rows, distances counted in characters either way.
TEST(SimilarKeys, TheRowsAreTheSameInEitherEncoding) {
    const std::vector<std::string> lines = {
        "Столица Франции?|Париж", "Who wrote Hamlet|Shakespeare",   "Столица Францыи?|Париж",
        "Who wrote Hamlet?|S",    "Кто написал «Гамлета»?|Шекспир", "кто написал Гамлета?|дубль",
        "ЁЛКА ЗЕЛЁНАЯ В ЛЕСУ|да", "Ёлка зелёная в лесу!|нет",       "Вопрос без ответа",
        "Столица Францыии?|x"};
    // Windows-1251 bytes of each line, by the system's own table.
    std::map<char32_t, char> cp1251;
    for (int b = 0; b < 256; ++b) {
        cp1251[testing_support::referenceCp1251Character(static_cast<unsigned char>(b))] =
            static_cast<char>(b);
    }
    std::string utf8;
    std::string windows;
    for (const std::string& line : lines) {
        utf8 += line + "\n";
        for (const char32_t cp : codePoints(line)) {
            windows += cp1251.at(cp);
        }
        windows += '\n';
    }
    TempDir dir;
    writeFile(dir.file("u.txt"), utf8);
    writeFile(dir.file("w.txt"), windows);
    const auto rows = [&](std::vector<std::string> bases) {
        RunRequest request;
        request.bases = std::move(bases);
        request.findSimilar = true;
        const RunReport report = runBases(request, {});
        EXPECT_EQ(report.end, RunReport::End::done) << report.error;
        std::string shown;
        for (const SimilarPair& p : report.similarPairs) {
            shown += std::to_string(p.place >> kPlaceLineBits) + ":" +
                     std::to_string(p.place & kPlaceLineMask) + " near " +
                     std::to_string(p.nearPlace >> kPlaceLineBits) + ":" +
                     std::to_string(p.nearPlace & kPlaceLineMask) + " at " +
                     std::to_string(p.distance) + "\n";
        }
        return shown;
    };
    // Line 10 is one edit from line 1 and from line 3: the earlier is named.
    const std::string one =
        "0:3 near 0:1 at 1\n0:4 near 0:2 at 1\n0:6 near 0:5 at 2\n"
        "0:8 near 0:7 at 1\n0:10 near 0:1 at 1\n";
    EXPECT_EQ(rows({dir.file("u.txt")}), one);
    EXPECT_EQ(rows({dir.file("w.txt")}), one);
    // A UTF-8 base after the Windows-1251 one: its duplicates go, its typo is near.
    writeFile(dir.file("u2.txt"), "СТОЛИЦА ФРАНЦИИ?|дубль\nстолица франциии?|y\n");
    EXPECT_EQ(rows({dir.file("w.txt"), dir.file("u2.txt")}), one + "1:2 near 0:1 at 1\n");
}

// The outputs are those of the run without the search; past the memory budget the run is
// written whole and the search refused, saying why.
TEST(SimilarKeys, TheOutputsStayAndPastTheBudgetTheSearchIsRefused) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 60000; ++i) {
        text +=
            "question number " + std::to_string(i % 40000) + (i % 7 == 0 ? "?" : "") + "|answer\n";
    }
    writeFile(dir.file("b.txt"), text);
    RunRequest request;
    request.bases = {dir.file("b.txt")};
    request.removed = dir.file("r.txt");
    ASSERT_EQ(runBases(request, {}).end, RunReport::End::done);
    const std::string base = readFile(dir.file("b.txt.out"));
    const std::string removed = readFile(dir.file("r.txt"));
    request.similar = dir.file("s.tsv");
    RunReport report = runBases(request, {});
    ASSERT_EQ(report.end, RunReport::End::done) << report.error;
    EXPECT_EQ(readFile(dir.file("b.txt.out")), base);
    EXPECT_EQ(readFile(dir.file("r.txt")), removed);
    EXPECT_EQ(testing_support::lineCount(readFile(dir.file("s.tsv"))), report.similarRows);
    EXPECT_GT(report.similarRows, 10000u);  // "question number 12|" near "... 1|", ...
    EXPECT_EQ(similarText(report),
              countText(report.similarRows) + " kept lines have a key near an earlier one.");

    request.memory = 64 << 10;
    writeFile(dir.file("s.tsv"), "rows of before\n");
    report = runBases(request, {});
    EXPECT_EQ(report.end, RunReport::End::done) << report.error;
    EXPECT_EQ(report.similarError,
              "cannot look for similar keys in '" + dir.file("b.txt") +
                  "': the keys need more than the memory budget of 64.0 KiB, and similar keys "
                  "are looked for in memory only; every other output is written whole");
    EXPECT_EQ(readFile(dir.file("b.txt.out")), base);
    EXPECT_EQ(readFile(dir.file("r.txt")), removed);
    EXPECT_EQ(readFile(dir.file("s.tsv")), "rows of before\n");
}

// Pairs found by one run, removed by the next: each later line goes to the removed lines (its
// why row naming its near line), its key still counts, and nothing else changes.
TEST(SimilarKeys, PairsFoundAreRemovedByTheNextRun) {
    TempDir dir;
    writeFile(dir.file("b.txt"),
              "Столица Франции?|Париж\n"          // 1
              "Who wrote Hamlet|Shakespeare\n"    // 2
              "Столица Францыи?|Париж\n"          // 3: near 1
              "Who wrote Hamlet?|S\n"             // 4: near 2
              "СТОЛИЦА ФРАНЦЫИ?|дубль\n"          // 5: the key of 3
              "Кто написал Гамлета?|Шекспир\n");  // 6
    RunRequest request;
    request.bases = {dir.file("b.txt")};
    request.findSimilar = true;
    RunReport report = runBases(request, {});
    ASSERT_EQ(report.end, RunReport::End::done) << report.error;
    ASSERT_EQ(report.similarPairs.size(), 2u);
    EXPECT_EQ(report.similarPairs[0].place, 3u);
    EXPECT_EQ(report.similarPairs[0].nearPlace, 1u);
    EXPECT_EQ(report.similarPairs[1].place, 4u);
    EXPECT_EQ(report.similarPairs[1].nearPlace, 2u);

    request.removeSimilar = {report.similarPairs[0]};
    request.removed = dir.file("r.txt");
    request.why = dir.file("w.tsv");
    report = runBases(request, {});
    ASSERT_EQ(report.end, RunReport::End::done) << report.error;
    EXPECT_EQ(readFile(dir.file("b.txt.out")),
              "Столица Франции?|Париж\r\nWho wrote Hamlet|Shakespeare\r\nWho wrote Hamlet?|S\r\n"
              "Кто написал Гамлета?|Шекспир\r\n");
    EXPECT_EQ(readFile(dir.file("r.txt")), "Столица Францыи?|Париж\r\nСТОЛИЦА ФРАНЦЫИ?|дубль\r\n");
    const std::string b = dir.file("b.txt");
    EXPECT_EQ(readFile(dir.file("w.tsv")),
              b + "\t3\t" + b + "\t1\r\n" + b + "\t5\t" + b + "\t3\r\n");
    EXPECT_EQ(report.counts.deleted(), 2u);
    // The pair removed is not found again; the other is.
    ASSERT_EQ(report.similarPairs.size(), 1u);
    EXPECT_EQ(report.similarPairs[0].place, 4u);

    // A check reads on past its first removed line when similar keys are asked for.
    RunRequest check;
    check.bases = request.bases;
    check.check = true;
    check.findSimilar = true;
    report = runBases(check, {});
    ASSERT_EQ(report.end, RunReport::End::done) << report.error;
    EXPECT_TRUE(report.firstRemoval.found);
    EXPECT_EQ(report.firstRemoval.line, 5u);
    EXPECT_EQ(report.similarPairs.size(), 2u);
}
