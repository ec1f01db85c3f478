// The run's keys in memory: split by the upper half of their hash into partitions that never
// meet, each a KeyIndex of its own. All the lines of a key meet in one partition, so that
// looking each partition up alone, in input order, decides the line kept for every key; a
// partition's table is touched by one thread at a time (the one its lookups are given to, or
// the build's between bases). One partition is the table of a run on one or two threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "keyIndex.h"

namespace virudi {

class KeyTables {
  public:
    // A line's partition is kept in a byte (PartitionedReadAhead).
    static constexpr unsigned kMostPartitions = 256;

    // `partitions` tables (1 to kMostPartitions), each kept within an even share of
    // `memoryLimit`.
    KeyTables(unsigned partitions, const KeyFold& fold, LargeBlocks& blocks,
              std::size_t memoryLimit) {
        const unsigned count = std::clamp(partitions, 1u, kMostPartitions);
        tables_.reserve(count);
        for (unsigned p = 0; p < count; ++p) {
            tables_.push_back(std::make_unique<KeyIndex>(fold, blocks));
            tables_.back()->limitMemory(memoryLimit / count);
        }
    }

    unsigned count() const noexcept { return static_cast<unsigned>(tables_.size()); }
    // The partition of a key: its hash's upper 32 bits scaled to the count (the table's own
    // search starts from the lower 32 bits, so the two never correlate).
    unsigned partitionOf(std::uint64_t hash) const noexcept {
        return static_cast<unsigned>(((hash >> 32) * tables_.size()) >> 32);
    }
    KeyIndex& at(unsigned p) noexcept { return *tables_[p]; }
    const KeyIndex& at(unsigned p) const noexcept { return *tables_[p]; }
    KeyIndex& of(const KeyIndex::Staged& key) noexcept { return at(partitionOf(key.hash)); }

    // KeyIndex's own, each in the key's partition.
    bool insert(const KeyIndex::Staged& key) { return of(key).insert(key); }
    std::uint64_t insert(const KeyIndex::Staged& key, std::uint64_t place) {
        return of(key).insert(key, place);
    }
    std::uint64_t replace(const KeyIndex::Staged& key, std::uint64_t place,
                          std::uint64_t keptBelow) {
        return of(key).replace(key, place, keptBelow);
    }
    std::uint64_t placeOf(const KeyIndex::Staged& key) const noexcept {
        return at(partitionOf(key.hash)).placeOf(key);
    }

    // Over every partition (memoryHeld may be asked while their threads add keys).
    std::size_t size() const noexcept {
        std::size_t keys = 0;
        for (const auto& table : tables_) {
            keys += table->size();
        }
        return keys;
    }
    std::size_t memoryHeld() const noexcept {
        std::size_t bytes = 0;
        for (const auto& table : tables_) {
            bytes += table->memoryHeld();
        }
        return bytes;
    }
    template <class F>
    void forEachKey(bool withPlaces, F&& f) const {
        for (const auto& table : tables_) {
            table->forEachKey(withPlaces, f);
        }
    }
    void releaseSlots() noexcept {
        for (const auto& table : tables_) {
            table->releaseSlots();
        }
    }

  private:
    std::vector<std::unique_ptr<KeyIndex>> tables_;
};

}  // namespace virudi
