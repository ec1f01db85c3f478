// The folded keys kept so far, each stored once, packed into large chunks that never move,
// and named by a 32-bit reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "largePages.h"

namespace virudi {

class KeyArena {
  public:
    explicit KeyArena(LargeBlocks& blocks = LargeBlocks::system()) : blocks_(blocks) {}
    ~KeyArena();
    KeyArena(const KeyArena&) = delete;
    KeyArena& operator=(const KeyArena&) = delete;

    // Stores a copy of `folded`; raises std::length_error when the references run out.
    std::uint32_t store(std::string_view folded) { return store(folded, nullptr); }
    // The same with 8 bytes of the caller's after the key (where its line was, say).
    std::uint32_t store(std::string_view folded, std::uint64_t place) {
        return store(folded, &place);
    }
    // The 8 bytes stored with the key by store(folded, place), and those bytes changed.
    std::uint64_t place(std::uint32_t ref) const noexcept;
    void setPlace(std::uint32_t ref, std::uint64_t place) noexcept;
    // Where the key lies, to prefetch it.
    const void* address(std::uint32_t ref) const noexcept { return resolve(ref); }
    // The stored key.
    std::string_view key(std::uint32_t ref) const noexcept;
    // Many keys are to come: the next chunks are of the full size at once, whose 2 MiB pages
    // cost one fault each instead of one every 4 KiB.
    void expectMany() noexcept { smallChunksLeft_ = 0; }
    // The bytes of every chunk taken.
    std::size_t bytesHeld() const noexcept { return bytesHeld_; }
    // The most keys one arena can name: 16 GiB (the references' reach, below).
    static constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 34;

  private:
    // Layout of a reference: the upper 32 - kOffsetBits bits are a chunk number, the lower
    // kOffsetBits an offset in 4-byte units within the chunk. Keys start on 4-byte boundaries,
    // so a full-size chunk of 4 MiB is addressed with 20 bits, and 4,096 chunk numbers cover
    // 16 GiB of keys. Each key is a LEB128 length (one byte below 128, two below 16384), then
    // its bytes, then the place stored with it, if any (8 bytes, unaligned).
    static constexpr unsigned kOffsetBits = 20;
    static constexpr std::size_t kUnit = 4;
    static constexpr std::size_t kChunkSize = kUnit << kOffsetBits;
    static constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - kOffsetBits);
    // Every offset in a full-size chunk fits its bits, and a chunk number with an offset
    // fits 32 bits: resolve() takes the two apart with no check.
    static_assert(kChunkSize / kUnit == std::size_t{1} << kOffsetBits);
    static_assert(kMaxChunks * (kChunkSize / kUnit) == std::size_t{1} << 32);
    static_assert(kMostBytes == std::uint64_t{kMaxChunks} * kChunkSize);

    std::uint32_t store(std::string_view folded, const std::uint64_t* place);
    const unsigned char* resolve(std::uint32_t ref) const noexcept {
        return chunks_[ref >> kOffsetBits] + std::size_t{ref & ((1u << kOffsetBits) - 1)} * kUnit;
    }

    LargeBlocks& blocks_;
    // A huge key has a chunk of its own, which takes as many chunk numbers as it spans.
    std::vector<unsigned char*> chunks_;
    static constexpr std::size_t kFirstChunkSize = std::size_t{64} << 10;
    static constexpr std::size_t kSmallChunks = 3;  // 64 KiB, 256 KiB, 1 MiB
    static_assert((kFirstChunkSize << (2 * (kSmallChunks - 1))) < kChunkSize);
    std::size_t chunkSize_ = 0;  // of the last ordinary chunk
    std::size_t chunkUsed_ = 0;  // bytes used in it
    std::size_t smallChunksLeft_ = kSmallChunks;
    std::size_t lastChunk_ = 0;
    std::size_t bytesHeld_ = 0;
};

}  // namespace virudi
