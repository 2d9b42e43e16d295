// Exact tests on the two 32-byte values of Ed25519 verification that OpenSSL
// only ever answers with pass or fail: whether a public key is the encoding
// of a curve point, and whether a signature's S is a reduced scalar.
//
// Verification runs them before OpenSSL so that each fault gets its own
// message (crypto/ed25519.hpp). Both are pure, allocation-free and
// safe on any thread; the values they read are public and not wiped.
#pragma once

#include <cstdint>
#include <span>

namespace krovel::crypto {

// Whether `encoding` decodes to a point of edwards25519 by the decoding of
// RFC 8032 section 5.1.3, as written: y (the low 255 bits) must be below
// p = 2^255 - 19; x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root,
// found by the section's exponentiation; and x = 0 may not come with the
// sign bit set. Points of small order (the identity among them) decode.
bool ed25519_is_point_encoding(std::span<const uint8_t, 32> encoding) noexcept;

// Whether the 32 little-endian bytes are an integer below the group order
// L = 2^252 + 27742317777372353535851937790883648493, whatever their top bits.
bool ed25519_is_reduced_scalar(std::span<const uint8_t, 32> scalar) noexcept;

}  // namespace krovel::crypto
