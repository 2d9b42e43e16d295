// Sealing and opening a 64 MiB payload, each measured as paired ratios
// (paired.hpp) against a reference doing the same work with bare primitives
// in the same run:
//
//   cipher seal / open   gcm_seal / gcm_open, and GcmCipher fed 48 KiB at a
//                        time as the artifacts feed it, against a bare EVP
//                        AES-256-GCM loop over the same bytes (target >= 0.95)
//   envelope/TDF seal    the whole seal (cipher, base64, artifact JSON)
//                        against the primitives it cannot avoid: the bare EVP
//                        loop and base64 encoding of its output (target >= 0.8)
//   envelope/TDF open    the whole open of the artifact record against the
//                        bare EVP loop and base64 decoding (shown, no target)
//
// Each side allocates the buffers it returns, as the real callers must,
// under the allocator's default settings (paired.hpp): a 64 MiB buffer is
// mapped afresh on every call, on both sides alike.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "local/envelope.hpp"
#include "local/tdf.hpp"
#include "paired.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;

// 64 << 20 is 67,108,864 bytes. It is a multiple of 8, which the word-at-a-time fill in payload
// relies on.
constexpr size_t kPayloadBytes = 64u << 20;

// The payload is built once, on first call, from a fixed seed, so every run and both sides of
// every pair work on the same bytes; main calls this before registering so the fill is never
// timed.
const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kPayloadBytes);
        std::mt19937_64 rng(42);
        // Each step writes one whole 64-bit word in host byte order; the loop stays inside the
        // buffer only because the size divides by 8.
        for (size_t i = 0; i < b.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(b.data() + i, &v, 8);
        }
        return b;
    }();
    return bytes;
}

// The 32-byte key is fixed: byte i is i*7+1, so 1, 8, 15, up to 218 for i = 31. Both sides of each
// pair and the presealed payload must share it.
const crypto::LocalSymmetricKey& key() {
    static const crypto::LocalSymmetricKey k = [] {
        std::array<uint8_t, 32> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        return crypto::LocalSymmetricKey(bytes);
    }();
    return k;
}

// One nonce serves every seal and open here, so that sealed_payload, made by the bare loop, opens
// under the library's gcm_open and GcmCipher too.
const crypto::GcmNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Associated data of about an artifact's size.
const uint8_t kAad[300] = {1};

// Keeps the request and the preparation derived from it together, since the artifact functions
// take both.
struct Prepared {
    LocalProtectionRequest request;
    PreparedLocalProtection prepared;
};

// Built once outside timing. The content binding carries the SHA-256 of the whole 64 MiB payload,
// so that hash is never part of a measured seal.
const Prepared& preparation() {
    static const Prepared p = [] {
        Prepared out;
        out.request.workload.application = "bench";
        out.request.resource.kind = "document";
        out.request.labels = {"confidential"};
        out.request.attributes = {{"team", "storage"}};
        auto& content = out.prepared.content_binding;
        content.tenant_id = "tenant";
        content.content_digest = crypto::sha256_prefixed(payload());
        content.content_size_bytes = payload().size();
        content.raw_cid = content.content_digest;
        out.prepared.artifact_binding = build_local_artifact_binding(content, out.request, {"tenant_id"});
        return out;
    }();
    return p;
}

// The bare loop: one EVP context, the message in one update, tag last.
void bare_seal(std::span<const uint8_t> in, uint8_t* out) {
    // The output layout is ciphertext followed by the 16-byte tag, so out must hold in.size() + 16
    // bytes.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), kNonce.data());
    // An update with a null output feeds associated data, which GCM requires before any plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad);
    // The cast to int holds because 64 MiB is far below INT_MAX.
    EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size()));
    // n still holds the bytes written by the previous update, so Final writes after them; for GCM
    // it writes nothing.
    EVP_EncryptFinal_ex(ctx, out + n, &n);
    // The tag is only available after Final, and lands directly after the ciphertext at out +
    // in.size().
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + in.size());
    EVP_CIPHER_CTX_free(ctx);
}

// The defaults match bare_seal; primitives_open passes the nonce and associated data decoded from
// an artifact instead. sealed must hold at least the 16 tag bytes.
bool bare_open(std::span<const uint8_t> sealed, uint8_t* out, const crypto::GcmNonce& nonce = kNonce,
               std::span<const uint8_t> aad = kAad) {
    const size_t n = sealed.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    uint8_t tag[16];
    // The tag is copied out of the last 16 bytes; only the first n bytes are decrypted.
    std::memcpy(tag, sealed.data() + n, 16);
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n));
    // The expected tag must be set before Final, which returns 1 only if it matches. Any other
    // result makes this return false.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    const bool ok = EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Sealed once by the bare loop and opened by both sides of the open pairs. Each library open
// therefore also proves it reads bare EVP output, aborting otherwise.
const std::vector<uint8_t>& sealed_payload() {
    static const std::vector<uint8_t> sealed = [] {
        std::vector<uint8_t> s(kPayloadBytes + 16);
        bare_seal(payload(), s.data());
        return s;
    }();
    return sealed;
}

using bench::at_least;
using bench::shown;

// Reference first, library second. The buffer is uninitialised so neither side pays for zeroing,
// and it is allocated inside each call as a real caller must.
void add_cipher_seal() {
    bench::add_pair(
        {"cipher seal, 64 MiB", "bare EVP AES-256-GCM", at_least(0.95)},
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes + 16);
            bare_seal(payload(), out.get());
            // Touching one byte of the result keeps the whole call from being optimised away.
            benchmark::DoNotOptimize(out[0]);
        },
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes + 16);
            // The output span is the same ciphertext-plus-tag size as the bare side's buffer.
            if (!crypto::gcm_seal(key(), kNonce, kAad, payload(), std::span<uint8_t>(out.get(), kPayloadBytes + 16)))
                std::abort();
            benchmark::DoNotOptimize(out[0]);
        });
}

// Both opens read the same presealed bytes and must authenticate them; a failure aborts rather
// than timing an error path.
void add_cipher_open() {
    bench::add_pair(
        {"cipher open, 64 MiB", "bare EVP AES-256-GCM", at_least(0.95)},
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes);
            if (!bare_open(sealed_payload(), out.get())) std::abort();
            benchmark::DoNotOptimize(out[0]);
        },
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes);
            if (!crypto::gcm_open(key(), kNonce, kAad, sealed_payload(), std::span<uint8_t>(out.get(), kPayloadBytes)))
                std::abort();
            benchmark::DoNotOptimize(out[0]);
        });
}

// The cipher as the artifacts drive it: 48 KiB at a time.
constexpr size_t kPiece = 3 * 16 * 1024;

// Same reference as the one-shot seal, but the library side is driven through GcmCipher piece by
// piece.
void add_cipher_seal_in_pieces() {
    bench::add_pair(
        {"cipher seal in 48 KiB pieces, 64 MiB", "bare EVP AES-256-GCM", at_least(0.95)},
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes + 16);
            bare_seal(payload(), out.get());
            benchmark::DoNotOptimize(out[0]);
        },
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes + 16);
            // The total length is given up front; a null result means the cipher could not be set
            // up.
            auto cipher = crypto::GcmCipher::begin_seal(key(), kNonce, kAad, kPayloadBytes);
            if (!cipher) std::abort();
            for (size_t done = 0; done < kPayloadBytes; done += kPiece) {
                // The last piece is short: 67,108,864 − 1365 × 49,152 = 16,384, so 1365 full
                // pieces and one of 16 KiB.
                const size_t n = std::min(kPiece, kPayloadBytes - done);
                // Each piece's output goes to the same offset as its input, so the ciphertext
                // comes out contiguous.
                if (!cipher->update(std::span(payload()).subspan(done, n), out.get() + done)) std::abort();
            }
            crypto::GcmTag tag;
            if (!cipher->finish_seal(tag)) std::abort();
            // Appending the tag gives the same layout as bare_seal.
            std::memcpy(out.get() + kPayloadBytes, tag.data(), tag.size());
            benchmark::DoNotOptimize(out[0]);
        });
}

void add_cipher_open_in_pieces() {
    bench::add_pair(
        {"cipher open in 48 KiB pieces, 64 MiB", "bare EVP AES-256-GCM", at_least(0.95)},
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes);
            if (!bare_open(sealed_payload(), out.get())) std::abort();
            benchmark::DoNotOptimize(out[0]);
        },
        [] {
            auto out = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes);
            // The total length of the ciphertext alone is declared, without the tag.
            auto cipher = crypto::GcmCipher::begin_open(key(), kNonce, kAad, kPayloadBytes);
            if (!cipher) std::abort();
            const auto& sealed = sealed_payload();
            for (size_t done = 0; done < kPayloadBytes; done += kPiece) {
                const size_t n = std::min(kPiece, kPayloadBytes - done);
                // The loop stops at kPayloadBytes, so the trailing tag bytes are never fed as
                // ciphertext.
                if (!cipher->update(std::span(sealed).subspan(done, n), out.get() + done)) std::abort();
            }
            crypto::GcmTag tag;
            // The tag comes from the last 16 bytes and is checked only in finish_open, which
            // decides whether the output is authentic.
            std::memcpy(tag.data(), sealed.data() + kPayloadBytes, tag.size());
            if (!cipher->finish_open(tag)) std::abort();
            benchmark::DoNotOptimize(out[0]);
        });
}

// The primitives a seal cannot avoid: the cipher into a fresh buffer, then
// the base64 text of its output.
void primitives_seal() {
    // This is the reference for the envelope and TDF seal pairs: the same cipher work, then base64
    // of ciphertext plus tag.
    auto sealed = std::make_unique_for_overwrite<uint8_t[]>(kPayloadBytes + 16);
    bare_seal(payload(), sealed.get());
    std::string text;
    // resize value-initialises the string, so the reference pays for that fill as a
    // string-returning caller would.
    text.resize(base64::encoded_length(kPayloadBytes + 16));
    base64::encode_to(sealed.get(), kPayloadBytes + 16, text.data());
    benchmark::DoNotOptimize(text.data());
}

// And an open's: the base64 texts decoded into fresh buffers, then opened
// into another.
void primitives_open(const std::string& nonce_text, const std::string& text, const std::string& aad) {
    // The nonce's text must decode to exactly the 12 nonce bytes; any other length aborts.
    crypto::GcmNonce nonce;
    if (base64::decode_to(nonce_text, nonce.data()).value() != nonce.size()) std::abort();
    // The buffer is sized from the text length before the decoded length is known; the real length
    // comes back in n.
    auto sealed = std::make_unique_for_overwrite<uint8_t[]>(base64::decode_capacity(text.size()));
    auto n = base64::decode_to(text, sealed.get());
    if (!n.ok()) std::abort();
    // The plaintext is the decoded length minus the 16-byte tag.
    auto out = std::make_unique_for_overwrite<uint8_t[]>(n.value() - 16);
    const std::span<const uint8_t> aad_bytes(reinterpret_cast<const uint8_t*>(aad.data()), aad.size());
    // This uses the artifact's own nonce and associated data, not the defaults.
    if (!bare_open(std::span<const uint8_t>(sealed.get(), n.value()), out.get(), nonce, aad_bytes)) std::abort();
    benchmark::DoNotOptimize(out[0]);
}

// The library side includes serialize, since the JSON text of the artifact is part of a seal. The
// reference is the cipher plus base64 alone.
void add_envelope_seal() {
    bench::add_pair({"envelope seal, 64 MiB", "bare EVP and base64", at_least(0.8)}, primitives_seal, [] {
        auto artifact = encrypt_envelope_artifact(key(), payload(), preparation().prepared, preparation().request);
        if (!artifact.ok()) std::abort();
        const std::string bytes = artifact->serialize();
        benchmark::DoNotOptimize(bytes.data());
    });
}

void add_tdf_seal() {
    bench::add_pair({"TDF seal, 64 MiB", "bare EVP and base64", at_least(0.8)}, primitives_seal, [] {
        auto artifact = encrypt_tdf_artifact(key(), payload(), preparation().prepared, preparation().request, 1);
        if (!artifact.ok()) std::abort();
        const std::string bytes = artifact->serialize();
        benchmark::DoNotOptimize(bytes.data());
    });
}

// The artifact is static, so it is sealed once outside timing and outlives this function. The
// lambdas reach it without capture, and `a` stays a valid reference to it.
void add_envelope_open() {
    static const auto artifact =
        encrypt_envelope_artifact(key(), payload(), preparation().prepared, preparation().request);
    if (!artifact.ok()) std::abort();
    const LocalEnvelopeArtifact& a = artifact.value();
    // The associated data is computed once, so the reference times only base64 decoding and EVP.
    static const std::string aad = envelope_aad_bytes(a);
    bench::add_pair(
        {"envelope open, 64 MiB", "bare base64 and EVP", shown()}, [&a] { primitives_open(a.nonce_b64, a.ciphertext_b64, aad); },
        [] {
            auto plain = decrypt_envelope_artifact(key(), artifact.value());
            if (!plain.ok()) std::abort();
            benchmark::DoNotOptimize(plain->data());
        });
}

void add_tdf_open() {
    static const auto artifact =
        encrypt_tdf_artifact(key(), payload(), preparation().prepared, preparation().request, 1);
    if (!artifact.ok()) std::abort();
    const LocalTdfArtifact& a = artifact.value();
    // The TDF associated data is rebuilt from the artifact's own binding fields, so the reference
    // opens with the same bytes the library checks.
    static const std::string aad = tdf_aad_bytes(a.tenant_id, a.raw_cid, a.content_digest, a.content_size_bytes,
                                          a.manifest_digest, a.binding_hash);
    bench::add_pair(
        {"TDF payload open, 64 MiB", "bare base64 and EVP", shown()},
        [&a] { primitives_open(a.payload_nonce_b64, a.payload_ciphertext_b64, aad); },
        [] {
            // Only the payload open is measured, against the same primitives as the envelope.
            auto plain = decrypt_tdf_payload(key(), artifact.value());
            if (!plain.ok()) std::abort();
            benchmark::DoNotOptimize(plain->data());
        });
}

}  // namespace

// The three fixtures are forced first, so their lazy building (random fill, bare seal, SHA-256)
// falls in no timed call.
int main(int argc, char** argv) {
    payload();
    sealed_payload();
    preparation();
    add_cipher_seal();
    add_cipher_open();
    add_cipher_seal_in_pieces();
    add_cipher_open_in_pieces();
    add_envelope_seal();
    add_tdf_seal();
    add_envelope_open();
    add_tdf_open();
    // run_main runs every registered pair.
    return bench::run_main(argc, argv);
}
