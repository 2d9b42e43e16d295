// The reader's scan of long string content (internal/scan.hpp): thirty-two
// bytes a step with AVX2, chosen at run time (cpu/kernels.hpp); the last
// bytes, and processors without AVX2, take the baseline scan.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "cpu/kernels.hpp"
#include "json/internal/scan.hpp"

namespace krovel::json::detail {

#if defined(KROVEL_X86_KERNELS)
namespace {

[[KROVEL_TARGET_AVX2]] std::size_t next_special_avx2(const unsigned char* p, std::size_t i,
                                                    std::size_t n) noexcept {
    while (n - i >= 32) {
        const unsigned mask = special_mask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 32;
    }
    return next_special(p, i, n);
}

}  // namespace
#endif

std::size_t next_special_far(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
#if defined(KROVEL_X86_KERNELS)
    if (cpu::level() >= cpu::Level::Avx2) return next_special_avx2(p, i, n);
#endif
    return next_special(p, i, n);
}

}  // namespace krovel::json::detail
