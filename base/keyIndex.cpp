#include "keyIndex.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

KeyIndex::KeyIndex() {
    folded_.reserve(256);
}

std::size_t KeyIndex::Hash::operator()(std::string_view folded) const noexcept {
    return static_cast<std::size_t>(XXH3_64bits(folded.data(), folded.size()));
}

KeyIndex::Probe KeyIndex::fold(std::string_view key) {
    folded_.resize(key.size());
    char* out = folded_.data();
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[i] = static_cast<char>(foldByte(key[i]));
    }
    return {folded_, XXH3_64bits(out, key.size())};
}

std::string_view KeyIndex::store(std::string_view folded) {
    if (folded.size() > chunkLeft_) {
        const std::size_t size = folded.size() > kChunkSize / 4 ? folded.size() : kChunkSize;
        chunks_.emplace_back(new char[size]);
        if (size == folded.size()) {  // a huge key gets a chunk of its own
            std::memcpy(chunks_.back().get(), folded.data(), folded.size());
            return {chunks_.back().get(), folded.size()};
        }
        chunkFree_ = chunks_.back().get();
        chunkLeft_ = size;
    }
    char* at = chunkFree_;
    if (!folded.empty()) {
        std::memcpy(at, folded.data(), folded.size());
    }
    chunkFree_ += folded.size();
    chunkLeft_ -= folded.size();
    return {at, folded.size()};
}

bool KeyIndex::insert(std::string_view key) {
    const Probe probe = fold(key);
    if (set_.find(probe) != set_.end()) {
        return false;
    }
    set_.insert(store(probe.folded));
    return true;
}

bool KeyIndex::contains(std::string_view key) {
    return set_.find(fold(key)) != set_.end();
}

}  // namespace virudi
