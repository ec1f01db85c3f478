#include "keyIndex.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

std::uint64_t KeyIndex::hashOf(std::string_view folded) noexcept {
    return XXH3_64bits(folded.data(), folded.size());
}

void KeyIndex::prefetchMatch(const Staged& key) const {
    const auto it = set_.find(ByHash{static_cast<std::uint32_t>(key.hash)});
    if (it != set_.end()) {
        __builtin_prefetch(arena_.address(it->ref));
    }
}

bool KeyIndex::insert(const Staged& key) {
    if (set_.find(key) != set_.end()) {
        return false;
    }
    set_.insert(Entry{static_cast<std::uint32_t>(key.hash), arena_.store(key.folded)});
    return true;
}

}  // namespace virudi
