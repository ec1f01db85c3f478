// The set of keys kept so far, folded, for constant-time exact lookups: an open-addressing
// table of 8-byte entries over a KeyArena, laid out so that the slot a key's search starts at
// is known from its hash alone and can be loaded long before the lookup.
//
// Layout: `capacity_` entries of 8 bytes, eight to a cache line, each a 32-bit tag (the low
// half of the key's hash) and a 32-bit arena reference plus one, 0 marking an empty slot. A
// search starts at the tag scaled to the capacity and probes linearly; the table grows when
// three quarters full (doubling, or to the room guessed to be needed), rehashing from the
// tags alone, without the keys.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keyArena.h"
#include "keys.h"

namespace virudi {

class KeyIndex {
  public:
    // A folded key with its hash, ready to be looked up.
    struct Staged {
        std::string_view folded;
        std::uint64_t hash;
    };

    explicit KeyIndex(const KeyFold& fold = cp1251Fold(),
                      LargeBlocks& blocks = LargeBlocks::system());
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // Folds `key` into `buffer` (reused from call to call) and hashes it.
    Staged stage(std::string_view key, std::string& buffer) const {
        const std::string_view folded = fold_->fold(key, buffer);
        return {folded, hashOf(folded)};
    }
    // The hash of a folded key.
    static std::uint64_t hashOf(std::string_view folded) noexcept;

    // Far ahead of insert() (a few dozen lines): starts loading the slot where the search for
    // `key` begins.
    void prefetchSlot(const Staged& key) const noexcept {
        __builtin_prefetch(slots_ + home(tagOf(key.hash)));
    }
    // Nearer (a dozen lines), once that slot is loaded: finds the stored key that insert()
    // will compare `key` with, if there is one, and starts loading it.
    void prefetchMatch(const Staged& key) const noexcept;
    // Adds the key unless an equal one is there; true when added.
    bool insert(const Staged& key);
    bool insert(std::string_view key) { return insert(stage(key, scratch_)); }
    // The same, storing `place` with a key it adds (where its line was); returns kAdded when
    // it adds the key, or the place stored with the equal key that is there.
    static constexpr std::uint64_t kAdded = ~std::uint64_t{0};
    std::uint64_t insert(const Staged& key, std::uint64_t place);
    // For keeping the last line of each key: adds the key with `place`, or stores `place`
    // with the equal key that is there instead of its place, unless that place is below
    // `keptBelow` (a known base's, which stays); returns kAdded, or the place that was there.
    std::uint64_t replace(const Staged& key, std::uint64_t place, std::uint64_t keptBelow);
    // The place stored with an equal key, or kAdded when there is none.
    std::uint64_t placeOf(const Staged& key) const noexcept;
    // True when an equal key is there.
    bool contains(std::string_view key) const;

    std::size_t size() const noexcept { return size_; }
    // The bytes of its slots and stored keys; any thread may ask while another adds keys (the
    // count is updated as the table or its key store grows, and may be that late).
    std::size_t memoryHeld() const noexcept { return held_.load(std::memory_order_relaxed); }

    // Calls `f(folded, place)` for every key held, in no order: `place` is what insert()
    // stored with it, or 0 where the table keeps none (`withPlaces` false).
    template <class F>
    void forEachKey(bool withPlaces, F&& f) const {
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (slots_[i].ref != 0) {
                const std::uint32_t ref = slots_[i].ref - 1;
                f(arena_.key(ref), withPlaces ? arena_.place(ref) : std::uint64_t{0});
            }
        }
    }

    // Lets the slots go once the keys are only to be read where forEachKey() gave them: the
    // stored keys stay as they are, but nothing may be looked up, added or walked after.
    void releaseSlots() noexcept;

    // A guess of how many more keys will be looked up. A growth then makes room at once for
    // the share of them that has been new so far (up to sixteen times the room there was),
    // instead of doubling step by step: each step rehashes everything and touches new memory,
    // whose pages are costly the first time. Many more lookups to come also take the key
    // store to its full-size chunks (2 MiB pages) at once.
    // Room for `keys` keys at once (keys that come in the order of their slots in another
    // table, as a dumped table's do, would pile up in a small one before each growth).
    void reserve(std::size_t keys);
    // The memory the table should keep within (0: none): a growth makes room for the keys
    // guessed to come only as far as that allows (one step further, when it must grow).
    void limitMemory(std::size_t bytes) noexcept { memoryLimit_ = bytes; }
    // The full-size chunks are taken for many new keys to come, as the share of keys that
    // have been new so far says: a base of a few keys on many lines keeps its small ones.
    void expectLookups(std::size_t more) noexcept {
        expected_ = lookups_ + more;
        if (more >= kManyLookups && lookups_ > 0 &&
            static_cast<double>(more) * static_cast<double>(size_) /
                    static_cast<double>(lookups_) >=
                static_cast<double>(kManyLookups)) {
            arena_.expectMany();
        }
    }

  private:
    static constexpr std::size_t kManyLookups = std::size_t{1} << 16;
    // A stored key in 8 bytes: 32 bits of its hash and its arena reference plus one (0: an
    // empty slot). The slot a search starts at comes from those 32 bits, so growing the
    // table never touches the keys.
    struct Entry {
        std::uint32_t tag;
        std::uint32_t ref;
    };
    // Eight entries to a cache line, none across two: a probe that stays within a line costs
    // one miss.
    static_assert(sizeof(Entry) == 8 && 64 % sizeof(Entry) == 0);
    // A home is a 32-bit tag times the capacity, shifted down by 32: that product needs 64
    // bits, and the capacity is at most 2^32.
    static_assert(sizeof(std::size_t) >= 8, "capacities up to 2^32 need a 64-bit size_t");
    static std::uint32_t tagOf(std::uint64_t hash) noexcept {
        return static_cast<std::uint32_t>(hash);
    }
    // The tag scaled to the capacity, which need not be a power of two: the table is sized to
    // the keys it is to hold.
    std::size_t home(std::uint32_t tag) const noexcept {
        return static_cast<std::size_t>((std::uint64_t{tag} * capacity_) >> 32);
    }
    std::size_t after(std::size_t at) const noexcept { return at + 1 == capacity_ ? 0 : at + 1; }
    // The slot holding `key`, or the empty slot where it would go.
    std::size_t find(const Staged& key) const noexcept;
    // Stores `key` (with `place` when there is one) in the empty slot `at` found for it.
    void add(std::size_t at, const Staged& key, const std::uint64_t* place);
    void allocate(std::size_t capacity);
    void grow();
    // Moves the entries of the old slots (released after) into the current ones.
    void rehash(Entry* old, std::size_t oldCapacity) noexcept;

    LargeBlocks& blocks_;
    const KeyFold* fold_;
    KeyArena arena_;
    mutable std::string scratch_;
    Entry* slots_ = nullptr;
    std::size_t capacity_ = 0;  // slots, at most 2^32
    std::size_t size_ = 0;
    std::size_t limit_ = 0;  // grows beyond this many keys (three quarters full)
    std::size_t lookups_ = 0;
    std::size_t expected_ = 0;   // lookups expected in all, or 0
    std::size_t arenaHeld_ = 0;  // the key store's bytes when held_ was last set
    std::size_t memoryLimit_ = 0;
    std::atomic<std::size_t> held_ = 0;
};

}  // namespace virudi
