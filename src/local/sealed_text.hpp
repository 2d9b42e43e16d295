// Sealed texts: an AES-256-GCM nonce and sealed bytes (ciphertext, then tag)
// in base64, as the TDF and envelope artifacts carry them.
//
// Sealing draws a fresh nonce, encrypts the plaintext a piece at a time and
// encodes each piece straight into the text, so no whole raw ciphertext is
// ever held. Opening decodes the text a piece at a time into the one output
// buffer and decrypts each piece in place while it is still in cache.
//
// Opening releases nothing before the tag has verified: the output is a
// `SecureBuffer` that is wiped when it is dropped, on every failure path and
// when the caller is done with it. Its failures come in the artifacts'
// order of tests: the nonce text, the ciphertext text, the nonce length, then
// the cipher; each base64 fault carries the decoder's own description.
//
// Pure functions of their arguments and the random source; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/aes_gcm.hpp"
#include "crypto/key_material.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"

namespace krovel::local {

struct SealedText {
    std::string nonce_b64;       // 16 characters: the 12-byte nonce
    std::string ciphertext_b64;  // the ciphertext and its 16-byte tag
};

// Seals `plaintext` under `key` and `aad` with a freshly drawn nonce. None
// when the random source fails or the cipher refuses (a plaintext above
// GCM's limit among them); nothing is returned then.
std::optional<SealedText> seal_text(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> aad,
                                    std::span<const uint8_t> plaintext);
// The same with a nonce the caller has just drawn for this seal alone.
std::optional<SealedText> seal_text(const crypto::LocalSymmetricKey& key, const crypto::GcmNonce& nonce,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);

enum class OpenFault {
    NonceText,       // the nonce is not canonical base64
    CiphertextText,  // the ciphertext is not canonical base64
    NonceLength,     // the nonce is not 12 bytes
    Cipher,          // shorter than a tag, above GCM's limit, or does not verify
};

struct OpenFailure {
    OpenFault fault;
    std::string description;  // the decoder's text for the two base64 faults, else empty
};

// Opens a sealed text under `key` and `aad`: the plaintext, or the first
// failure in the order of `OpenFault`.
Result<crypto::SecureBuffer, OpenFailure> open_text(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> aad,
                                                    std::string_view nonce_b64, std::string_view ciphertext_b64);

// How an artifact words the failures of one of its sealed texts.
struct OpenMessages {
    std::string_view nonce_text;       // Serialization, followed by the decoder's text
    std::string_view ciphertext_text;  // Serialization, followed by the decoder's text
    std::string_view nonce_length;     // Serialization, alone
    std::string_view cipher;           // Server, followed by the cipher's failure text
};

SdkError open_error(const OpenFailure& failure, const OpenMessages& messages);

// A failed seal: Server, `prefix` followed by the cipher's failure text.
SdkError seal_error(std::string_view prefix);

// The bytes of a text, for the cipher.
inline std::span<const uint8_t> byte_span(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace krovel::local
