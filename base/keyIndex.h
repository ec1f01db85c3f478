// The set of keys kept so far, folded, for constant-time exact lookups: Boost.Unordered's
// flat set of 8-byte entries over a KeyArena.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keyArena.h"
#include "keys.h"
#include "largePages.h"

namespace virudi {

class KeyIndex {
  public:
    // A folded key with its hash, ready to be looked up.
    struct Staged {
        std::string_view folded;
        std::uint64_t hash;
    };

    explicit KeyIndex(const KeyFold& fold = cp1251Fold()) : fold_(&fold) {}
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // Folds from now on with `fold`; keys already in agree with it (ASCII before the encoding
    // of `auto` is known).
    void useFold(const KeyFold& fold) noexcept { fold_ = &fold; }
    // Folds `key` into `buffer` (reused from call to call) and hashes it.
    Staged stage(std::string_view key, std::string& buffer) const {
        const std::string_view folded = fold_->fold(key, buffer);
        return {folded, hashOf(folded)};
    }
    // The hash of a folded key.
    static std::uint64_t hashOf(std::string_view folded) noexcept;
    // Some lines ahead of insert(): finds the stored key that insert() will compare `key`
    // with, if there is one, and starts loading it; the part of the table it looks at then
    // stays loaded for insert() too.
    void prefetchMatch(const Staged& key) const;
    // Adds the key unless an equal one is there; true when added.
    bool insert(const Staged& key);
    bool insert(std::string_view key) { return insert(stage(key, scratch_)); }
    // True when an equal key is there.
    bool contains(std::string_view key) const { return set_.contains(stage(key, scratch_)); }

    std::size_t size() const noexcept { return set_.size(); }

  private:
    // A stored key in 8 bytes: 32 bits of its hash and its arena reference. The hash is
    // kept so that growing the table never touches the keys.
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
        const KeyArena* arena;
        bool operator()(const Entry& a, const Entry& b) const noexcept { return a.ref == b.ref; }
        bool operator()(const Entry& e, const Staged& s) const noexcept {
            return e.hash == static_cast<std::uint32_t>(s.hash) && arena->key(e.ref) == s.folded;
        }
        bool operator()(const Staged& s, const Entry& e) const noexcept { return (*this)(e, s); }
        bool operator()(const Entry& e, const ByHash& h) const noexcept { return e.hash == h.hash; }
        bool operator()(const ByHash& h, const Entry& e) const noexcept { return e.hash == h.hash; }
    };

    const KeyFold* fold_;
    KeyArena arena_;  // declared before the set, which refers into it
    mutable std::string scratch_;
    boost::unordered_flat_set<Entry, Hash, Equal, LargeAllocator<Entry>> set_{0, Hash{},
                                                                              Equal{&arena_}};
};

}  // namespace virudi
