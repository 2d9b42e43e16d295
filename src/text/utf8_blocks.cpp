// The UTF-8 check's fast path (internal/utf8_blocks.hpp): the lookup method
// of Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte", 2021), sixteen bytes at a time with SSSE3's byte shuffle, chosen at
// run time (cpu/kernels.hpp) so that the build keeps the plain x86-64
// baseline.
//
// For each byte and the one before it, three table lookups (the previous
// byte's high and low nibble, this byte's high nibble) give one bit per kind
// of fault that pair could be; their AND is nonzero exactly where the pair
// is bad, except for the one pair the tables cannot judge alone: a
// continuation after a continuation, which is right only as the third or
// fourth byte of a sequence. That bit is compared with what the bytes two and
// three back require. A lead byte among the last three of the input with no
// room for its sequence is caught by one saturating subtraction.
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

[[KROVEL_TARGET_SSSE3]] inline __m128i table(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4,
                                             uint8_t a5, uint8_t a6, uint8_t a7, uint8_t a8, uint8_t a9,
                                             uint8_t a10, uint8_t a11, uint8_t a12, uint8_t a13, uint8_t a14,
                                             uint8_t a15) {
    return _mm_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
                         static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5),
                         static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
                         static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
                         static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
                         static_cast<char>(a15));
}

[[KROVEL_TARGET_SSSE3]] inline __m128i high_nibbles(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

struct Checker {
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i previous_incomplete = _mm_setzero_si128();

    [[KROVEL_TARGET_SSSE3]] void block(__m128i input) {
        if (_mm_movemask_epi8(input) == 0) {
            // All ASCII: only a sequence left open by the previous block can
            // be wrong here.
            error = _mm_or_si128(error, previous_incomplete);
            previous = input;
            previous_incomplete = _mm_setzero_si128();
            return;
        }
        const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
        const __m128i byte_1_high = _mm_shuffle_epi8(
            table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                  kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                  kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
            high_nibbles(prev1));
        constexpr uint8_t large = kCarry | kTooLarge | kTooLarge1000;
        const __m128i byte_1_low = _mm_shuffle_epi8(
            table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                  kCarry | kTooLarge, large, large, large, large, large, large, large, large, large | kSurrogate,
                  large, large),
            _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
        constexpr uint8_t cont = kTooLong | kOverlong2 | kTwoConts;
        const __m128i byte_2_high = _mm_shuffle_epi8(
            table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                  cont | kOverlong3 | kTooLarge1000 | kOverlong4, cont | kOverlong3 | kTooLarge,
                  cont | kSurrogate | kTooLarge, cont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
                  kTooShort),
            high_nibbles(input));
        const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);

        // Third and fourth bytes of a sequence: the byte two back is E0..FF,
        // or the byte three back is F0..FF (their difference keeps the top
        // bit only then).
        const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
        const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
        const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m128i continued =
            _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
        error = _mm_or_si128(error, _mm_xor_si128(continued, special));

        // A lead byte among the last three that its sequence does not fit.
        previous_incomplete = _mm_subs_epu8(
            input, table(255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1,
                         0xC0 - 1));
        previous = input;
    }

    [[KROVEL_TARGET_SSSE3]] bool valid() const {
        const __m128i all = _mm_or_si128(error, previous_incomplete);
        return _mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())) == 0xFFFF;
    }
};

[[KROVEL_TARGET_SSSE3]] BlockCheck check_ssse3(const unsigned char* s, std::size_t n) noexcept {
    Checker checker;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) checker.block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (i < n) {
        // The last bytes, padded with zeros (ASCII, which ends any sequence
        // as "too short" if one is open).
        unsigned char tail[16] = {};
        std::memcpy(tail, s + i, n - i);
        checker.block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)));
    }
    return checker.valid() ? BlockCheck::Valid : BlockCheck::Invalid;
}

}  // namespace

BlockCheck check_blocks(const unsigned char* s, std::size_t n) noexcept {
    if (cpu::level() < cpu::Level::Ssse3) return BlockCheck::Unavailable;
    return check_ssse3(s, n);
}

#else

BlockCheck check_blocks(const unsigned char*, std::size_t) noexcept { return BlockCheck::Unavailable; }

#endif

}  // namespace krovel::utf8::detail
