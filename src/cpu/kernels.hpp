// The one place that chooses processor kernels, for every folder above it
// (the UTF-8 check in src/text, the JSON reader's scans in src/json).
//
// The build keeps the plain x86-64 baseline (SSE2); wider kernels are
// functions built for one level each with that level's target attribute
// below, and run only when level() says the processor has it. Every kernel
// computes exactly what its baseline twin computes: the choice changes
// speed, never a result, a message or a position.
#pragma once

// Set where the wider kernels are built at all: on x86-64, where GCC builds
// single functions for SSSE3 or AVX2 without raising the build's baseline.
// Elsewhere every caller takes its baseline path.
#if defined(__x86_64__)
#include <immintrin.h>
#define KROVEL_X86_KERNELS 1

// The target attribute of each level's kernels, the only spelling in the
// library: `[[KROVEL_TARGET_AVX2]]`, or with more attributes
// `[[KROVEL_TARGET_AVX2, gnu::flatten]]`.
#define KROVEL_TARGET_SSSE3 gnu::target("ssse3")
#define KROVEL_TARGET_AVX2 gnu::target("avx2,bmi,pclmul,popcnt")
#endif

namespace krovel::cpu {

// The levels the library has kernels for, each including the ones before.
enum class Level : unsigned char {
    Baseline,  // the build's own instructions: no kernel chosen at run time
    Ssse3,     // byte shuffles on sixteen bytes
    Avx2,      // thirty-two bytes a step, with BMI, PCLMUL and POPCNT, which
               // every AVX2 processor has (still asked one by one)
};

inline constexpr Level kWidest = Level::Avx2;

// The widest level the processor offers (read once) and the test cap allows.
Level level() noexcept;

// For tests only (never reachable from the C interface): no kernel above
// `cap` runs from now on, so that one machine runs a table on each path;
// cap_level(kWidest) gives back what the processor allows.
void cap_level(Level cap) noexcept;

}  // namespace krovel::cpu
