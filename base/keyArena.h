// The folded keys kept so far, each stored once, packed into large chunks that never move,
// and named by a 32-bit reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace virudi {

class KeyArena {
  public:
    KeyArena() = default;
    ~KeyArena();
    KeyArena(const KeyArena&) = delete;
    KeyArena& operator=(const KeyArena&) = delete;

    // Stores a copy of `folded`; raises std::length_error when the references run out.
    std::uint32_t store(std::string_view folded);
    // Where the key lies, to prefetch it.
    const void* address(std::uint32_t ref) const noexcept { return resolve(ref); }
    // The stored key.
    std::string_view key(std::uint32_t ref) const noexcept;
    // Many keys are to come: the next chunks are of the full size at once, whose 2 MiB pages
    // cost one fault each instead of one every 4 KiB.
    void expectMany() noexcept { smallChunksLeft_ = 0; }
    // Called by one other thread while this one stores, when it has nothing else to do: takes
    // a full-size chunk and makes its pages ready, 2 MiB a call, so that the thread storing
    // finds the chunk ready when it comes to need one. False when one is ready already (or
    // there is no memory for it).
    bool prepareSpare() noexcept;

  private:
    // A reference is a chunk number and an offset in 4-byte units; each key is a LEB128
    // length (one byte below 128, two below 16384), then its bytes.
    static constexpr unsigned kOffsetBits = 20;
    static constexpr std::size_t kChunkSize = std::size_t{4} << kOffsetBits;
    static constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - kOffsetBits);

    const unsigned char* resolve(std::uint32_t ref) const noexcept {
        return chunks_[ref >> kOffsetBits] + std::size_t{ref & ((1u << kOffsetBits) - 1)} * 4;
    }

    // A huge key has a chunk of its own, which takes as many chunk numbers as it spans.
    std::vector<unsigned char*> chunks_;
    static constexpr std::size_t kFirstChunkSize = std::size_t{64} << 10;
    static constexpr std::size_t kSmallChunks = 3;  // 64 KiB, 256 KiB, 1 MiB
    std::size_t chunkSize_ = 0;                     // of the last ordinary chunk
    std::size_t chunkUsed_ = 0;                     // bytes used in it
    std::size_t smallChunksLeft_ = kSmallChunks;
    std::size_t lastChunk_ = 0;
    // A full-size chunk made ready by prepareSpare(), taken by the next one needed.
    std::atomic<unsigned char*> spare_ = nullptr;
    // The one being made ready and how far, touched only by the thread that prepares.
    unsigned char* preparing_ = nullptr;
    std::size_t prepared_ = 0;
};

}  // namespace virudi
