#include "keyIndex.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

namespace {

// Key lengths are stored as LEB128: one byte below 128, two below 16384.
constexpr std::size_t kMaxLengthBytes = 10;

unsigned char* putLength(unsigned char* at, std::size_t n) {
    while (n >= 0x80) {
        *at++ = static_cast<unsigned char>(n | 0x80);
        n >>= 7;
    }
    *at++ = static_cast<unsigned char>(n);
    return at;
}

const unsigned char* getLength(const unsigned char* at, std::size_t& n) {
    n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char b = *at++;
        n |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            return at;
        }
    }
}

}  // namespace

KeyIndex::KeyIndex() {
    folded_.reserve(256);
}

bool KeyIndex::Equal::operator()(const Probe& p, const Entry& e) const noexcept {
    if (p.hash != e.hash) {
        return false;
    }
    std::size_t n;
    const unsigned char* bytes = getLength(e.stored, n);
    return n == p.folded.size() && (n == 0 || std::memcmp(bytes, p.folded.data(), n) == 0);
}

KeyIndex::Probe KeyIndex::fold(std::string_view key) {
    folded_.resize(key.size());
    char* out = folded_.data();
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[i] = static_cast<char>(foldByte(key[i]));
    }
    return {folded_, XXH3_64bits(out, key.size())};
}

const unsigned char* KeyIndex::store(std::string_view folded) {
    const std::size_t need = folded.size() + kMaxLengthBytes;
    if (need > chunkLeft_) {
        if (need > kChunkSize / 4) {  // a huge key gets a chunk of its own
            chunks_.emplace_back(new unsigned char[need]);
            unsigned char* at = chunks_.back().get();
            std::memcpy(putLength(at, folded.size()), folded.data(), folded.size());
            return at;
        }
        chunks_.emplace_back(new unsigned char[kChunkSize]);
        chunkFree_ = chunks_.back().get();
        chunkLeft_ = kChunkSize;
    }
    unsigned char* at = chunkFree_;
    unsigned char* bytes = putLength(at, folded.size());
    if (!folded.empty()) {
        std::memcpy(bytes, folded.data(), folded.size());
    }
    const std::size_t used = static_cast<std::size_t>(bytes - at) + folded.size();
    chunkFree_ += used;
    chunkLeft_ -= used;
    return at;
}

bool KeyIndex::insert(std::string_view key) {
    const Probe probe = fold(key);
    if (set_.find(probe) != set_.end()) {
        return false;
    }
    set_.insert(Entry{probe.hash, store(probe.folded)});
    return true;
}

bool KeyIndex::contains(std::string_view key) {
    return set_.find(fold(key)) != set_.end();
}

}  // namespace virudi
