// The set of keys kept so far, folded to lower case, for constant-time exact lookups.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "baseFile.h"

namespace virudi {

namespace detail {

// Large blocks aligned to, and asking the kernel for, 2 MiB pages: the index is read at
// random, and small pages would cost a TLB miss and a page fault every 4 KiB.
void* allocateLarge(std::size_t bytes);
void releaseLarge(void* p) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { releaseLarge(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace detail

class KeyIndex {
  public:
    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // Adds the key unless an equal one (case-insensitively) is there; true when added.
    bool insert(std::string_view key);
    // True when an equal key is there.
    bool contains(std::string_view key);

    std::size_t size() const noexcept { return set_.size(); }

  private:
    // A stored key: its hash, and where its folded bytes lie (a length prefix, then the
    // bytes). The hash is kept so that growing the table never touches the keys.
    struct Entry {
        std::uint64_t hash;
        const unsigned char* stored;
    };
    struct Hash {
        using is_avalanching = void;  // XXH3 mixes well; no extra mixing needed
        std::size_t operator()(const Entry& e) const noexcept { return e.hash; }
    };
    struct Equal {
        bool operator()(const Entry& a, const Entry& b) const noexcept;
    };

    // Folds `key` into the free end of the arena, not yet claiming the space.
    Entry stage(std::string_view key);
    void claim(const Entry& e) noexcept;

    // Folded keys live in large chunks that never move; the table points into them. A key is
    // folded straight into the free end of the current chunk and kept there only if new.
    static constexpr std::size_t kChunkSize = std::size_t{4} << 20;
    std::vector<unsigned char*> chunks_;
    unsigned char* chunkFree_ = nullptr;
    std::size_t chunkLeft_ = 0;
    bool stagedAlone_ = false;  // the staged key got a chunk of its own
    boost::unordered_flat_set<Entry, Hash, Equal, detail::LargeAllocator<Entry>> set_;
};

}  // namespace virudi
