#include "keyIndex.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace virudi {

namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocateLarge(std::size_t bytes) {
    const std::size_t align = bytes >= kHugePage ? kHugePage : 64;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (align == kHugePage) {
        ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; without it the pages are small
    }
    return p;
}

void releaseLarge(void* p) noexcept {
    std::free(p);
}

}  // namespace detail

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

KeyIndex::~KeyIndex() {
    set_.clear();
    for (unsigned char* chunk : chunks_) {
        if (chunk != nullptr) {
            detail::releaseLarge(chunk);
        }
    }
}

bool KeyIndex::Equal::operator()(const Entry& e, const Staged& s) const noexcept {
    if (e.hash != static_cast<std::uint32_t>(s.hash)) {
        return false;
    }
    std::size_t n;
    const unsigned char* bytes = getLength(index->resolve(e.ref), n);
    return n == s.folded.size() && (n == 0 || std::memcmp(bytes, s.folded.data(), n) == 0);
}

KeyIndex::Staged KeyIndex::stage(std::string_view key, std::string& buffer) {
    if (buffer.size() < key.size()) {
        buffer.resize(key.size() < 256 ? 256 : key.size());
    }
    char* out = buffer.data();
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[i] = static_cast<char>(foldByte(key[i]));
    }
    return {{out, key.size()}, XXH3_64bits(out, key.size())};
}

std::uint32_t KeyIndex::store(std::string_view folded) {
    const std::size_t need = (folded.size() + kMaxLengthBytes + 3) / 4 * 4;
    std::size_t chunk;
    std::size_t offset;
    const bool huge = need > kChunkSize / 4;
    if (huge) {  // a huge key gets a chunk of its own
        const std::size_t spans = (need + kChunkSize - 1) / kChunkSize;
        if (chunks_.size() + spans > kMaxChunks) {
            throw std::length_error("too many distinct keys to index");
        }
        chunks_.reserve(chunks_.size() + spans);
        chunk = chunks_.size();
        chunks_.push_back(static_cast<unsigned char*>(detail::allocateLarge(need)));
        chunks_.resize(chunk + spans, nullptr);
        offset = 0;
    } else {
        if (need > kChunkSize - chunkUsed_) {
            if (chunks_.size() + 1 > kMaxChunks) {
                throw std::length_error("too many distinct keys to index");
            }
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back(static_cast<unsigned char*>(detail::allocateLarge(kChunkSize)));
            lastChunk_ = chunks_.size() - 1;
            chunkUsed_ = 0;
        }
        chunk = lastChunk_;
        offset = chunkUsed_;
    }
    unsigned char* at = chunks_[chunk] + offset;
    unsigned char* bytes = putLength(at, folded.size());
    if (!folded.empty()) {
        std::memcpy(bytes, folded.data(), folded.size());
    }
    if (!huge) {
        chunkUsed_ = offset + (static_cast<std::size_t>(bytes - at) + folded.size() + 3) / 4 * 4;
    }
    return static_cast<std::uint32_t>((chunk << kOffsetBits) | (offset / 4));
}

void KeyIndex::prefetchMatch(const Staged& key) const {
    const auto it = set_.find(ByHash{static_cast<std::uint32_t>(key.hash)});
    if (it != set_.end()) {
        __builtin_prefetch(resolve(it->ref));
    }
}

bool KeyIndex::insert(const Staged& key) {
    bool added = false;
    set_.lazy_emplace(key, [&](const auto& construct) {
        construct(Entry{static_cast<std::uint32_t>(key.hash), store(key.folded)});
        added = true;
    });
    return added;
}

}  // namespace virudi
