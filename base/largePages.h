// Memory for large tables read at random: blocks of 2 MiB or more are aligned to, and ask
// the kernel for, 2 MiB pages; small pages would cost a TLB miss and a page fault every 4 KiB.
#pragma once

#include <cstddef>

namespace virudi {

// Blocks from this size up take 2 MiB pages and are rounded up to whole ones.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

void* allocateLarge(std::size_t bytes);  // raises std::bad_alloc
void releaseLarge(void* p) noexcept;

// Tests: asked before each block is taken, when set; a block it refuses is refused as if
// memory had run out. Set only while no build runs.
extern bool (*refuseLargeBlock)() noexcept;

}  // namespace virudi
