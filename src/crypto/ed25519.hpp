// Ed25519 as RFC 8032 defines it, pure (no context, no pre-hashing), over
// OpenSSL: the public key of a seed, signing, and plain verification. This is
// the only code that touches OpenSSL's Ed25519.
//
// Secrets: the seed stays in the caller's LocalSigningKey and is only read.
// OpenSSL copies it into its key object, expands it there (SHA-512, clamped
// scalar and nonce prefix) and cleanses every copy when the object is freed,
// which happens on every path before these functions return. No other copy
// is made. Public keys and signatures are public values and are not wiped.
//
// Failure: signing and key derivation have no failure outcome for a 32-byte
// seed; should OpenSSL be unable to allocate its objects they throw
// std::bad_alloc, like any allocation (the C boundary turns it into a
// failed call). Verification reports why a signature is refused as a value,
// and throws std::bad_alloc where OpenSSL's refusal is known to be for want
// of memory (see openssl_errors.hpp). OpenSSL 3.0 says nothing at all when
// it cannot allocate the digest context (EVP_MD_CTX) it hashes with inside
// the verification: that failure reads as an unsatisfied equation. Entries
// verification leaves in OpenSSL's error queue are removed; earlier ones
// stay.
//
// All functions are pure and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/key_material.hpp"
#include "error/result.hpp"

namespace krovel::crypto {

inline constexpr std::size_t kEd25519PublicKeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeyLength>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureLength>;

// A signature together with the public key of the seed that made it.
struct Ed25519Signed {
    Ed25519PublicKey public_key;
    Ed25519Signature signature;
};

// Why a verification refused, in the order the checks run.
enum class Ed25519Refusal {
    SignatureLength,  // the signature is not 64 bytes
    KeyNotAPoint,     // the public key is not the encoding of a curve point
    ScalarTooLarge,   // S is not below the group order L
    Equation,         // [S]B - [k]A does not encode to R
};

// The verifier's own text for a refusal:
//   SignatureLength  "signature error"
//   KeyNotAPoint     "signature error: Cannot decompress Edwards point"
//   ScalarTooLarge   "signature error: Cannot use scalar with high-bit set"
//   Equation         "signature error: Verification equation was not satisfied"
std::string_view ed25519_refusal_text(Ed25519Refusal refusal) noexcept;

// The public key of `seed` (RFC 8032 section 5.1.5).
Ed25519PublicKey ed25519_public_key(const LocalSigningKey& seed);

// Signs `message` with `seed` (section 5.1.6) and returns the signature with
// the seed's public key. Deterministic: equal seed and message give equal
// bytes.
Ed25519Signed ed25519_sign(const LocalSigningKey& seed, std::span<const uint8_t> message);

// Plain verification (section 5.1.7, cofactorless, not the strict variant):
// the signature must be 64 bytes, the key must decode to a point (section
// 5.1.3), S must be below L, and [S]B - [k]A, k = SHA-512(R || A || message),
// must encode to R byte for byte. Keys and R values of small order are not
// refused. The first failing check is reported.
Status<Ed25519Refusal> ed25519_verify(std::span<const uint8_t, kEd25519PublicKeyLength> public_key,
                                      std::span<const uint8_t> signature, std::span<const uint8_t> message);

}  // namespace krovel::crypto
