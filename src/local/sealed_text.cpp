#include "local/sealed_text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "crypto/random_nonce.hpp"

namespace krovel::local {

namespace {

// One piece: whole base64 groups (a multiple of 3 bytes, 4 characters) and
// whole cipher blocks (a multiple of 16 bytes), small enough to stay in cache
// between the cipher and the codec.
constexpr std::size_t kPieceBytes = 3 * 16 * 1024;
constexpr std::size_t kPieceChars = kPieceBytes / 3 * 4;

OpenFailure fault(OpenFault kind, std::string description = {}) { return OpenFailure{kind, std::move(description)}; }

// The exact length that a base64 text of whole groups decodes to, were it
// canonical; none for a text that cannot be (its length not a multiple of 4).
std::optional<std::size_t> decoded_length(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return std::size_t{0};
    std::size_t pads = 0;
    if (text[n - 1] == '=') pads = text[n - 2] == '=' ? 2 : 1;
    return n / 4 * 3 - pads;
}

// Decodes the text piece by piece into scratch space, for its first fault
// only.
std::optional<std::string> first_base64_fault(std::string_view text) {
    std::vector<uint8_t> scratch(base64::decode_capacity(kPieceChars));
    for (std::size_t begin = 0; begin < text.size(); begin += kPieceChars) {
        const std::size_t end = std::min(text.size(), begin + kPieceChars);
        auto part = base64::decode_part_to(text, begin, end, scratch.data());
        if (!part.ok()) return std::move(part).error().description;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SealedText> seal_text(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> aad,
                                    std::span<const uint8_t> plaintext) {
    if (plaintext.size() > crypto::kGcmMaxPlaintextLength) return std::nullopt;
    crypto::GcmNonce nonce;
    if (!crypto::draw_gcm_nonce(nonce)) return std::nullopt;
    return seal_text(key, nonce, aad, plaintext);
}

std::optional<SealedText> seal_text(const crypto::LocalSymmetricKey& key, const crypto::GcmNonce& nonce,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
    const std::size_t n = plaintext.size();
    if (n > crypto::kGcmMaxPlaintextLength) return std::nullopt;
    auto cipher = crypto::GcmCipher::begin_seal(key, nonce, aad, n);
    if (!cipher) return std::nullopt;

    SealedText sealed;
    std::string& text = sealed.ciphertext_b64;
    text.reserve(base64::encoded_length(n + crypto::kGcmTagLength));
    // One piece of ciphertext (the plaintext never enters it), with room for
    // the last piece and the tag after it, and its text. Each piece's text is
    // appended from cache, which costs less than zeroing the whole text
    // first would. A short plaintext needs no more room than its own.
    const std::size_t room = std::min(n, kPieceBytes) + crypto::kGcmTagLength;
    const auto piece = std::make_unique_for_overwrite<uint8_t[]>(room);
    const auto chars = std::make_unique_for_overwrite<char[]>(base64::encoded_length(room));
    std::size_t done = 0;
    while (n - done > kPieceBytes) {
        if (!cipher->update(plaintext.subspan(done, kPieceBytes), piece.get())) return std::nullopt;
        base64::encode_to(piece.get(), kPieceBytes, chars.get());
        text.append(chars.get(), kPieceChars);
        done += kPieceBytes;
    }
    const std::size_t rest = n - done;
    crypto::GcmTag tag;
    if (!cipher->update(plaintext.subspan(done, rest), piece.get()) || !cipher->finish_seal(tag)) return std::nullopt;
    std::memcpy(piece.get() + rest, tag.data(), tag.size());
    base64::encode_to(piece.get(), rest + crypto::kGcmTagLength, chars.get());
    text.append(chars.get(), base64::encoded_length(rest + crypto::kGcmTagLength));
    sealed.nonce_b64 = base64::encode(nonce);
    return sealed;
}

Result<crypto::SecureBuffer, OpenFailure> open_text(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> aad,
                                                    std::string_view nonce_b64, std::string_view ciphertext_b64) {
    auto nonce_bytes = base64::decode(nonce_b64);
    if (!nonce_bytes.ok()) return fault(OpenFault::NonceText, std::move(nonce_bytes).error().description);
    const bool nonce_fits = nonce_bytes->size() == crypto::kGcmNonceLength;
    crypto::GcmNonce nonce{};
    if (nonce_fits) std::memcpy(nonce.data(), nonce_bytes->data(), nonce.size());

    // Before anything is decrypted: whether there is anything to open.
    const std::optional<std::size_t> sealed_length = decoded_length(ciphertext_b64);
    std::optional<crypto::GcmCipher> cipher;
    if (nonce_fits && sealed_length && *sealed_length >= crypto::kGcmTagLength &&
        *sealed_length <= crypto::kGcmMaxSealedLength) {
        cipher = crypto::GcmCipher::begin_open(key, nonce, aad, *sealed_length - crypto::kGcmTagLength);
    }
    if (!cipher) {
        // Nothing can be opened; the text is still decoded, as its faults
        // come first.
        if (auto bad = first_base64_fault(ciphertext_b64)) return fault(OpenFault::CiphertextText, std::move(*bad));
        return fault(nonce_fits ? OpenFault::Cipher : OpenFault::NonceLength);
    }

    const std::size_t plain_length = *sealed_length - crypto::kGcmTagLength;
    crypto::SecureBuffer out(base64::decode_capacity(ciphertext_b64.size()));
    std::size_t decoded = 0;
    std::size_t opened = 0;
    bool cipher_ok = true;
    for (std::size_t begin = 0; begin < ciphertext_b64.size(); begin += kPieceChars) {
        const std::size_t end = std::min(ciphertext_b64.size(), begin + kPieceChars);
        auto part = base64::decode_part_to(ciphertext_b64, begin, end, out.data() + decoded);
        if (!part.ok()) return fault(OpenFault::CiphertextText, std::move(part).error().description);
        decoded += part.value();
        // Decrypt in place all that is known to come before the tag.
        const std::size_t upto = std::min(decoded, plain_length);
        if (cipher_ok && upto > opened) {
            uint8_t* at = out.data() + opened;
            cipher_ok = cipher->update(std::span<const uint8_t>(at, upto - opened), at);
        }
        opened = upto;
    }
    if (!cipher_ok || decoded != *sealed_length) return fault(OpenFault::Cipher);
    crypto::GcmTag tag;
    std::memcpy(tag.data(), out.data() + plain_length, tag.size());
    if (!cipher->finish_open(tag)) return fault(OpenFault::Cipher);
    out.resize(plain_length);
    return out;
}

SdkError open_error(const OpenFailure& failure, const OpenMessages& messages) {
    switch (failure.fault) {
        case OpenFault::NonceText:
            return SdkError::serialization(std::string(messages.nonce_text) + failure.description);
        case OpenFault::CiphertextText:
            return SdkError::serialization(std::string(messages.ciphertext_text) + failure.description);
        case OpenFault::NonceLength:
            return SdkError::serialization(std::string(messages.nonce_length));
        case OpenFault::Cipher:
            break;
    }
    return SdkError::server(std::string(messages.cipher) + std::string(crypto::kCipherFailureText));
}

SdkError seal_error(std::string_view prefix) {
    return SdkError::server(std::string(prefix) + std::string(crypto::kCipherFailureText));
}

}  // namespace krovel::local
