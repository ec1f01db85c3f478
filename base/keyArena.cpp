/*
 * Packs length-prefixed keys one after another into chunks and gives each a 32-bit number that
 * leads back to its bytes. Storing picks a chunk, writes the length, the key and an optional
 * 8-byte place, then builds the number from chunk and offset. Reading decodes the length first,
 * and the place is found just past the key's end. Nothing is moved or freed before the destructor,
 * so views of keys stay valid as long as the arena, which the block source must outlive.
 */
#include "keyArena.h"

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace virudi {

namespace {

constexpr std::size_t kMaxLengthBytes = 10;

// Seven bits go into each byte, lowest first, with the top bit set on all but the last: 300
// becomes 0xAC 0x02.
unsigned char* putLength(unsigned char* at, std::size_t n) {
    while (n >= 0x80) {
        *at++ = static_cast<unsigned char>(n | 0x80);
        n >>= 7;
    }
    *at++ = static_cast<unsigned char>(n);
    return at;
}

// Nothing bounds the loop but a byte below 0x80, so `at` must point at what putLength() wrote.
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

KeyArena::~KeyArena() {
    for (unsigned char* chunk : chunks_) {
        // Null entries are the further chunk numbers a huge key spans.
        if (chunk != nullptr) {
            blocks_.release(chunk);
        }
    }
}

std::string_view KeyArena::key(std::uint32_t ref) const noexcept {
    std::size_t n;
    const unsigned char* bytes = getLength(resolve(ref), n);
    return {reinterpret_cast<const char*>(bytes), n};
}

// Only for a key stored with a place: nothing in the record tells whether one follows.
std::uint64_t KeyArena::place(std::uint32_t ref) const noexcept {
    const std::string_view stored = key(ref);
    std::uint64_t place;
    std::memcpy(&place, stored.data() + stored.size(), sizeof place);
    return place;
}

void KeyArena::setPlace(std::uint32_t ref, std::uint64_t place) noexcept {
    const std::string_view stored = key(ref);
    // The chunks are the arena's own, written through its references.
    std::memcpy(const_cast<char*>(stored.data() + stored.size()), &place, sizeof place);
}

std::uint32_t KeyArena::store(std::string_view folded, const std::uint64_t* place) {
    const std::size_t extra = place != nullptr ? sizeof *place : 0;
    // An upper bound, with the longest length prefix: 5 key bytes and a place ask for 24 bytes,
    // though only 16 are then used.
    const std::size_t need = (folded.size() + extra + kMaxLengthBytes + kUnit - 1) / kUnit * kUnit;
    std::size_t chunk;
    std::size_t offset;
    const bool huge = need > kChunkSize / 4;
    if (huge) {
        const std::size_t spans = (need + kChunkSize - 1) / kChunkSize;
        if (chunks_.size() + spans > kMaxChunks) {
            throw std::length_error("too many distinct keys to index");
        }
        // Reserving first means that no later step can throw and leak the new block.
        chunks_.reserve(chunks_.size() + spans);
        chunk = chunks_.size();
        chunks_.push_back(static_cast<unsigned char*>(blocks_.allocate(need)));
        bytesHeld_ += need;
        chunks_.resize(chunk + spans, nullptr);
        offset = 0;
    } else {
        // Both are 0 at first, so the first ordinary key takes a chunk.
        if (need > chunkSize_ - chunkUsed_) {
            if (chunks_.size() + 1 > kMaxChunks) {
                throw std::length_error("too many distinct keys to index");
            }
            // The first chunks are small, so that a small base costs little memory: each of
            // them is four times the one before, up to the full size.
            std::size_t size = kChunkSize;
            if (smallChunksLeft_ != 0) {
                size = kFirstChunkSize << (2 * (kSmallChunks - smallChunksLeft_));
            }
            // A 100,000-byte key does not fit the first 64 KiB, so it gets a full-size chunk.
            if (size < need) {
                size = kChunkSize;
            }
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back(static_cast<unsigned char*>(blocks_.allocate(size)));
            bytesHeld_ += size;
            lastChunk_ = chunks_.size() - 1;
            chunkSize_ = size;
            chunkUsed_ = 0;
            if (smallChunksLeft_ != 0) {
                --smallChunksLeft_;
            }
        }
        chunk = lastChunk_;
        offset = chunkUsed_;
    }
    // A reference names the key's first 4-byte unit, in a chunk number that exists.
    assert(offset % kUnit == 0 && offset / kUnit < (std::size_t{1} << kOffsetBits));
    assert(chunk < kMaxChunks);
    unsigned char* at = chunks_[chunk] + offset;
    unsigned char* bytes = putLength(at, folded.size());
    if (!folded.empty()) {
        std::memcpy(bytes, folded.data(), folded.size());
    }
    if (place != nullptr) {
        std::memcpy(bytes + folded.size(), place, extra);
    }
    // A huge key leaves the current ordinary chunk open for the keys after it.
    if (!huge) {
        chunkUsed_ =
            offset + (static_cast<std::size_t>(bytes - at) + folded.size() + extra + kUnit - 1) /
                         kUnit * kUnit;
    }
    return static_cast<std::uint32_t>((chunk << kOffsetBits) | (offset / kUnit));
}

}  // namespace virudi
