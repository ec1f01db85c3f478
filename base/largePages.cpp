#include "largePages.h"

#include <new>

#include "osFile.h"

namespace virudi {

bool (*refuseLargeBlock)() noexcept = nullptr;

void* allocateLarge(std::size_t bytes) {
    if (refuseLargeBlock != nullptr && refuseLargeBlock()) {
        throw std::bad_alloc();
    }
    const std::size_t align = bytes >= kLargePage ? kLargePage : 64;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = allocateAligned(rounded == 0 ? align : rounded, align, align == kLargePage);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void releaseLarge(void* p) noexcept {
    releaseAligned(p);
}

}  // namespace virudi
