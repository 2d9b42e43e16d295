// The UTF-8 check's fast path (internal/utf8_blocks.hpp): the lookup method
// of Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte", 2021), a block at a time: thirty-two bytes with AVX2, sixteen with
// SSSE3's byte shuffle, whichever is the widest the processor has
// (cpu/kernels.hpp), so that the build keeps the plain x86-64 baseline.
//
// For each byte and the one before it, three table lookups (the previous
// byte's high and low nibble, this byte's high nibble) give one bit per kind
// of fault that pair could be; their AND is nonzero exactly where the pair
// is bad, except for the one pair the tables cannot judge alone: a
// continuation after a continuation, which is right only as the third or
// fourth byte of a sequence. That bit is compared with what the bytes two and
// three back require. A lead byte among the last three of the input with no
// room for its sequence is caught by one saturating subtraction.
//
// The method is written once (Checker, text/internal/utf8_block_method.inc)
// over the few vector operations it needs; each kernel is that code
// inlined into one function built for its level.
#include "text/internal/utf8_blocks.hpp"

#include <cstdint>
#include <cstring>

#include "cpu/kernels.hpp"

namespace krovel::utf8::detail {

#if defined(KROVEL_X86_KERNELS)

namespace {

// One bit per kind of fault a pair of bytes (previous, current) can show.
constexpr uint8_t kTooShort = 1 << 0;   // a lead or ASCII byte where a continuation is due
constexpr uint8_t kTooLong = 1 << 1;    // a continuation after an ASCII byte
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 followed by 90..BF, or F5..FF
constexpr uint8_t kSurrogate = 1 << 4;  // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0 or C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF followed by 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 followed by 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;

// The three tables, each indexed by a nibble.
alignas(16) constexpr uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
alignas(16) constexpr uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
};
alignas(16) constexpr uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
    kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort,
};
// The largest byte that fits at each of a block's positions if it is the
// input's last: a lead byte of four, three or two bytes does not fit among
// the last three, two or one. A block takes the last of these as its own.
alignas(32) constexpr uint8_t kLargestAtEnd[32] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1,
};

// The operations Checker needs, on sixteen bytes with SSSE3.
struct Ssse3 {
    using Vec = __m128i;
    static constexpr std::size_t kBytes = 16;

    [[KROVEL_TARGET_SSSE3]] static Vec load(const void* p) noexcept {
        return _mm_loadu_si128(static_cast<const __m128i*>(p));
    }
    [[KROVEL_TARGET_SSSE3]] static Vec zero() noexcept { return _mm_setzero_si128(); }
    [[KROVEL_TARGET_SSSE3]] static Vec splat(uint8_t b) noexcept { return _mm_set1_epi8(static_cast<char>(b)); }
    [[KROVEL_TARGET_SSSE3]] static Vec table(const uint8_t (&t)[16]) noexcept { return load(t); }
    [[KROVEL_TARGET_SSSE3]] static Vec lookup(Vec table, Vec nibbles) noexcept {
        return _mm_shuffle_epi8(table, nibbles);
    }
    [[KROVEL_TARGET_SSSE3]] static Vec high_nibbles(Vec v) noexcept {
        return _mm_and_si128(_mm_srli_epi16(v, 4), splat(0x0F));
    }
    [[KROVEL_TARGET_SSSE3]] static Vec low_nibbles(Vec v) noexcept { return _mm_and_si128(v, splat(0x0F)); }
    [[KROVEL_TARGET_SSSE3]] static Vec and_(Vec a, Vec b) noexcept { return _mm_and_si128(a, b); }
    [[KROVEL_TARGET_SSSE3]] static Vec or_(Vec a, Vec b) noexcept { return _mm_or_si128(a, b); }
    [[KROVEL_TARGET_SSSE3]] static Vec xor_(Vec a, Vec b) noexcept { return _mm_xor_si128(a, b); }
    [[KROVEL_TARGET_SSSE3]] static Vec subs(Vec a, Vec b) noexcept { return _mm_subs_epu8(a, b); }
    // Each byte's k-th predecessor: the bytes of `input` shifted up by k,
    // the last k of `previous` in front.
    template <int k>
    [[KROVEL_TARGET_SSSE3]] static Vec back(Vec input, Vec previous) noexcept {
        return _mm_alignr_epi8(input, previous, 16 - k);
    }
    [[KROVEL_TARGET_SSSE3]] static bool ascii(Vec v) noexcept { return _mm_movemask_epi8(v) == 0; }
    [[KROVEL_TARGET_SSSE3]] static bool all_zero(Vec v) noexcept {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
    }
};

// The same on thirty-two bytes with AVX2, whose byte shuffle and byte
// alignment work within each 128-bit half: the tables are repeated in both
// halves, and a byte's predecessors across the middle come from a vector of
// the previous block's upper half and this block's lower half.
struct Avx2 {
    using Vec = __m256i;
    static constexpr std::size_t kBytes = 32;

    [[KROVEL_TARGET_AVX2]] static Vec load(const void* p) noexcept {
        return _mm256_loadu_si256(static_cast<const __m256i*>(p));
    }
    [[KROVEL_TARGET_AVX2]] static Vec zero() noexcept { return _mm256_setzero_si256(); }
    [[KROVEL_TARGET_AVX2]] static Vec splat(uint8_t b) noexcept { return _mm256_set1_epi8(static_cast<char>(b)); }
    [[KROVEL_TARGET_AVX2]] static Vec table(const uint8_t (&t)[16]) noexcept {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    }
    [[KROVEL_TARGET_AVX2]] static Vec lookup(Vec table, Vec nibbles) noexcept {
        return _mm256_shuffle_epi8(table, nibbles);
    }
    [[KROVEL_TARGET_AVX2]] static Vec high_nibbles(Vec v) noexcept {
        return _mm256_and_si256(_mm256_srli_epi16(v, 4), splat(0x0F));
    }
    [[KROVEL_TARGET_AVX2]] static Vec low_nibbles(Vec v) noexcept { return _mm256_and_si256(v, splat(0x0F)); }
    [[KROVEL_TARGET_AVX2]] static Vec and_(Vec a, Vec b) noexcept { return _mm256_and_si256(a, b); }
    [[KROVEL_TARGET_AVX2]] static Vec or_(Vec a, Vec b) noexcept { return _mm256_or_si256(a, b); }
    [[KROVEL_TARGET_AVX2]] static Vec xor_(Vec a, Vec b) noexcept { return _mm256_xor_si256(a, b); }
    [[KROVEL_TARGET_AVX2]] static Vec subs(Vec a, Vec b) noexcept { return _mm256_subs_epu8(a, b); }
    template <int k>
    [[KROVEL_TARGET_AVX2]] static Vec back(Vec input, Vec previous) noexcept {
        // (previous's upper half, input's lower half): in each half, the
        // sixteen bytes before input's half.
        const Vec before = _mm256_permute2x128_si256(previous, input, 0x21);
        return _mm256_alignr_epi8(input, before, 16 - k);
    }
    [[KROVEL_TARGET_AVX2]] static bool ascii(Vec v) noexcept { return _mm256_movemask_epi8(v) == 0; }
    [[KROVEL_TARGET_AVX2]] static bool all_zero(Vec v) noexcept { return _mm256_testz_si256(v, v) != 0; }
};

// The method, written once (text/internal/utf8_block_method.inc), compiled
// for each set of operations with every function of it built for that
// level, so that its vectors never pass between functions built for
// different levels. Each kernel is that code inlined into one function.
namespace ssse3_kernel {
using V = Ssse3;
#define KROVEL_UTF8_LEVEL KROVEL_TARGET_SSSE3
#include "text/internal/utf8_block_method.inc"
#undef KROVEL_UTF8_LEVEL
}  // namespace ssse3_kernel

namespace avx2_kernel {
using V = Avx2;
#define KROVEL_UTF8_LEVEL KROVEL_TARGET_AVX2
#include "text/internal/utf8_block_method.inc"
#undef KROVEL_UTF8_LEVEL
}  // namespace avx2_kernel

}  // namespace

BlockCheck check_blocks(const unsigned char* s, std::size_t n) noexcept {
    switch (cpu::level()) {
        case cpu::Level::Avx2:
            return avx2_kernel::check(s, n);
        case cpu::Level::Ssse3:
            return ssse3_kernel::check(s, n);
        case cpu::Level::Baseline:
            break;
    }
    return BlockCheck::Unavailable;
}

#else

BlockCheck check_blocks(const unsigned char*, std::size_t) noexcept { return BlockCheck::Unavailable; }

#endif

}  // namespace krovel::utf8::detail
