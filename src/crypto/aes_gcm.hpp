// AES-256-GCM (NIST SP 800-38D) with 12-byte nonces and 16-byte tags: the one
// place that touches OpenSSL's cipher.
//
// A `GcmCipher` seals or opens one message, in as many pieces as the caller
// likes; it owns its EVP context, which every path frees. The message length
// is declared when the cipher starts and counted over all pieces: GCM's own
// limits hold for the whole message, and each call hands OpenSSL less than
// its `int` lengths can hold. `gcm_seal` and `gcm_open` do a whole message at
// once, the tag following the ciphertext.
//
// Failure is `false` (or no cipher), never a message: every failed seal or
// open is described to users by `kCipherFailureText`, one fixed text that
// reveals nothing of key or data. Entries that a failing call leaves in
// OpenSSL's error queue are removed before it returns; entries that were
// there before are left alone.
//
// Memory exhaustion is no cipher failure: it throws std::bad_alloc, as any
// allocation would (the C boundary reports it with the out-of-memory text).
// It is known when OpenSSL cannot create its cipher context, when its
// default provider cannot create its own context for the cipher (which it
// fails for nothing else), or when the entries a failing call left in the
// error queue include an allocation failure (ERR_R_MALLOC_FAILURE or the
// system's ENOMEM; below older entries only the newest can be read, see
// openssl_errors.hpp). An OpenSSL failure that says nothing of its cause
// stays a cipher failure.
//
// Opening: what `update` writes is unverified until `finish_open` succeeds.
// Callers decrypt into a buffer of their own that nobody else sees until
// then, and wipe it when the tag does not verify; `gcm_open` does so itself.
//
// The key is only read; nothing here copies it outside OpenSSL's context,
// which OpenSSL clears when the context is freed. Any thread; no shared state
// but the cipher description, fetched once it can be (a fetch that fails is
// tried again by the next call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/key_material.hpp"

struct evp_cipher_ctx_st;

namespace krovel::crypto {

inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kGcmTagLength = 16;

// GCM's limits for 12-byte nonces: the 32-bit block counter starts at 2 and
// must not wrap, so a plaintext holds at most 2^32 - 2 blocks.
inline constexpr uint64_t kGcmMaxPlaintextLength = (uint64_t{1} << 36) - 32;
inline constexpr uint64_t kGcmMaxSealedLength = kGcmMaxPlaintextLength + kGcmTagLength;
// The associated data is held to the same order of size (64 GiB).
inline constexpr uint64_t kGcmMaxAadLength = uint64_t{1} << 36;

// The text that stands for every failed seal or open in messages.
inline constexpr std::string_view kCipherFailureText = "AES-256-GCM operation failed";

using GcmNonce = std::array<uint8_t, kGcmNonceLength>;
using GcmTag = std::array<uint8_t, kGcmTagLength>;

class GcmCipher {
public:
    // Starts sealing a plaintext of exactly `plaintext_length` bytes. None
    // when that length or the associated data's is above GCM's limit (before
    // anything is written), or when OpenSSL cannot set the cipher up.
    static std::optional<GcmCipher> begin_seal(const LocalSymmetricKey& key, const GcmNonce& nonce,
                                               std::span<const uint8_t> aad, uint64_t plaintext_length);
    // Starts opening a ciphertext of exactly `ciphertext_length` bytes (the
    // tag not counted); none as for sealing.
    static std::optional<GcmCipher> begin_open(const LocalSymmetricKey& key, const GcmNonce& nonce,
                                               std::span<const uint8_t> aad, uint64_t ciphertext_length);

    // Encrypts or decrypts the next `in.size()` bytes of the message into
    // `out`, which has room for as many and is either exactly `in` or apart
    // from it. False, with nothing more to be done with this cipher, when the
    // pieces would pass the declared length or OpenSSL fails.
    [[nodiscard]] bool update(std::span<const uint8_t> in, uint8_t* out);

    // Ends a seal and gives its tag. False unless the whole declared length
    // was sealed.
    [[nodiscard]] bool finish_seal(GcmTag& tag);
    // Ends an open: true only when the whole declared length was opened and
    // `tag` verifies, i.e. the key, nonce, associated data and ciphertext are
    // the ones sealed.
    [[nodiscard]] bool finish_open(const GcmTag& tag);

    GcmCipher(GcmCipher&&) noexcept = default;
    GcmCipher& operator=(GcmCipher&&) noexcept = default;
    ~GcmCipher() = default;

private:
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const noexcept;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextFree>;

    GcmCipher(Context ctx, bool sealing, uint64_t length) noexcept
        : ctx_(std::move(ctx)), sealing_(sealing), remaining_(length) {}
    static std::optional<GcmCipher> begin(bool sealing, const LocalSymmetricKey& key, const GcmNonce& nonce,
                                          std::span<const uint8_t> aad, uint64_t length);

    Context ctx_;
    bool sealing_;
    bool failed_ = false;
    uint64_t remaining_;  // message bytes still to come
};

// Seals `plaintext` into `sealed`: the ciphertext, then the tag. `sealed`
// must hold exactly plaintext.size() + 16 bytes. False on any failure, GCM's
// length limits included; `sealed` then holds nothing of use.
[[nodiscard]] bool gcm_seal(const LocalSymmetricKey& key, const GcmNonce& nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plaintext, std::span<uint8_t> sealed);

// Opens `sealed` (ciphertext, then tag) into `plaintext`, which must hold
// exactly sealed.size() - 16 bytes. False when `sealed` is shorter than a
// tag, above GCM's limit, or does not verify; `plaintext` is then zeroed, as
// it is before std::bad_alloc leaves.
[[nodiscard]] bool gcm_open(const LocalSymmetricKey& key, const GcmNonce& nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> sealed, std::span<uint8_t> plaintext);

}  // namespace krovel::crypto
