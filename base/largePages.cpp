#include "largePages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace virudi {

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

}  // namespace virudi
