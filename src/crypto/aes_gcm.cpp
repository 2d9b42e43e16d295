#include "crypto/aes_gcm.hpp"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/openssl_errors.hpp"
#include "process/fork_guard.hpp"

namespace krovel::crypto {

namespace {

using detail::default_provider_context_not_created;
using detail::ErrorQueueScope;

// The most handed to one OpenSSL call: inside an `int`, whole blocks.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// The cipher's description, fetched once it can be and kept for the life of
// the process. A fetch that fails is not remembered: the next call fetches
// again, so that a failure for want of memory fails nothing once memory is
// back. None when OpenSSL has no AES-256-GCM, which fails the seal or open;
// std::bad_alloc when its entries say it could not allocate. Called inside
// an ErrorQueueScope (scopes do not nest).
const EVP_CIPHER* aes_256_gcm(ErrorQueueScope& scope) {
    static std::atomic<const EVP_CIPHER*> kept{nullptr};
    if (const EVP_CIPHER* cipher = kept.load(std::memory_order_acquire)) return cipher;
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) {
        if (scope.out_of_memory()) throw std::bad_alloc();
        return nullptr;
    }
    const EVP_CIPHER* first = nullptr;
    if (kept.compare_exchange_strong(first, fetched, std::memory_order_acq_rel)) return fetched;
    EVP_CIPHER_free(fetched);  // another thread kept its own first
    return first;
}

// Feeds `n` bytes in steps OpenSSL's `int` lengths can hold; `out` null for
// associated data.
bool feed(EVP_CIPHER_CTX* ctx, bool sealing, const uint8_t* in, std::size_t n, uint8_t* out) noexcept {
    while (n > 0) {
        const std::size_t step = n < kMaxStep ? n : kMaxStep;
        int written = 0;
        const int len = static_cast<int>(step);
        const int ok = sealing ? EVP_EncryptUpdate(ctx, out, &written, in, len)
                               : EVP_DecryptUpdate(ctx, out, &written, in, len);
        // GCM is a stream mode: every byte in gives one byte out at once.
        if (ok != 1 || (out != nullptr && written != len)) return false;
        in += step;
        if (out != nullptr) out += step;
        n -= step;
    }
    return true;
}

}  // namespace

void GcmCipher::ContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept {
    const process::ForkGuard no_fork;
    EVP_CIPHER_CTX_free(ctx);
}

std::optional<GcmCipher> GcmCipher::begin_seal(const LocalSymmetricKey& key, const GcmNonce& nonce,
                                               std::span<const uint8_t> aad, uint64_t plaintext_length) {
    return begin(true, key, nonce, aad, plaintext_length);
}

std::optional<GcmCipher> GcmCipher::begin_open(const LocalSymmetricKey& key, const GcmNonce& nonce,
                                               std::span<const uint8_t> aad, uint64_t ciphertext_length) {
    return begin(false, key, nonce, aad, ciphertext_length);
}

std::optional<GcmCipher> GcmCipher::begin(bool sealing, const LocalSymmetricKey& key, const GcmNonce& nonce,
                                          std::span<const uint8_t> aad, uint64_t length) {
    if (length > kGcmMaxPlaintextLength || aad.size() > kGcmMaxAadLength) return std::nullopt;
    const process::ForkGuard no_fork;
    ErrorQueueScope scope;
    const EVP_CIPHER* cipher = aes_256_gcm(scope);
    if (cipher == nullptr) return std::nullopt;
    // OpenSSL's context is one allocation, which it fails only for want of
    // memory (leaving no entry in its error queue).
    Context ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    // The default nonce length of GCM in OpenSSL is the 12 bytes used here.
    const int ok = sealing ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data())
                           : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data());
    if (ok != 1) {
        if (default_provider_context_not_created(EVP_CIPHER_get0_provider(cipher)) || scope.out_of_memory())
            throw std::bad_alloc();
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kGcmNonceLength)) return std::nullopt;
    if (!feed(ctx.get(), sealing, aad.data(), aad.size(), nullptr)) {
        if (scope.out_of_memory()) throw std::bad_alloc();
        return std::nullopt;
    }
    return GcmCipher(std::move(ctx), sealing, length);
}

bool GcmCipher::update(std::span<const uint8_t> in, uint8_t* out) {
    if (failed_ || in.size() > remaining_) {
        failed_ = true;
        return false;
    }
    const process::ForkGuard no_fork;
    ErrorQueueScope scope;
    if (!feed(ctx_.get(), sealing_, in.data(), in.size(), out)) {
        failed_ = true;
        if (scope.out_of_memory()) throw std::bad_alloc();
        return false;
    }
    remaining_ -= in.size();
    return true;
}

bool GcmCipher::finish_seal(GcmTag& tag) {
    if (!sealing_ || failed_ || remaining_ != 0) return false;
    failed_ = true;  // the cipher is finished either way
    const process::ForkGuard no_fork;
    ErrorQueueScope scope;
    uint8_t none[16];
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), none, &written) != 1) {
        if (scope.out_of_memory()) throw std::bad_alloc();
        return false;
    }
    if (written != 0) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
        if (scope.out_of_memory()) throw std::bad_alloc();
        return false;
    }
    return true;
}

bool GcmCipher::finish_open(const GcmTag& tag) {
    if (sealing_ || failed_ || remaining_ != 0) return false;
    failed_ = true;
    const process::ForkGuard no_fork;
    ErrorQueueScope scope;
    GcmTag expected = tag;  // OpenSSL's control call takes a mutable pointer
    uint8_t none[16];
    int written = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) !=
            1 ||
        EVP_DecryptFinal_ex(ctx_.get(), none, &written) != 1) {
        // A tag that does not verify is told apart by the entries alone.
        if (scope.out_of_memory()) throw std::bad_alloc();
        return false;
    }
    return written == 0;
}

bool gcm_seal(const LocalSymmetricKey& key, const GcmNonce& nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> plaintext, std::span<uint8_t> sealed) {
    if (plaintext.size() > kGcmMaxPlaintextLength || sealed.size() != plaintext.size() + kGcmTagLength) return false;
    auto cipher = GcmCipher::begin_seal(key, nonce, aad, plaintext.size());
    if (!cipher) return false;
    GcmTag tag;
    if (!cipher->update(plaintext, sealed.data()) || !cipher->finish_seal(tag)) return false;
    std::memcpy(sealed.data() + plaintext.size(), tag.data(), tag.size());
    return true;
}

bool gcm_open(const LocalSymmetricKey& key, const GcmNonce& nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, std::span<uint8_t> plaintext) {
    // Unverified bytes never stay in `plaintext`: it is zeroed on every path
    // but success, memory exhaustion's included.
    struct ZeroUnlessOpened {
        std::span<uint8_t> out;
        bool opened = false;
        ~ZeroUnlessOpened() {
            if (!opened && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
        }
    } guard{plaintext};
    const bool fits = sealed.size() >= kGcmTagLength && plaintext.size() == sealed.size() - kGcmTagLength;
    if (!fits || sealed.size() > kGcmMaxSealedLength) return false;
    const std::size_t n = sealed.size() - kGcmTagLength;
    auto cipher = GcmCipher::begin_open(key, nonce, aad, n);
    GcmTag tag;
    std::memcpy(tag.data(), sealed.data() + n, tag.size());
    guard.opened = cipher && cipher->update(sealed.first(n), plaintext.data()) && cipher->finish_open(tag);
    return guard.opened;
}

}  // namespace krovel::crypto
