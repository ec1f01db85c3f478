#include "keyIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

using virudi::KeyIndex;

namespace {

std::string lowered(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(virudi::foldByte(c));
    }
    return s;
}

}  // namespace

TEST(KeyIndex, KeysOfEverySizeInAnyOrder) {
    // Huge keys get chunks of their own; ordinary keys must keep filling their own chunk
    // whatever came between (the first chunks small, unless a key needs more), and every key
    // must still be found.
    const std::string huge1(3u << 20, 'H');
    const std::string huge2((9u << 20) + 5, '\xC0');  // spans several chunk numbers
    std::vector<std::string> keys = {huge1, std::string(100000, 'm'), "a|", "", huge2,
                                     "b|",  std::string(1000, 'x')};
    for (int i = 0; i < 200000; ++i) {
        keys.push_back("key " + std::to_string(i) + "|");
    }
    KeyIndex index;
    for (const auto& k : keys) {
        EXPECT_TRUE(index.insert(k)) << k.substr(0, 20);
    }
    EXPECT_EQ(index.size(), keys.size());
    for (const auto& k : keys) {
        ASSERT_FALSE(index.insert(k)) << k.substr(0, 20);
        ASSERT_TRUE(index.contains(lowered(k))) << k.substr(0, 20);
    }
    EXPECT_FALSE(index.contains(std::string(3u << 20, 'I')));
    EXPECT_FALSE(index.contains("key 200000|"));
    EXPECT_TRUE(index.contains(std::string((9u << 20) + 5, '\xE0')));  // the other case
    EXPECT_EQ(index.size(), keys.size());
}

TEST(KeyIndex, EachKeyKeepsThePlaceItCameWith) {
    // Beside keys of every size, through growths and chunks of their own.
    std::vector<std::string> keys = {std::string(3u << 20, 'H'), "", "a|",
                                     std::string((9u << 20) + 5, 'x'), std::string(1000, 'y')};
    for (int i = 0; i < 100000; ++i) {
        keys.push_back("key " + std::to_string(i) + "|");
    }
    KeyIndex index;
    std::string buffer;
    const auto place = [](std::size_t i) { return (std::uint64_t{i} << 40) + 0x123456789 + i; };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(index.insert(index.stage(keys[i], buffer), place(i)), KeyIndex::kAdded);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(index.insert(index.stage(keys[i], buffer), 7), place(i)) << keys[i].substr(0, 20);
    }
    EXPECT_EQ(index.size(), keys.size());
}

TEST(KeyIndex, AgreesWithASetOfLoweredKeys) {
    std::mt19937 rng(99);
    const char letters[] = {'a', 'A', 'b', '\xC0', '\xE0', '\xA8', '\xB8', '|', '\0'};
    KeyIndex index;
    std::set<std::string> reference;
    for (int i = 0; i < 100000; ++i) {
        std::string k;
        for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
            k.push_back(letters[rng() % sizeof letters]);
        }
        ASSERT_EQ(index.insert(k), reference.insert(lowered(k)).second);
    }
}

TEST(KeyIndex, KeysThatShareTheStoredHashBitsStayApart) {
    // The table keeps 32 bits of each hash (the low ones); two different keys with the same
    // 32 bits must still be told apart by their bytes, wherever they land.
    std::unordered_map<std::uint32_t, std::string> byBits;
    std::string first;
    std::string second;
    for (int i = 0; i < 2000000 && second.empty(); ++i) {
        const std::string key = "key " + std::to_string(i) + "|";
        const auto bits = static_cast<std::uint32_t>(KeyIndex::hashOf(key));
        const auto [known, fresh] = byBits.emplace(bits, key);
        if (!fresh) {
            first = known->second;
            second = key;
        }
    }
    ASSERT_FALSE(second.empty()) << "no two keys share their 32 bits";
    KeyIndex index;
    EXPECT_TRUE(index.insert(first));
    EXPECT_TRUE(index.insert(second));
    EXPECT_FALSE(index.insert(first));
    EXPECT_FALSE(index.insert(second));
    EXPECT_TRUE(index.contains(first));
    EXPECT_TRUE(index.contains(second));
    EXPECT_FALSE(index.contains("key|"));
    EXPECT_EQ(index.size(), 2u);
}

TEST(KeyIndex, KeysCrowdedAtTheTableEndWrapRoundToItsStart) {
    // A key's search starts at its stored hash bits scaled to the table: keys whose bits are
    // all near the top start at the last slot and must go on at the first, before the table
    // grows and after.
    const auto keysWithBits = [](const char* stem, std::size_t n, auto wanted) {
        std::vector<std::string> keys;
        for (int i = 0; keys.size() < n; ++i) {
            std::string key = stem + std::to_string(i) + "|";
            if (wanted(static_cast<std::uint32_t>(KeyIndex::hashOf(key)))) {
                keys.push_back(std::move(key));
            }
        }
        return keys;
    };
    const std::vector<std::string> crowded =
        keysWithBits("end ", 40, [](std::uint32_t bits) { return bits >= 0xFFF00000u; });
    // These start at the first slot, which the crowd has taken.
    const std::vector<std::string> first =
        keysWithBits("start ", 20, [](std::uint32_t bits) { return bits < 0x00100000u; });
    KeyIndex index;
    std::set<std::string> reference;
    const auto check = [&](const char* when) {
        for (const std::string& k : crowded) {
            ASSERT_TRUE(index.contains(k)) << when << " " << k;
            ASSERT_FALSE(index.insert(k)) << when << " " << k;
        }
        for (const std::string& k : reference) {
            ASSERT_TRUE(index.contains(k)) << when << " " << k;
        }
        EXPECT_FALSE(index.contains("end|")) << when;
        EXPECT_EQ(index.size(), crowded.size() + reference.size()) << when;
    };
    for (const std::string& k : crowded) {
        ASSERT_TRUE(index.insert(k)) << k;
    }
    for (const std::string& k : first) {
        ASSERT_TRUE(index.insert(k)) << k;
        reference.insert(k);
    }
    check("first table");
    for (int i = 0; i < 5000; ++i) {
        const std::string k = "more " + std::to_string(i) + "|";
        ASSERT_EQ(index.insert(k), reference.insert(k).second);
    }
    check("grown");
}

TEST(KeyIndex, ManyKeysAcrossChunksAndGrowths) {
    // About 13 MB of keys: the key store goes from its small first chunks to several full
    // ones and the table grows many times; every key must land whole wherever it goes.
    std::mt19937 rng(5);
    KeyIndex index;
    std::set<std::string> reference;
    for (int i = 0; i < 300000; ++i) {
        // Two keys in three are new, as in a base where a third of the lines go.
        const std::string k = "key number " + std::to_string(rng() % 450000) +
                              (rng() % 2 ? " with some more words|" : " WITH some more words|");
        ASSERT_EQ(index.insert(k), reference.insert(lowered(k)).second) << k;
    }
    EXPECT_EQ(index.size(), reference.size());
    for (const std::string& k : reference) {
        ASSERT_TRUE(index.contains(k)) << k;
    }
    EXPECT_FALSE(index.contains("key number 450000 with some more words|"));
}

TEST(KeyIndex, AGuessOnceTrustedTakesTheTableToItsRoomInOneGrowth) {
    // With ten million lookups to come and every key new so far, the growth after enough
    // lookups to trust that share goes at once to room for about ten million keys, not to
    // sixteen times the table: a table that grows again late rehashes millions of keys while
    // holding the old table and the new.
    class Recording final : public virudi::LargeBlocks {
      public:
        std::vector<std::size_t> sizes;
        void* allocate(std::size_t bytes) override {
            sizes.push_back(bytes);
            return LargeBlocks::allocate(bytes);
        }
    } blocks;
    KeyIndex index(virudi::cp1251Fold(), blocks);
    index.expectLookups(10'000'000);
    for (int i = 0; i < 200'000; ++i) {
        ASSERT_TRUE(index.insert("key " + std::to_string(i) + "|"));
    }
    const std::size_t largest = *std::max_element(blocks.sizes.begin(), blocks.sizes.end());
    EXPECT_GE(largest, std::size_t{10'000'000} * 8) << "8-byte slots for ten million keys";
}
