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

namespace virudi::cpu {

// True while the AVX-512 paths are in use: from start-up wherever the CPU and the system
// have them, unless VIRUDI_CPU=baseline is set in the environment.
extern bool avx512;

// Whether this CPU and system can run the AVX-512 paths at all.
bool hasAvx512() noexcept;
// Turns the AVX-512 paths on (where hasAvx512()) or off, for the whole process; tests use it
// to run the baseline paths on any CPU. Not to be called while a build runs.
void useAvx512(bool on) noexcept;

}  // namespace virudi::cpu
