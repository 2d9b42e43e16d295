// The scan shared by the reader and the writer: the next byte inside a JSON
// string's content that is not plain (a quotation mark, a backslash or a
// byte below 0x20).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu/kernels.hpp"

namespace krovel::json::detail {

// Index of the first quotation mark, backslash or control byte at or after
// `i`, or `n`, eight bytes at a time. In a word with a
// flagged byte the lowest flag is always a real one (a false flag can only
// sit above a true one), so the position comes straight from the flag.
inline size_t next_special_words(const unsigned char* p, size_t i, size_t n) noexcept {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t quote = w ^ (ones * '"');
        const uint64_t slash = w ^ (ones * '\\');
        const uint64_t t =
            (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & (ones * 0x80);
        if (t != 0) return i + static_cast<size_t>(std::countr_zero(t)) / 8;
        i += 8;
    }
    while (i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') ++i;
    return i;
}

#if defined(__SSE2__)
// One bit per byte of the 16 in `v`: set where the byte is special.
inline unsigned special_mask(__m128i v) noexcept {
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}

// The same for the 16 bytes at `p`.
inline unsigned special_mask16(const unsigned char* p) noexcept {
    return special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

#if defined(KROVEL_X86_KERNELS)
// The same for the 32 bytes in `v`, for the AVX2 kernels chosen at run time
// (cpu/kernels.hpp); callable only from code built for AVX2.
[[KROVEL_TARGET_AVX2]] inline unsigned special_mask32(__m256i v) noexcept {
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, slash), control)));
}
#endif

// Index of the first quotation mark, backslash or control byte at or after
// `i`, or `n`. Sixteen bytes are tested at a time; the last few bytes of an
// input of at least sixteen are tested with one overlapping load of its
// final sixteen, the bytes before `i` masked off.
inline size_t next_special(const unsigned char* p, size_t i, size_t n) noexcept {
#if defined(__SSE2__)
    if (n >= 16) {
        while (i + 16 <= n) {
            const unsigned mask = special_mask16(p + i);
            if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
            i += 16;
        }
        if (i >= n) return i;
        const size_t base = n - 16;
        const unsigned mask = special_mask16(p + base) >> (i - base);
        return mask != 0 ? i + static_cast<size_t>(std::countr_zero(mask)) : n;
    }
#endif
    return next_special_words(p, i, n);
}

// The same index for content already known to hold no special byte before
// `i`, at least sixteen bytes into a string: thirty-two bytes a step with
// AVX2 where the processor has it (cpu/kernels.hpp), else as next_special.
std::size_t next_special_far(const unsigned char* p, std::size_t i, std::size_t n) noexcept;

// The reader's scan of a string's content: the first sixteen bytes inline
// (most keys and short texts end there), longer content out of line.
inline size_t scan_string(const unsigned char* p, size_t i, size_t n) noexcept {
#if defined(__SSE2__)
    if (n - i >= 16) {
        const unsigned mask = special_mask16(p + i);
        if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
        return next_special_far(p, i + 16, n);
    }
#endif
    return next_special(p, i, n);
}

}  // namespace krovel::json::detail
