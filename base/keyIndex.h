// The set of keys kept so far, folded to lower case, for constant-time lookups.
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
    struct Probe {
        std::string_view folded;
        std::uint64_t hash;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view folded) const noexcept;
        std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
        bool operator()(const Probe& a, std::string_view b) const noexcept { return a.folded == b; }
        bool operator()(std::string_view a, const Probe& b) const noexcept { return a == b.folded; }
    };

    Probe fold(std::string_view key);
    std::string_view store(std::string_view folded);

    // Folded keys live in large chunks that never move; the table holds views into them.
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* chunkFree_ = nullptr;
    std::size_t chunkLeft_ = 0;
    std::string folded_;  // reused for every key
    boost::unordered_flat_set<std::string_view, Hash, Equal> set_;
};

}  // namespace virudi
