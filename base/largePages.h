// Memory for large tables read at random: blocks of 2 MiB or more are aligned to, and ask
// the kernel for, 2 MiB pages; small pages would cost a TLB miss and a page fault every 4 KiB.
#pragma once

#include <cstddef>

namespace virudi {

void* allocateLarge(std::size_t bytes);  // raises std::bad_alloc
void releaseLarge(void* p) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { releaseLarge(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace virudi
