// Which vector kernels the reader runs: the build keeps the plain x86-64
// baseline (SSE2), and the AVX2 kernels (with BMI, PCLMUL and POPCNT, which
// every AVX2 processor has, still tested one by one) are chosen at run time.
// Engine-internal: only src/json and its tests include it.
//
// Every kernel computes exactly what its baseline twin computes; the choice
// changes speed only, never a result, a message or a position.
#pragma once

// Set where the AVX2 kernels are built at all (x86-64, where GCC builds single
// functions for AVX2 without raising the build's baseline); whether they run
// is asked of avx2_kernels() at run time.
#if defined(__x86_64__)
#include <immintrin.h>
#define KROVEL_JSON_AVX2_KERNELS 1
#endif

namespace krovel::json::detail {

// Whether the AVX2 kernels run: the processor has the instructions and no
// test has turned them off.
bool avx2_kernels() noexcept;

// For tests only (never reachable from the C interface): false makes every
// kernel take its baseline path, so that both paths are tested on one
// machine; true gives back what the processor allows.
void allow_avx2_kernels(bool allow) noexcept;

}  // namespace krovel::json::detail
