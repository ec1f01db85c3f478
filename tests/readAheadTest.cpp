// The road on many threads alone, where a run's tests cannot reach: several partitions past a
// budget (a run's small budget takes one), and where the reader stands when the lines stop.
#include "partitionedReadAhead.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "keyTables.h"
#include "lineReader.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(PartitionedReadAhead, PastTheTablesShareTheLinesStopAtABatchAndTheReaderStandsThere) {
    // Keys that come back, and lines of every length; each line handed out must be first
    // exactly when no line before it had its key, with the place of the one that had; once
    // the tables pass their share, the lines stop, and the reader's next line is the one after
    // the last handed out, as many lines and bytes after the first line's end as they say.
    TempDir dir;
    std::vector<std::string> lines{"first|"};
    std::string text = "first|\n";
    for (int i = 0; i < 200000; ++i) {
        lines.push_back("k" + std::to_string(i * 7 % 120000) + "|" + std::string(i % 17, 'x'));
        text += lines.back() + (i % 5 == 0 ? "\r\n" : "\n");
    }
    const std::string path = dir.file("base");
    writeFile(path, text);
    for (const bool threaded : {false, true}) {
        for (const unsigned partitions : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << partitions << " partitions, threaded " << threaded);
            const std::uint64_t limit = std::uint64_t{1} << 20;
            LineReader in(path);
            in.readAs(Encoding::cp1251);
            std::string_view line;
            ASSERT_TRUE(in.next(line));
            KeyTables tables(partitions, cp1251Fold(), LargeBlocks::system(), limit);
            std::string scratch;
            tables.insert(KeyIndex::Staged{cp1251Fold().fold(in.key(), scratch),
                                           KeyIndex::hashOf(cp1251Fold().fold(in.key(), scratch))},
                          1);
            const BuildSettings settings{.encoding = Encoding::cp1251};
            std::unordered_map<std::string, std::uint64_t> seen{{"first|", 1}};
            std::uint64_t handed = 0;
            std::uint64_t bytes = 0;
            {
                PartitionedReadAhead ahead(in, tables, settings,
                                           {.places = true, .tablesLimit = limit}, threaded);
                ReadAhead::Line got;
                while (ahead.next(got)) {
                    ++handed;
                    ASSERT_LT(handed, lines.size());
                    ASSERT_EQ(got.text, lines[handed]);
                    const std::string key(lineKey(got.text));
                    const auto [at, added] = seen.try_emplace(key, handed + 1);
                    ASSERT_EQ(got.first, added) << handed;
                    if (!added) {
                        ASSERT_EQ(got.keptAt, at->second) << handed;
                    }
                    bytes += got.text.size() + (handed % 5 == 1 ? 2 : 1);
                }
                EXPECT_TRUE(ahead.overBudget());
                EXPECT_EQ(ahead.linesRead(), handed);
                EXPECT_EQ(ahead.bytesRead(), bytes);
            }
            EXPECT_GT(tables.memoryHeld(), limit);
            EXPECT_GT(handed, 1000u) << "the tables passed their share at once";
            ASSERT_LT(handed + 1, lines.size()) << "the lines did not stop";
            ASSERT_TRUE(in.next(line));
            EXPECT_EQ(line, lines[handed + 1]);
        }
    }
}
