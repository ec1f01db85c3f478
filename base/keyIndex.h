// The set of keys kept so far, folded to lower case, for constant-time exact lookups.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseFile.h"

namespace virudi {

class KeyIndex {
  public:
    KeyIndex();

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
    // A key being looked up: folded bytes and hash.
    struct Probe {
        std::string_view folded;
        std::uint64_t hash;
    };
    struct Hash {
        using is_transparent = void;
        using is_avalanching = void;  // XXH3 mixes well; no extra mixing needed
        std::size_t operator()(const Entry& e) const noexcept { return e.hash; }
        std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Entry& a, const Entry& b) const noexcept {
            return a.stored == b.stored;
        }
        bool operator()(const Probe& p, const Entry& e) const noexcept;
        bool operator()(const Entry& e, const Probe& p) const noexcept { return (*this)(p, e); }
    };

    Probe fold(std::string_view key);
    const unsigned char* store(std::string_view folded);

    // Folded keys live in large chunks that never move; the table points into them.
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
    std::vector<std::unique_ptr<unsigned char[]>> chunks_;
    unsigned char* chunkFree_ = nullptr;
    std::size_t chunkLeft_ = 0;
    std::string folded_;  // reused for every key
    boost::unordered_flat_set<Entry, Hash, Equal> set_;
};

}  // namespace virudi
