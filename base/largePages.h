// Memory for large tables read at random: blocks of 2 MiB or more are aligned to, and ask
// the kernel for, 2 MiB pages; small pages would cost a TLB miss and a page fault every 4 KiB.
#pragma once

#include <cstddef>

namespace virudi {

// Blocks from this size up take 2 MiB pages and are rounded up to whole ones.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Where the key index and its key store take their blocks. The system's is the one in use;
// a test hands in one of its own (one that runs out of memory on request, say).
class LargeBlocks {
  public:
    virtual ~LargeBlocks() = default;
    // A block of `bytes`, aligned to 64 bytes (2 MiB from kLargePage up); raises
    // std::bad_alloc.
    virtual void* allocate(std::size_t bytes);
    virtual void release(void* p) noexcept;

    static LargeBlocks& system() noexcept;
};

}  // namespace virudi
