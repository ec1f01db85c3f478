#include "keySpill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distinctCount.h"
#include "keyIndex.h"
#include "osFile.h"
#include "testSupport.h"

using virudi::KeyIndex;
using virudi::KeySpill;

namespace {

// Keys drawn so that most repeat, some many times, a few are empty or long: line i's key.
std::vector<std::string> keysOf(std::size_t lines, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < lines; ++i) {
        const auto pick = random() % 100;
        if (pick == 0) {
            keys.emplace_back();
        } else if (pick == 1) {
            keys.push_back(std::string(3000 + random() % 3000, 'k') + std::to_string(random() % 4));
        } else {
            keys.push_back("key " + std::to_string(random() % (lines / 3 + 1)) + "|");
        }
    }
    return keys;
}

// Where line i was, as a caller would say it: any value that tells the lines apart.
std::uint64_t valueOf(std::size_t i) {
    return (std::uint64_t{i % 3} << 40) + 1000 + i;
}

struct Removal {
    std::uint64_t line;
    std::uint64_t kept;
    friend bool operator==(const Removal&, const Removal&) = default;
};

}  // namespace

TEST(KeySpill, GivesEachLineTheAnswerOfOneTableInMemory) {
    // Lines 0 .. switchAt-1 go through a table in memory, which is then spilled with the rest:
    // each line after the switch is removed exactly when an earlier line had its key, and the
    // removal names the value of the first line with that key, before the switch or after. A
    // partition whose table would pass the memory given is split again first, once or more.
    struct Case {
        unsigned bits;
        bool values;
        std::size_t lines;
        std::size_t switchAt;
        std::size_t buffer;
        bool seenAfter = false;        // the table dumped once the lines are written
        std::uint64_t tableBytes = 0;  // the memory of one partition's table
    };
    const Case cases[] = {
        {0, true, 2000, 0, 1 << 16},       // one partition, nothing before the switch
        {1, true, 5000, 1, 1 << 16},       // the first line alone before it
        {4, true, 20000, 7000, 4096},      // buffers smaller than a long key
        {4, false, 20000, 7000, 4096},     // no values: the bitmap alone
        {6, true, 30000, 29999, 1 << 16},  // more partitions than some have keys for
        {3, true, 70000, 30000, 512},      // small buffers, many flushes
        {4, true, 20000, 7000, 4096, true},
        {2, false, 20000, 9000, 512, true},
        {1, true, 40000, 10000, 4096, false, 64 << 10},  // each partition split, some twice
        {0, false, 40000, 10000, 4096, true, 16 << 10},  // split down to small tables
        {2, true, 30000, 0, 4096, false, 1},             // split as far as the bits go
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "bits " << c.bits << " values " << c.values << " switch " << c.switchAt);
        const std::vector<std::string> keys = keysOf(c.lines, 7 + c.bits);
        // The model: the first line with each key keeps it.
        std::unordered_map<std::string, std::size_t> first;
        std::vector<bool> removed(c.lines);
        std::vector<Removal> removals;
        for (std::size_t i = 0; i < c.lines; ++i) {
            const auto [at, added] = first.emplace(keys[i], i);
            removed[i] = !added;
            if (!added && i >= c.switchAt) {
                removals.push_back({i - c.switchAt + 1, valueOf(at->second)});
            }
        }

        KeyIndex table;
        for (std::size_t i = 0; i < c.switchAt; ++i) {
            table.insert({keys[i], KeyIndex::hashOf(keys[i])}, valueOf(i));
        }
        KeySpill spill(c.bits, virudi::temporaryFolder(), c.values, c.buffer, c.tableBytes);
        const auto dump = [&] {
            table.forEachKey(true, [&](std::string_view folded, std::uint64_t value) {
                spill.addSeen(folded, KeyIndex::hashOf(folded), value);
            });
        };
        if (!c.seenAfter) {
            dump();
        }
        for (std::size_t i = c.switchAt; i < c.lines; ++i) {
            spill.add(keys[i], KeyIndex::hashOf(keys[i]), valueOf(i));
        }
        if (c.seenAfter) {
            dump();
        }
        spill.finishWriting();
        ASSERT_EQ(spill.lines(), c.lines - c.switchAt);
        std::uint64_t records = 0;
        std::vector<unsigned> order(spill.partitions());
        for (unsigned p = 0; p < order.size(); ++p) {
            order[p] = p;
            records += spill.records(p);
        }
        EXPECT_EQ(records, table.size() + c.lines - c.switchAt);
        std::shuffle(order.begin(), order.end(), std::mt19937(c.bits));  // any order will do
        for (const unsigned p : order) {
            spill.resolve(p);
        }
        EXPECT_EQ(spill.splits() > 0, c.tableBytes != 0);
        for (std::size_t i = c.switchAt; i < c.lines; ++i) {
            ASSERT_EQ(spill.removed(i - c.switchAt + 1), removed[i]) << "line " << i;
        }
        if (c.values) {
            std::vector<Removal> read;
            KeySpill::Removals merged = spill.removals();
            for (Removal r{}; merged.next(r.line, r.kept);) {
                read.push_back(r);
            }
            ASSERT_EQ(read.size(), removals.size());
            EXPECT_TRUE(read == removals);
        }
    }
}

TEST(KeySpill, FailuresNameTheTemporaryFolder) {
    // A folder that is not there; a request to stop while a partition is looked up; and, where
    // a file-size limit can be set, a disk that fills while keys are written.
    try {
        KeySpill spill(2, "/nonexistent-folder-of-virudi", true);
        ADD_FAILURE() << "made in a missing folder";
    } catch (const virudi::EInOutError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot create a temporary file in "
                                              "'/nonexistent-folder-of-virudi': ",
                                              0),
                  0u)
            << e.what();
    }

    const std::vector<std::string> keys = keysOf(200000, 3);
    {
        KeySpill spill(0, virudi::temporaryFolder(), true);
        for (const std::string& key : keys) {
            spill.add(key, KeyIndex::hashOf(key), 0);
        }
        spill.finishWriting();
        virudi::StopRequest stop;
        stop.request(SIGINT);
        EXPECT_THROW(spill.resolve(0, virudi::LargeBlocks::system(), &stop), virudi::Interrupted);
    }
#ifndef _WIN32
    std::string what;
    testing_support::withFileSizeLimit(1 << 20, [&] {
        try {
            KeySpill spill(0, virudi::temporaryFolder(), true);
            for (int round = 0; round < 10; ++round) {
                for (const std::string& key : keys) {
                    spill.add(key, KeyIndex::hashOf(key), 0);
                }
            }
            spill.finishWriting();
        } catch (const virudi::EInOutError& e) {
            what = e.what();
        }
    });
    EXPECT_EQ(what, "cannot write a temporary file in '" + virudi::temporaryFolder() +
                        "': File too large");
#endif
}

TEST(DistinctCount, EstimatesTheDistinctKeysWhateverTheirCopies) {
    // Within a few percent (the sketch's error is about 3%) from one key to a million, the
    // copies of a key counting nothing, and hashes whose top bits are all alike (one
    // partition's) as good as any.
    for (const std::uint64_t keys : {1u, 10u, 1000u, 50000u, 1000000u}) {
        for (const bool onePartition : {false, true}) {
            SCOPED_TRACE(::testing::Message() << keys << " keys, one partition " << onePartition);
            virudi::DistinctCount count;
            for (std::uint64_t i = 0; i < keys; ++i) {
                const std::string key = "key " + std::to_string(i) + "|";
                std::uint64_t hash = KeyIndex::hashOf(key);
                if (onePartition) {
                    hash = (hash >> 14) | (std::uint64_t{0x2A5} << 50);
                }
                for (int copy = 0; copy < (i % 7 == 0 ? 5 : 1); ++copy) {
                    count.add(hash);
                }
            }
            EXPECT_NEAR(count.estimate(), static_cast<double>(keys),
                        0.08 * static_cast<double>(keys) + 1);
        }
    }
}
