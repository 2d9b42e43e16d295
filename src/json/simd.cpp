// The reader's choice of vector kernels (internal/simd.hpp), made once from
// what the processor reports.
#include "json/internal/simd.hpp"

#include <atomic>

namespace krovel::json::detail {

namespace {

bool processor_has_avx2() noexcept {
#if defined(KROVEL_JSON_AVX2_KERNELS)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

std::atomic<bool> g_allowed{true};

}  // namespace

bool avx2_kernels() noexcept {
    static const bool available = processor_has_avx2();
    return available && g_allowed.load(std::memory_order_relaxed);
}

void allow_avx2_kernels(bool allow) noexcept { g_allowed.store(allow, std::memory_order_relaxed); }

}  // namespace krovel::json::detail
