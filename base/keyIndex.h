// The set of keys kept so far, folded to lower case, for constant-time exact lookups.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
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
    // A key folded to lower case, with its hash, ready to be looked up.
    struct Staged {
        std::string_view folded;
        std::uint64_t hash;
    };

    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // Folds `key` into `buffer` (reused from call to call) and hashes it.
    static Staged stage(std::string_view key, std::string& buffer);
    // Starts loading the part of the table a later insert() of `key` will look at.
    void prefetch(const Staged& key) const { set_.prefetch(key); }
    // Once that part is loaded: starts loading the stored key that insert() will compare
    // `key` with, if there is one.
    void prefetchMatch(const Staged& key) const;
    // Adds the key unless an equal one (case-insensitively) is there; true when added.
    bool insert(const Staged& key);
    bool insert(std::string_view key) { return insert(stage(key, scratch_)); }
    // True when an equal key is there.
    bool contains(std::string_view key) const { return set_.contains(stage(key, scratch_)); }

    std::size_t size() const noexcept { return set_.size(); }

  private:
    // A stored key in 8 bytes: 32 bits of its hash, and where its folded bytes lie (a
    // length prefix, then the bytes) as a chunk number and a 4-byte-unit offset in it. The
    // hash is kept so that growing the table never touches the keys.
    struct Entry {
        std::uint32_t hash;
        std::uint32_t ref;
    };
    // Looks for an entry by hash alone, without touching the stored keys.
    struct ByHash {
        std::uint32_t hash;
    };
    static std::size_t spread(std::uint32_t h) noexcept {  // 32 bits over all 64
        std::uint64_t x = h;
        x ^= x >> 16;
        x *= 0x85EBCA6B9E3779B1ull;
        x ^= x >> 29;
        x *= 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(x ^ (x >> 32));
    }
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const Entry& e) const noexcept { return spread(e.hash); }
        std::size_t operator()(const Staged& s) const noexcept {
            return spread(static_cast<std::uint32_t>(s.hash));
        }
        std::size_t operator()(const ByHash& h) const noexcept { return spread(h.hash); }
    };
    struct Equal {
        using is_transparent = void;
        const KeyIndex* index;
        bool operator()(const Entry& a, const Entry& b) const noexcept { return a.ref == b.ref; }
        bool operator()(const Entry& e, const Staged& s) const noexcept;
        bool operator()(const Staged& s, const Entry& e) const noexcept { return (*this)(e, s); }
        bool operator()(const Entry& e, const ByHash& h) const noexcept { return e.hash == h.hash; }
        bool operator()(const ByHash& h, const Entry& e) const noexcept { return e.hash == h.hash; }
    };

    static constexpr unsigned kOffsetBits = 20;  // 4-byte units in a chunk
    static constexpr std::size_t kChunkSize = std::size_t{4} << kOffsetBits;
    static constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - kOffsetBits);

    const unsigned char* resolve(std::uint32_t ref) const noexcept {
        return chunks_[ref >> kOffsetBits] + std::size_t{ref & ((1u << kOffsetBits) - 1)} * 4;
    }
    std::uint32_t store(std::string_view folded);

    // Folded keys live in chunks that never move; the table refers into them. A huge key
    // has a chunk of its own, which takes as many chunk numbers as it spans.
    std::vector<unsigned char*> chunks_;
    std::size_t chunkUsed_ = kChunkSize;  // bytes used in the last ordinary chunk
    std::size_t lastChunk_ = 0;
    mutable std::string scratch_;
    absl::flat_hash_set<Entry, Hash, Equal, detail::LargeAllocator<Entry>> set_{0, Hash{},
                                                                                Equal{this}};
};

}  // namespace virudi
