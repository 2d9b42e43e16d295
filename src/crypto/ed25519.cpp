#include "crypto/ed25519.hpp"

#include <memory>
#include <new>

#include <openssl/evp.h>

#include "crypto/ed25519_encoding.hpp"
#include "crypto/openssl_errors.hpp"
#include "process/fork_guard.hpp"

namespace krovel::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
// Key objects and contexts, freed on every path. Freeing a private key
// object cleanses OpenSSL's copy of the seed.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL reads no byte of an empty message, but wants a pointer all the same.
const unsigned char* message_data(std::span<const uint8_t> message) noexcept {
    static const unsigned char empty = 0;
    return message.empty() ? &empty : message.data();
}

Pkey private_key_of(const LocalSigningKey& seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::bad_alloc();
    return key;
}

Ed25519PublicKey public_key_of(EVP_PKEY* key) {
    Ed25519PublicKey out;
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
        throw std::bad_alloc();
    return out;
}

}  // namespace

std::string_view ed25519_refusal_text(Ed25519Refusal refusal) noexcept {
    switch (refusal) {
        case Ed25519Refusal::SignatureLength: return "signature error";
        case Ed25519Refusal::KeyNotAPoint: return "signature error: Cannot decompress Edwards point";
        case Ed25519Refusal::ScalarTooLarge: return "signature error: Cannot use scalar with high-bit set";
        case Ed25519Refusal::Equation: return "signature error: Verification equation was not satisfied";
    }
    return "signature error";
}

Ed25519PublicKey ed25519_public_key(const LocalSigningKey& seed) {
    const process::ForkGuard no_fork;
    const Pkey key = private_key_of(seed);
    return public_key_of(key.get());
}

Ed25519Signed ed25519_sign(const LocalSigningKey& seed, std::span<const uint8_t> message) {
    const process::ForkGuard no_fork;
    const Pkey key = private_key_of(seed);
    Ed25519Signed out;
    out.public_key = public_key_of(key.get());

    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    size_t length = out.signature.size();
    // With a well-formed Ed25519 key, OpenSSL fails here only for want of
    // memory.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.signature.data(), &length, message_data(message), message.size()) != 1 ||
        length != out.signature.size())
        throw std::bad_alloc();
    return out;
}

Status<Ed25519Refusal> ed25519_verify(std::span<const uint8_t, kEd25519PublicKeyLength> public_key,
                                      std::span<const uint8_t> signature, std::span<const uint8_t> message) {
    if (signature.size() != kEd25519SignatureLength) return Ed25519Refusal::SignatureLength;
    // OpenSSL refuses both of these too, but without saying which: test them
    // first, on the exact rules, for their own messages.
    if (!ed25519_is_point_encoding(public_key)) return Ed25519Refusal::KeyNotAPoint;
    if (!ed25519_is_reduced_scalar(signature.subspan<32, 32>())) return Ed25519Refusal::ScalarTooLarge;

    const process::ForkGuard no_fork;
    detail::ErrorQueueScope scope;
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) throw std::bad_alloc();
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) throw std::bad_alloc();
    // 1 is a valid signature. Otherwise the equation is unsatisfied, unless
    // OpenSSL could not allocate while hashing: the provider's SHA-512
    // context (known by its "initialization error"), or whatever its entries
    // name as an allocation failure. That failure is memory, not a refusal.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data(message), message.size()) != 1) {
        if (detail::default_provider_context_not_created(EVP_PKEY_get0_provider(key.get())) || scope.out_of_memory())
            throw std::bad_alloc();
        return Ed25519Refusal::Equation;
    }
    return Unit{};
}

}  // namespace krovel::crypto
