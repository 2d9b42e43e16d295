#include "crypto/aes_gcm.hpp"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace krovel::crypto {

namespace {

// The most handed to one OpenSSL call: inside an `int`, whole blocks.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// Whatever a call of ours leaves in OpenSSL's error queue is removed when it
// returns; earlier entries stay. One scope per public call: a nested one
// would drop the outer mark with its own.
class ErrorQueueScope {
public:
    ErrorQueueScope() noexcept { ERR_set_mark(); }
    ~ErrorQueueScope() { ERR_pop_to_mark(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The cipher's description, fetched once rather than looked up by every
// initialisation. Null when OpenSSL has no AES-256-GCM, which fails every
// seal and open. Called inside an ErrorQueueScope (scopes do not nest).
const EVP_CIPHER* aes_256_gcm() noexcept {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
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

void GcmCipher::ContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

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
    ErrorQueueScope scope;
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (cipher == nullptr) return std::nullopt;
    Context ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // The default nonce length of GCM in OpenSSL is the 12 bytes used here.
    const int ok = sealing ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data())
                           : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data());
    if (ok != 1 || EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kGcmNonceLength)) return std::nullopt;
    if (!feed(ctx.get(), sealing, aad.data(), aad.size(), nullptr)) return std::nullopt;
    return GcmCipher(std::move(ctx), sealing, length);
}

bool GcmCipher::update(std::span<const uint8_t> in, uint8_t* out) {
    if (failed_ || in.size() > remaining_) {
        failed_ = true;
        return false;
    }
    ErrorQueueScope scope;
    if (!feed(ctx_.get(), sealing_, in.data(), in.size(), out)) {
        failed_ = true;
        return false;
    }
    remaining_ -= in.size();
    return true;
}

bool GcmCipher::finish_seal(GcmTag& tag) {
    if (!sealing_ || failed_ || remaining_ != 0) return false;
    failed_ = true;  // the cipher is finished either way
    ErrorQueueScope scope;
    uint8_t none[16];
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), none, &written) != 1 || written != 0) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
}

bool GcmCipher::finish_open(const GcmTag& tag) {
    if (sealing_ || failed_ || remaining_ != 0) return false;
    failed_ = true;
    ErrorQueueScope scope;
    GcmTag expected = tag;  // OpenSSL's control call takes a mutable pointer
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) !=
        1) {
        return false;
    }
    uint8_t none[16];
    int written = 0;
    return EVP_DecryptFinal_ex(ctx_.get(), none, &written) == 1 && written == 0;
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
    const bool fits = sealed.size() >= kGcmTagLength && plaintext.size() == sealed.size() - kGcmTagLength;
    bool ok = fits && sealed.size() <= kGcmMaxSealedLength;
    if (ok) {
        const std::size_t n = sealed.size() - kGcmTagLength;
        auto cipher = GcmCipher::begin_open(key, nonce, aad, n);
        GcmTag tag;
        std::memcpy(tag.data(), sealed.data() + n, tag.size());
        ok = cipher && cipher->update(sealed.first(n), plaintext.data()) && cipher->finish_open(tag);
    }
    if (!ok && !plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return ok;
}

}  // namespace krovel::crypto
