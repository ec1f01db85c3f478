#include "keyIndex.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

KeyIndex::Staged KeyIndex::stage(std::string_view key, std::string& buffer) const {
    const std::string_view folded = fold_->fold(key, buffer);
    return {folded, XXH3_64bits(folded.data(), folded.size())};
}

void KeyIndex::prefetchMatch(const Staged& key) const {
    const auto it = set_.find(ByHash{static_cast<std::uint32_t>(key.hash)});
    if (it != set_.end()) {
        __builtin_prefetch(arena_.address(it->ref));
    }
}

bool KeyIndex::insert(const Staged& key) {
    bool added = false;
    set_.lazy_emplace(key, [&](const auto& construct) {
        construct(Entry{static_cast<std::uint32_t>(key.hash), arena_.store(key.folded)});
        added = true;
    });
    return added;
}

}  // namespace virudi
