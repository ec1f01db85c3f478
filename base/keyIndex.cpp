#include "keyIndex.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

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
        detail::releaseLarge(chunk);
    }
}

bool KeyIndex::Equal::operator()(const Entry& a, const Entry& b) const noexcept {
    if (a.hash != b.hash) {
        return false;
    }
    std::size_t na;
    std::size_t nb;
    const unsigned char* pa = getLength(a.stored, na);
    const unsigned char* pb = getLength(b.stored, nb);
    return na == nb && (na == 0 || std::memcmp(pa, pb, na) == 0);
}

KeyIndex::Entry KeyIndex::stage(std::string_view key) {
    const std::size_t need = key.size() + kMaxLengthBytes;
    unsigned char* at;
    stagedAlone_ = need > kChunkSize / 4;
    if (stagedAlone_) {  // a huge key gets a chunk of its own
        chunks_.reserve(chunks_.size() + 1);
        at = static_cast<unsigned char*>(detail::allocateLarge(need));
        chunks_.push_back(at);
    } else {
        if (need > chunkLeft_) {
            chunks_.reserve(chunks_.size() + 1);
            chunkFree_ = static_cast<unsigned char*>(detail::allocateLarge(kChunkSize));
            chunks_.push_back(chunkFree_);
            chunkLeft_ = kChunkSize;
        }
        at = chunkFree_;
    }
    unsigned char* out = putLength(at, key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[i] = foldByte(key[i]);
    }
    return {XXH3_64bits(out, key.size()), at};
}

void KeyIndex::claim(const Entry& e) noexcept {
    if (stagedAlone_) {
        return;
    }
    std::size_t n;
    const unsigned char* end = getLength(e.stored, n) + n;
    const auto used = static_cast<std::size_t>(end - e.stored);
    chunkFree_ += used;
    chunkLeft_ -= used;
}

bool KeyIndex::insert(std::string_view key) {
    const Entry staged = stage(key);
    if (!set_.insert(staged).second) {
        if (stagedAlone_) {
            detail::releaseLarge(chunks_.back());
            chunks_.pop_back();
        }
        return false;
    }
    claim(staged);
    return true;
}

bool KeyIndex::contains(std::string_view key) {
    const Entry staged = stage(key);
    const bool found = set_.find(staged) != set_.end();
    if (stagedAlone_) {
        detail::releaseLarge(chunks_.back());
        chunks_.pop_back();
    }
    return found;
}

}  // namespace virudi
