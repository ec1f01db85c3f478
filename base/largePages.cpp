/*
 * Gets aligned blocks from the system's allocator and turns a null result into std::bad_alloc, so
 * callers need no check.
 */
#include "largePages.h"

#include <new>

#include "osFile.h"

namespace virudi {

void* LargeBlocks::allocate(std::size_t bytes) {
    const std::size_t align = bytes >= kLargePage ? kLargePage : 64;
    // 100 bytes become 128 and 3 MiB become 4 MiB; 0 stays 0, so one whole unit is asked for
    // below.
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = allocateAligned(rounded == 0 ? align : rounded, align, align == kLargePage);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void LargeBlocks::release(void* p) noexcept {
    releaseAligned(p);
}

LargeBlocks& LargeBlocks::system() noexcept {
    static LargeBlocks blocks;
    return blocks;
}

}  // namespace virudi
