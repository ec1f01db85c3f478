// Which vector code runs. The x86-64 baseline (SSE2) runs everywhere; wider paths run only
// where the CPU has them and the system saves their registers, which is checked once.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
// The attribute that compiles one function for AVX-512 (BW, VL, VBMI, VBMI2) in a file built
// for the baseline; such a function is called only when cpu::avx512 is true.
#define VIRUDI_AVX512 1
#define VIRUDI_AVX512_FUNCTION \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
#else
#define VIRUDI_AVX512 0
#endif

#include <cstddef>

namespace virudi::cpu {

// What lies within one cache line: data written for every line by one thread is kept off the
// lines the other thread reads for every line, or each write would take the line away from
// the other core.
inline constexpr std::size_t kCacheLine = 64;

// True while the AVX-512 paths are in use: from start-up wherever the CPU and the system
// have them, unless VIRUDI_CPU=baseline is set in the environment.
extern bool avx512;

// True where the CPU has PREFETCHW (every AVX-512 CPU does, and most others).
extern const bool hasPrefetchW;

// Starts taking the cache line at `p` for writing: where another core last read the line,
// the stores to it then need not wait for that core to give it up, and loads behind those
// stores need not wait either. A read prefetch where there is no PREFETCHW.
inline void prefetchForWrite(const void* p) noexcept {
#if defined(__PRFCHW__) || !(defined(__x86_64__) && defined(__GNUC__))
    __builtin_prefetch(p, 1);
#else
    if (hasPrefetchW) {
        asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    } else {
        __builtin_prefetch(p, 1);
    }
#endif
}

// In a loop that waits for another thread: lets the core know (PAUSE on x86-64).
inline void pause() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_ia32_pause();
#endif
}

// Whether this CPU and system can run the AVX-512 paths at all.
bool hasAvx512() noexcept;
// Turns the AVX-512 paths on (where hasAvx512()) or off, for the whole process; tests use it
// to run the baseline paths on any CPU. Not to be called while a build runs.
void useAvx512(bool on) noexcept;

}  // namespace virudi::cpu
