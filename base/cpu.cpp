#include "cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace virudi::cpu {

bool hasAvx512() noexcept {
#if VIRUDI_AVX512
    // The checks include the system's: without the AVX-512 state saved (XCR0) they are false.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    }();
    return has;
#else
    return false;
#endif
}

// CPUID leaf 0x80000001, ECX bit 8 (not every compiler's __builtin_cpu_supports knows it).
const bool hasPrefetchW = [] {
#if defined(__x86_64__) && defined(__GNUC__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
#else
    return false;
#endif
}();

namespace {
bool atStart() noexcept {
    const char* asked = std::getenv("VIRUDI_CPU");
    return hasAvx512() && (asked == nullptr || std::strcmp(asked, "baseline") != 0);
}
}  // namespace

bool avx512 = atStart();

void useAvx512(bool on) noexcept {
    avx512 = on && hasAvx512();
}

}  // namespace virudi::cpu
