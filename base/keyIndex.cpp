#include "keyIndex.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

namespace {
constexpr std::size_t kFirstCapacity = std::size_t{1} << 10;
// A growth with a guess makes the table at least a quarter larger (twice as large when there
// is none). Until this many lookups have shown the share of new keys, a guess is not trusted
// far: one growth then makes the table at most kMostGrowth times as large. After, it goes to
// the room guessed at once, however large: a table that grows again late rehashes millions of
// keys while the other thread waits.
constexpr std::size_t kMostGrowth = 16;
constexpr std::size_t kTrustedLookups = std::size_t{1} << 16;
// A home is the 32-bit tag scaled to the capacity.
constexpr std::size_t kMostCapacity = std::size_t{1} << 32;
}  // namespace

KeyIndex::KeyIndex(const KeyFold& fold, LargeBlocks& blocks)
    : blocks_(blocks), fold_(&fold), arena_(blocks) {
    allocate(kFirstCapacity);
}

KeyIndex::~KeyIndex() {
    if (slots_ != nullptr) {
        blocks_.release(slots_);
    }
}

void KeyIndex::releaseSlots() noexcept {
    if (slots_ != nullptr) {
        blocks_.release(slots_);
    }
    slots_ = nullptr;
    capacity_ = 0;
    limit_ = 0;
    held_.store(arenaHeld_, std::memory_order_relaxed);
}

std::uint64_t KeyIndex::hashOf(std::string_view folded) noexcept {
    return XXH3_64bits(folded.data(), folded.size());
}

void KeyIndex::allocate(std::size_t capacity) {
    assert(capacity <= kMostCapacity);
    slots_ = static_cast<Entry*>(blocks_.allocate(capacity * sizeof(Entry)));
    std::memset(slots_, 0, capacity * sizeof(Entry));
    capacity_ = capacity;
    limit_ = capacity / 4 * 3;
    held_.store(capacity * sizeof(Entry) + arenaHeld_, std::memory_order_relaxed);
}

void KeyIndex::grow() {
    Entry* const old = slots_;
    const std::size_t oldCapacity = capacity_;
    if (oldCapacity == kMostCapacity) {
        throw std::length_error("too many distinct keys to index");
    }
    std::size_t capacity = oldCapacity * 2;
    if (expected_ > lookups_) {
        // Room for the keys guessed to come and a tenth more, the table then at most about
        // two thirds full.
        const double newShare = static_cast<double>(size_) / static_cast<double>(lookups_);
        const double keys =
            static_cast<double>(size_) + newShare * static_cast<double>(expected_ - lookups_);
        const double wanted = keys * 1.1 / 3 * 4;
        capacity = oldCapacity + oldCapacity / 4;
        const double most = lookups_ < kTrustedLookups
                                ? static_cast<double>(oldCapacity * kMostGrowth)
                                : static_cast<double>(kMostCapacity);
        if (wanted > most) {
            capacity = static_cast<std::size_t>(most);
        } else if (wanted > static_cast<double>(capacity)) {
            capacity = static_cast<std::size_t>(wanted);
        }
    }
    if (memoryLimit_ != 0) {  // no guess past the limit; a step when there is no room left
        const std::size_t within =
            (memoryLimit_ - std::min(memoryLimit_, arenaHeld_)) / sizeof(Entry);
        capacity = std::max(std::min(capacity, within), std::min(oldCapacity * 2, kMostCapacity));
    }
    // Whole pages, 2 MiB ones from that size up: room beyond the capacity would be lost.
    const std::size_t page =
        (capacity * sizeof(Entry) >= kLargePage ? kLargePage : 4096) / sizeof(Entry);
    capacity = std::min((capacity + page - 1) / page * page, kMostCapacity);
    const std::size_t oneStep = std::min(oldCapacity * 2, kMostCapacity);
    try {
        allocate(capacity);
    } catch (const std::bad_alloc&) {  // the table is as it was
        if (capacity <= oneStep) {
            throw;
        }
        allocate(oneStep);  // the guess asked too much: one step will do
    }
    rehash(old, oldCapacity);
}

void KeyIndex::rehash(Entry* old, std::size_t oldCapacity) noexcept {
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i].ref != 0) {
            std::size_t at = home(old[i].tag);
            while (slots_[at].ref != 0) {
                at = after(at);
            }
            slots_[at] = old[i];
        }
    }
    blocks_.release(old);
}

void KeyIndex::reserve(std::size_t keys) {
    const std::size_t capacity = std::min(keys / 3 * 4 + 4, kMostCapacity);
    if (capacity <= capacity_) {
        return;
    }
    Entry* const old = slots_;
    const std::size_t oldCapacity = capacity_;
    allocate(capacity);
    rehash(old, oldCapacity);
}

std::size_t KeyIndex::find(const Staged& key) const noexcept {
    const std::uint32_t tag = tagOf(key.hash);
    for (std::size_t at = home(tag);; at = after(at)) {
        const Entry e = slots_[at];
        if (e.ref == 0 || (e.tag == tag && arena_.key(e.ref - 1) == key.folded)) {
            return at;
        }
    }
}

void KeyIndex::prefetchMatch(const Staged& key) const noexcept {
    const std::uint32_t tag = tagOf(key.hash);
    for (std::size_t at = home(tag);; at = after(at)) {
        const Entry e = slots_[at];
        if (e.ref == 0) {
            return;
        }
        if (e.tag == tag) {
            __builtin_prefetch(arena_.address(e.ref - 1));
            return;
        }
    }
}

bool KeyIndex::insert(const Staged& key) {
    ++lookups_;
    const std::size_t at = find(key);
    if (slots_[at].ref != 0) {
        return false;
    }
    add(at, key, nullptr);
    return true;
}

std::uint64_t KeyIndex::insert(const Staged& key, std::uint64_t place) {
    ++lookups_;
    const std::size_t at = find(key);
    if (slots_[at].ref != 0) {
        return arena_.place(slots_[at].ref - 1);
    }
    add(at, key, &place);
    return kAdded;
}

std::uint64_t KeyIndex::replace(const Staged& key, std::uint64_t place, std::uint64_t keptBelow) {
    ++lookups_;
    const std::size_t at = find(key);
    if (slots_[at].ref == 0) {
        add(at, key, &place);
        return kAdded;
    }
    const std::uint32_t ref = slots_[at].ref - 1;
    const std::uint64_t was = arena_.place(ref);
    if (was >= keptBelow) {
        arena_.setPlace(ref, place);
    }
    return was;
}

std::uint64_t KeyIndex::placeOf(const Staged& key) const noexcept {
    const std::size_t at = find(key);
    return slots_[at].ref != 0 ? arena_.place(slots_[at].ref - 1) : kAdded;
}

void KeyIndex::add(std::size_t at, const Staged& key, const std::uint64_t* place) {
    const std::uint32_t ref =
        place != nullptr ? arena_.store(key.folded, *place) : arena_.store(key.folded);
    if (ref == std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many distinct keys to index");
    }
    if (size_ == limit_) {
        grow();
        at = find(key);
    }
    slots_[at] = Entry{tagOf(key.hash), ref + 1};
    ++size_;
    if (arena_.bytesHeld() != arenaHeld_) {  // a new chunk of keys
        arenaHeld_ = arena_.bytesHeld();
        held_.store(capacity_ * sizeof(Entry) + arenaHeld_, std::memory_order_relaxed);
    }
}

bool KeyIndex::contains(std::string_view key) const {
    return slots_[find(stage(key, scratch_))].ref != 0;
}

}  // namespace virudi
