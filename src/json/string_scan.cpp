// The reader's scan of long string content (internal/scan.hpp): thirty-two
// bytes a step with AVX2, chosen at run time (internal/simd.hpp); the last
// bytes, and processors without AVX2, take the baseline scan.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "json/internal/scan.hpp"
#include "json/internal/simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define KROVEL_SCAN_AVX2 1
#endif

namespace krovel::json::detail {

#if defined(KROVEL_SCAN_AVX2)
namespace {

[[gnu::target("avx2,bmi")]] std::size_t next_special_avx2(const unsigned char* p, std::size_t i,
                                                          std::size_t n) noexcept {
    while (n - i >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
        const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
        // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
        const auto mask = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, slash), control)));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 32;
    }
    return next_special(p, i, n);
}

}  // namespace
#endif

std::size_t next_special_far(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
#if defined(KROVEL_SCAN_AVX2)
    if (avx2_kernels()) return next_special_avx2(p, i, n);
#endif
    return next_special(p, i, n);
}

}  // namespace krovel::json::detail
