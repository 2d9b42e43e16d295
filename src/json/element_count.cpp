// The element count of an array (internal/element_count.hpp), sixty-four
// bytes at a time: one bit per byte for quotes and backslashes (a block
// inside one string, end to end, needs no more); escaped quotes dropped; the
// bytes inside strings masked off by a running parity of the quotes; then
// one bit per byte for brackets and commas outside strings, the brackets
// taken in order for the nesting depth and the commas between them counted
// together.
//
// The block loop is written once over a kernel that classifies a block's
// bytes: SSE2 (the build's baseline) or AVX2 with a carry-less multiply for
// the quote parity, chosen at run time (cpu/kernels.hpp).
#include "json/internal/element_count.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu/kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace krovel::json::detail {

namespace {

// One bit per byte of a 64-byte block for the bytes that matter inside a
// string (quotes and backslashes), and for those that matter outside one.
struct StringBits {
    uint64_t quote = 0;
    uint64_t backslash = 0;
};
struct StructureBits {
    uint64_t open = 0;   // [ or {
    uint64_t close = 0;  // ] or }
    uint64_t comma = 0;
};

#if defined(__SSE2__)
inline uint64_t bits16(__m128i eq, int k) noexcept {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * k);
}
#endif

// Bit k set when byte k is escaped: preceded by a backslash that is not
// itself escaped. `carry` is 1 when the previous block's last byte was such
// a backslash (byte 0 here is escaped); it is updated for the next block.
// Without a loop: a backslash that is escaped starts no escape; of the rest,
// a run of backslashes escapes the byte after it when the run's length is
// odd, found by adding each run's start to the run (the carry out of a run
// lands just past it) on the runs that start on odd bits, and flipping the
// parity of those that start on even ones.
inline uint64_t escaped_bits(uint64_t backslash, uint64_t& carry) noexcept {
    constexpr uint64_t even = 0x5555555555555555ULL;
    backslash &= ~carry;
    const uint64_t follows_backslash = (backslash << 1) | carry;
    const uint64_t odd_starts = backslash & ~even & ~follows_backslash;
    uint64_t even_runs_ends = 0;
    carry = __builtin_add_overflow(odd_starts, backslash, &even_runs_ends) ? 1 : 0;
    return (even ^ (even_runs_ends << 1)) & follows_backslash;
}

// The baseline kernel: SSE2 where the build has it, else a byte loop.
struct BaselineKernel {
    static StringBits string_bytes(const unsigned char* p) noexcept {
        StringBits b;
#if defined(__SSE2__)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            b.quote |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), k);
            b.backslash |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), k);
        }
#else
        for (int k = 0; k < 64; ++k) {
            b.quote |= static_cast<uint64_t>(p[k] == '"') << k;
            b.backslash |= static_cast<uint64_t>(p[k] == '\\') << k;
        }
#endif
        return b;
    }

    static StructureBits structure_bytes(const unsigned char* p) noexcept {
        StructureBits b;
#if defined(__SSE2__)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            // '[' and '{', ']' and '}' differ only in the 0x20 bit, which no
            // other byte sets them to.
            const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
            b.open |= bits16(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), k);
            b.close |= bits16(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')), k);
            b.comma |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), k);
        }
#else
        for (int k = 0; k < 64; ++k) {
            const uint64_t bit = uint64_t{1} << k;
            if (p[k] == '[' || p[k] == '{') b.open |= bit;
            if (p[k] == ']' || p[k] == '}') b.close |= bit;
            if (p[k] == ',') b.comma |= bit;
        }
#endif
        return b;
    }

    // Bit k set when an odd number of bits 0..k are set in `x`.
    static uint64_t prefix_xor(uint64_t x) noexcept {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        x ^= x << 16;
        x ^= x << 32;
        return x;
    }

    // The number of bits set, inline: without the POPCNT instruction in the
    // build's baseline, std::popcount is a library call.
    static std::size_t bits_set(uint64_t x) noexcept {
#if defined(__POPCNT__)
        return static_cast<std::size_t>(std::popcount(x));
#else
        x -= (x >> 1) & 0x5555555555555555ULL;
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
#endif
    }
};

#if defined(KROVEL_X86_KERNELS)

// The AVX2 kernel: a block in two loads, the quote parity in one carry-less
// multiply by all ones.
struct Avx2Kernel {
    [[KROVEL_TARGET_AVX2]] static uint64_t bits32(__m256i eq, int k) noexcept {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(eq))) << (32 * k);
    }

    [[KROVEL_TARGET_AVX2]] static StringBits string_bytes(const unsigned char* p) noexcept {
        StringBits b;
        for (int k = 0; k < 2; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
            b.quote |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), k);
            b.backslash |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')), k);
        }
        return b;
    }

    [[KROVEL_TARGET_AVX2]] static StructureBits structure_bytes(const unsigned char* p) noexcept {
        StructureBits b;
        for (int k = 0; k < 2; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
            const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
            b.open |= bits32(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{')), k);
            b.close |= bits32(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}')), k);
            b.comma |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')), k);
        }
        return b;
    }

    [[KROVEL_TARGET_AVX2]] static uint64_t prefix_xor(uint64_t x) noexcept {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                     _mm_set1_epi8(static_cast<char>(0xFF)), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }

    [[KROVEL_TARGET_AVX2]] static std::size_t bits_set(uint64_t x) noexcept {
        return static_cast<std::size_t>(__builtin_popcountll(x));
    }
};
#endif

// Bit k set for every byte from an opening quote up to its closing quote
// (exclusive), given the quotes of the block and whether it starts inside a
// string (`inside`, all ones or zero, updated for the next block).
template <class Kernel>
inline uint64_t string_bits(uint64_t quote, uint64_t& inside) noexcept {
    const uint64_t x = Kernel::prefix_xor(quote) ^ inside;
    inside = static_cast<uint64_t>(static_cast<int64_t>(x) >> 63);
    return x;
}

template <class Kernel>
inline std::size_t count_with(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
    std::size_t commas = 0;
    long depth = 0;
    uint64_t escape_carry = 0;
    uint64_t inside = 0;
    unsigned char tail[64];
    for (; i < n; i += 64) {
        const unsigned char* block = p + i;
        if (n - i < 64) {
            // The last bytes, padded with spaces, which are nothing here.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p + i, n - i);
            block = tail;
        }
        StringBits t = Kernel::string_bytes(block);
        if ((t.backslash | escape_carry) != 0) t.quote &= ~escaped_bits(t.backslash, escape_carry);
        if (inside != 0 && t.quote == 0) continue;  // inside a string from end to end
        const uint64_t outside = ~string_bits<Kernel>(t.quote, inside);
        const StructureBits b = Kernel::structure_bytes(block);
        const uint64_t opens = b.open & outside;
        uint64_t brackets = opens | (b.close & outside);
        uint64_t commas_left = b.comma & outside;
        // Only brackets are taken one by one; the commas between two of them
        // count together when the depth there is the array's own.
        while (brackets != 0) {
            const uint64_t bit = brackets & (0 - brackets);
            brackets ^= bit;
            if (depth == 0) commas += Kernel::bits_set(commas_left & (bit - 1));
            commas_left &= ~(bit - 1);
            if ((opens & bit) != 0) {
                ++depth;
            } else if (depth-- == 0) {
                return commas + 1;
            }
        }
        if (depth == 0) commas += Kernel::bits_set(commas_left);
    }
    return commas + 1;
}

#if defined(KROVEL_X86_KERNELS)
// The loop and the kernel inlined into one function built for AVX2.
[[KROVEL_TARGET_AVX2, gnu::flatten]] std::size_t count_avx2(const unsigned char* p, std::size_t i,
                                                            std::size_t n) noexcept {
    return count_with<Avx2Kernel>(p, i, n);
}
#endif

}  // namespace

std::size_t count_elements(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
    while (i < n && (p[i] == ' ' || p[i] == '\n' || p[i] == '\t' || p[i] == '\r')) ++i;
    if (i >= n || p[i] == ']') return 0;
#if defined(KROVEL_X86_KERNELS)
    if (cpu::level() >= cpu::Level::Avx2) return count_avx2(p, i, n);
#endif
    return count_with<BaselineKernel>(p, i, n);
}

}  // namespace krovel::json::detail
