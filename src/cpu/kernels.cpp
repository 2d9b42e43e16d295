// The kernel level (kernels.hpp): the processor's features read once, then
// capped by the tests' switch.
#include "cpu/kernels.hpp"

#include <atomic>

namespace krovel::cpu {

namespace {

Level processor_level() noexcept {
#if defined(KROVEL_X86_KERNELS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3") == 0) return Level::Baseline;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul") &&
        __builtin_cpu_supports("popcnt")) {
        return Level::Avx2;
    }
    return Level::Ssse3;
#else
    return Level::Baseline;
#endif
}

std::atomic<Level> g_cap{kWidest};

}  // namespace

Level level() noexcept {
    static const Level processor = processor_level();
    const Level cap = g_cap.load(std::memory_order_relaxed);
    return cap < processor ? cap : processor;
}

void cap_level(Level cap) noexcept { g_cap.store(cap, std::memory_order_relaxed); }

}  // namespace krovel::cpu
