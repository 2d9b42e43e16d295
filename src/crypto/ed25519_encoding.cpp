// The point decoding of RFC 8032 section 5.1.3 and the range test of S, on
// the curve's constants, with a small arithmetic modulo p of its own.
//
// Field elements are five 51-bit limbs, least significant first. Every
// operation returns limbs below 2^52, so a product of two limbs times 19
// stays below 2^109 and a sum of five such products fits in 128 bits.
// Elements are compared through their unique encoding below p. The
// arithmetic runs in variable time: it only ever sees public values.
// Products and squares are forced inline: kept in registers across the 252
// squarings of the exponentiation, they cost about half what calls do.
#include "crypto/ed25519_encoding.hpp"

#include <array>
#include <cstddef>

namespace krovel::crypto {

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// p = 2^255 - 19, little-endian.
constexpr Bytes32 kP = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// d = -121665 / 121666 mod p, little-endian.
constexpr Bytes32 kD = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                        0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                        0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Bytes32 kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Whether the little-endian integer `a` is below `b`.
bool less_than(std::span<const uint8_t, 32> a, const Bytes32& b) noexcept {
    for (size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
    uint64_t v[5];
};

constexpr Fe kZero = {{0, 0, 0, 0, 0}};
constexpr Fe kOne = {{1, 0, 0, 0, 0}};
// 2p limb by limb: added before a subtraction so that no limb goes negative.
constexpr Fe kTwoP = {{2 * (kMask51 - 18), 2 * kMask51, 2 * kMask51, 2 * kMask51, 2 * kMask51}};

uint64_t load_le64(const uint8_t* p) noexcept {
    uint64_t x = 0;
    for (size_t i = 8; i-- > 0;) x = (x << 8) | p[i];
    return x;
}

// The element of the low 255 bits of `s`.
Fe fe_from_bytes(const Bytes32& s) noexcept {
    return Fe{{load_le64(s.data()) & kMask51, (load_le64(s.data() + 6) >> 3) & kMask51,
               (load_le64(s.data() + 12) >> 6) & kMask51, (load_le64(s.data() + 19) >> 1) & kMask51,
               (load_le64(s.data() + 24) >> 12) & kMask51}};
}

// One pass of carries, the top limb's carry folded back as 2^255 = 19.
Fe fe_carry(Fe a) noexcept {
    for (size_t i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 51;
        a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
    return a;
}

Fe fe_add(const Fe& a, const Fe& b) noexcept {
    Fe r;
    for (size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) noexcept {
    Fe r;
    for (size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + kTwoP.v[i] - b.v[i];
    return fe_carry(r);
}

// Carries the five 128-bit column sums of a product into limbs, the top
// carry folded back as 2^255 = 19.
[[gnu::always_inline]] inline Fe fe_reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) noexcept {
    r1 += r0 >> 51;
    r2 += r1 >> 51;
    r3 += r2 >> 51;
    r4 += r3 >> 51;
    Fe out{{uint64_t(r0) & kMask51, uint64_t(r1) & kMask51, uint64_t(r2) & kMask51, uint64_t(r3) & kMask51,
            uint64_t(r4) & kMask51}};
    const u128 low = u128(out.v[0]) + (r4 >> 51) * 19;
    out.v[0] = uint64_t(low) & kMask51;
    out.v[1] += uint64_t(low >> 51);
    return out;
}

[[gnu::always_inline]] inline Fe fe_mul(const Fe& a, const Fe& b) noexcept {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    // Limb products at or above 2^255 come back multiplied by 19.
    const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
    return fe_reduce(u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19,
                     u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19,
                     u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19,
                     u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19,
                     u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0);
}

// fe_mul(a, a) with each cross product computed once and doubled.
[[gnu::always_inline]] inline Fe fe_sq(const Fe& a) noexcept {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t a0_2 = 2 * a0, a1_2 = 2 * a1, a2_38 = 38 * a2, a3_19 = 19 * a3, a4_19 = 19 * a4, a4_38 = 38 * a4;
    return fe_reduce(u128(a0) * a0 + u128(a1) * a4_38 + u128(a3) * a2_38,
                     u128(a0_2) * a1 + u128(a2) * a4_38 + u128(a3) * a3_19,
                     u128(a0_2) * a2 + u128(a1) * a1 + u128(a3) * a4_38,
                     u128(a0_2) * a3 + u128(a1_2) * a2 + u128(a4) * a4_19,
                     u128(a0_2) * a4 + u128(a1_2) * a3 + u128(a2) * a2);
}

Fe fe_sq_times(Fe a, int n) noexcept {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// The unique encoding of the element: its value below p, little-endian.
Bytes32 fe_to_bytes(const Fe& a) noexcept {
    // Two passes leave every limb below 2^51, so the value is below 2^255.
    Fe t = fe_carry(fe_carry(a));
    // The value is at least p exactly when adding 19 carries out of bit 255;
    // then add 19 and drop bit 255, which subtracts p.
    uint64_t q = (t.v[0] + 19) >> 51;
    for (size_t i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
    t.v[0] += 19 * q;
    for (size_t i = 0; i < 4; ++i) {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= kMask51;
    }
    t.v[4] &= kMask51;

    const uint64_t words[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                               (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    Bytes32 out;
    for (size_t w = 0; w < 4; ++w) {
        for (size_t k = 0; k < 8; ++k) out[8 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
    }
    return out;
}

bool fe_equal(const Fe& a, const Fe& b) noexcept { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) noexcept { return fe_to_bytes(a) == Bytes32{}; }

// z^((p - 5) / 8) = z^(2^252 - 3), by the usual chain of 252 squarings and
// 11 multiplications; each comment gives the power of z just computed.
Fe fe_pow_p58(const Fe& z) noexcept {
    const Fe z2 = fe_sq(z);                                    // 2
    const Fe z9 = fe_mul(z, fe_sq_times(z2, 2));               // 9
    const Fe z11 = fe_mul(z2, z9);                             // 11
    const Fe z_5 = fe_mul(z9, fe_sq(z11));                     // 2^5 - 1
    const Fe z_10 = fe_mul(fe_sq_times(z_5, 5), z_5);          // 2^10 - 1
    const Fe z_20 = fe_mul(fe_sq_times(z_10, 10), z_10);       // 2^20 - 1
    const Fe z_40 = fe_mul(fe_sq_times(z_20, 20), z_20);       // 2^40 - 1
    const Fe z_50 = fe_mul(fe_sq_times(z_40, 10), z_10);       // 2^50 - 1
    const Fe z_100 = fe_mul(fe_sq_times(z_50, 50), z_50);      // 2^100 - 1
    const Fe z_200 = fe_mul(fe_sq_times(z_100, 100), z_100);   // 2^200 - 1
    const Fe z_250 = fe_mul(fe_sq_times(z_200, 50), z_50);     // 2^250 - 1
    return fe_mul(fe_sq_times(z_250, 2), z);                   // 2^252 - 3
}

}  // namespace

bool ed25519_is_point_encoding(std::span<const uint8_t, 32> encoding) noexcept {
    Bytes32 y_bytes;
    for (size_t i = 0; i < 32; ++i) y_bytes[i] = encoding[i];
    const bool x_0 = (y_bytes[31] >> 7) != 0;
    y_bytes[31] &= 0x7f;

    // Step 1: y is the low 255 bits and must be below p.
    if (!less_than(y_bytes, kP)) return false;

    // Step 2: x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never zero,
    // as -1/d is not a square); the candidate root x = u v^3 (u v^7)^((p-5)/8).
    const Fe y = fe_from_bytes(y_bytes);
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, kOne);
    const Fe v = fe_add(fe_mul(fe_from_bytes(kD), yy), kOne);
    const Fe v3 = fe_mul(fe_sq(v), v);
    const Fe v7 = fe_mul(fe_sq(v3), v);
    const Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));

    // Step 3: v x^2 = u gives the root x; v x^2 = -u the root x 2^((p-1)/4);
    // anything else means u / v has no square root.
    const Fe vxx = fe_mul(v, fe_sq(x));
    if (!fe_equal(vxx, u) && !fe_equal(vxx, fe_sub(kZero, u))) return false;

    // Step 4: x = 0 (in either case of step 3) with the sign bit set fails;
    // otherwise the sign bit only chooses between x and p - x.
    return !(x_0 && fe_is_zero(x));
}

bool ed25519_is_reduced_scalar(std::span<const uint8_t, 32> scalar) noexcept { return less_than(scalar, kL); }

}  // namespace krovel::crypto
