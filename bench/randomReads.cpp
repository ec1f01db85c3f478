// Reads 8-byte words at random places in blocks of several sizes, each in 2 MiB pages and
// written whole first, and prints the nanoseconds per read: what a random access costs on
// this machine as the memory read at random grows, the key table's and key store's lot.
// The reads are independent of each other, so that the processor overlaps their misses, as
// the prefetches of the lookups let it.
//
//   randomReads MIB...
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: randomReads MIB...\n", stderr);
        return 2;
    }
    for (int a = 1; a < argc; ++a) {
        const std::size_t bytes = std::strtoull(argv[a], nullptr, 10) << 20;
        void* p = mmap(nullptr, bytes + (2u << 20), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return 1;
        }
        auto* words = reinterpret_cast<std::uint64_t*>(
            (reinterpret_cast<std::uintptr_t>(p) + (2u << 20) - 1) &
            ~std::uintptr_t{(2u << 20) - 1});
        madvise(words, bytes, MADV_HUGEPAGE);
        std::memset(words, 1, bytes);
        const std::size_t n = bytes / 8;
        const std::size_t reads = 50'000'000;
        std::uint64_t x = 88172645463325252ull, sum = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < reads; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            sum += words[(x >> 16) % n];
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s MiB: %.2f ns a read (%llu)\n", argv[a], ns / reads,
                    static_cast<unsigned long long>(sum & 1));
        munmap(p, bytes + (2u << 20));
    }
}
