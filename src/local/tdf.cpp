/*
 * Seals a local TDF artifact and opens it again. Encryption serializes the request's policy inputs
 * as a manifest, hashes it, and builds the JSON AAD from the content binding, the manifest digest
 * and the binding hash. It then seals the manifest and the payload under one key with two nonces.
 * Each opening first rebuilds the AAD from the artifact's clear fields and refuses it unless the
 * AAD's digest equals `aad_hash`; the manifest is also checked against `manifest_digest` before it
 * is decoded. Two more checks compare a decrypted manifest with the stored binding hash and with
 * the clear policy context.
 */
#include "local/tdf.hpp"

#include <string>
#include <tuple>

#include "crypto/digest.hpp"
#include "crypto/random_nonce.hpp"
#include "json/json.hpp"
#include "local/sealed_text.hpp"

namespace krovel::local {

namespace {

// The associated data of both ciphertexts: the clear fields they are bound
// to. Written only.
struct TdfAad {
    std::string tenant_id;
    std::string raw_cid;
    std::string content_digest;
    uint64_t content_size_bytes = 0;
    std::string manifest_digest;
    // `tdf_aad_bytes` always writes Tdf here, whatever the artifact says.
    ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
    std::string binding_hash;

    static constexpr std::string_view json_name = "TdfAad";
    // These field names and values are the AAD bytes themselves. Renaming or adding a field
    // changes the AAD, so artifacts sealed before the change would then fail the `aad_hash`
    // comparison and the tag check.
    static constexpr auto json_fields() {
        using R = TdfAad;
        return std::make_tuple(json::required("tenant_id", &R::tenant_id), json::required("raw_cid", &R::raw_cid),
                               json::required("content_digest", &R::content_digest),
                               json::required("content_size_bytes", &R::content_size_bytes),
                               json::required("manifest_digest", &R::manifest_digest),
                               json::required("artifact_profile", &R::artifact_profile),
                               json::required("binding_hash", &R::binding_hash));
    }
};

// The manifest's wording for `open_error`. The two decode messages get the decoder's text
// appended, the length message stands alone, and the decryption message gets the cipher's text
// appended.
constexpr OpenMessages kManifestMessages{
    "failed to decode local TDF manifest nonce: ",
    "failed to decode local TDF manifest ciphertext: ",
    "local TDF manifest nonce must be 12 bytes",
    "local TDF manifest decryption failed: ",
};

// The same wording with "payload", so every error names which of the two ciphertexts failed.
constexpr OpenMessages kPayloadMessages{
    "failed to decode local TDF payload nonce: ",
    "failed to decode local TDF payload ciphertext: ",
    "local TDF payload nonce must be 12 bytes",
    "local TDF payload decryption failed: ",
};

// The artifact's AAD, once its digest is known to be the artifact's
// `aad_hash`.
Result<std::string> checked_aad(const LocalTdfArtifact& artifact) {
    // The AAD is rebuilt from the artifact's own clear fields, so a change to any of the six
    // inputs gives different bytes.
    std::string aad = tdf_aad_bytes(artifact.tenant_id, artifact.raw_cid, artifact.content_digest,
                                    artifact.content_size_bytes, artifact.manifest_digest, artifact.binding_hash);
    // A changed clear field shows up here as an InvalidInput mismatch. If `aad_hash` was changed
    // along with it, the tag check in `open_text` fails instead, because the AAD bytes differ from
    // the ones sealed.
    if (crypto::sha256_prefixed(aad) != artifact.aad_hash) {
        return SdkError::invalid_input("local TDF artifact AAD hash does not match the embedded metadata binding");
    }
    return aad;
}

}  // namespace

std::string tdf_aad_bytes(std::string_view tenant_id, std::string_view raw_cid, std::string_view content_digest,
                          uint64_t content_size_bytes, std::string_view manifest_digest,
                          std::string_view binding_hash) {
    const TdfAad aad{std::string(tenant_id),       std::string(raw_cid),   std::string(content_digest),
                     content_size_bytes,           std::string(manifest_digest), ArtifactProfile::Tdf,
                     std::string(binding_hash)};
    std::string out;
    // This is only a starting capacity. A longer AAD grows the string as usual.
    out.reserve(128);
    json::write(out, aad);
    return out;
}

Result<LocalTdfArtifact> encrypt_tdf_artifact(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> plaintext,
                                              const PreparedLocalProtection& prepared,
                                              const LocalProtectionRequest& request, uint64_t meta_version) {
    LocalTdfManifest manifest{request.workload, request.resource, request.purpose, request.labels,
                              request.attributes};
    // These exact bytes are both sealed and hashed, so `manifest_digest` binds this serialization
    // of the manifest.
    const std::string manifest_bytes = json::to_json(manifest);
    std::string manifest_digest = crypto::sha256_prefixed(manifest_bytes);
    const LocalContentBinding& content = prepared.content_binding;
    // The AAD comes from the prepared content binding, not from the request. It carries the
    // manifest digest, so it also binds the payload to this manifest.
    const std::string aad = tdf_aad_bytes(content.tenant_id, content.raw_cid, content.content_digest,
                                          content.content_size_bytes, manifest_digest,
                                          prepared.artifact_binding.binding_hash);

    // Both nonces come from one draw of the random source, the manifest's
    // first.
    crypto::GcmNonce nonces[2];
    // `drawn` counts the nonces filled. A short draw becomes the same seal failure as a cipher
    // refusal: with 1, the manifest is sealed and the payload then fails; with 0, the manifest
    // fails.
    const std::size_t drawn = crypto::draw_gcm_nonces(nonces);
    auto sealed_manifest =
        drawn >= 1 ? seal_text(key, nonces[0], byte_span(aad), byte_span(manifest_bytes)) : std::nullopt;
    if (!sealed_manifest) return seal_error("local TDF manifest encryption failed: ");
    auto sealed_payload = drawn >= 2 ? seal_text(key, nonces[1], byte_span(aad), plaintext) : std::nullopt;
    if (!sealed_payload) return seal_error("local TDF payload encryption failed: ");

    LocalTdfArtifact artifact;
    artifact.version = 1;
    artifact.meta_version = meta_version;
    artifact.artifact_profile = ArtifactProfile::Tdf;
    artifact.algorithm = LocalTdfAlgorithm::Aes256Gcm;
    artifact.tenant_id = content.tenant_id;
    artifact.raw_cid = content.raw_cid;
    artifact.content_digest = content.content_digest;
    artifact.content_size_bytes = content.content_size_bytes;
    artifact.manifest_digest = std::move(manifest_digest);
    // The targets and hash are stored so that `ensure_local_tdf_binding_matches_manifest` can
    // recompute the hash later.
    artifact.binding_targets = prepared.artifact_binding.binding_targets;
    artifact.binding_hash = prepared.artifact_binding.binding_hash;
    // A clear copy of the manifest, compared with the decrypted one by
    // `ensure_local_tdf_policy_context_matches_manifest`.
    artifact.policy_context = std::move(manifest);
    artifact.manifest_nonce_b64 = std::move(sealed_manifest->nonce_b64);
    artifact.manifest_ciphertext_b64 = std::move(sealed_manifest->ciphertext_b64);
    artifact.payload_nonce_b64 = std::move(sealed_payload->nonce_b64);
    artifact.payload_ciphertext_b64 = std::move(sealed_payload->ciphertext_b64);
    // The digest of the same AAD bytes both seals used; `checked_aad` compares against it.
    artifact.aad_hash = crypto::sha256_prefixed(aad);
    return artifact;
}

Result<LocalTdfManifest> decrypt_tdf_manifest(const crypto::LocalSymmetricKey& key, const LocalTdfArtifact& artifact) {
    // An AAD mismatch returns before any decryption is tried.
    const std::string aad = KROVEL_TRY(checked_aad(artifact));
    auto opened = open_text(key, byte_span(aad), artifact.manifest_nonce_b64, artifact.manifest_ciphertext_b64);
    if (!opened.ok()) return open_error(opened.error(), kManifestMessages);
    const crypto::SecureBuffer& bytes = opened.value();
    const std::span<const uint8_t> view(bytes.data(), bytes.size());
    // The plaintext stays in the `SecureBuffer` held by `opened`, so it is wiped when this
    // function returns, on this refusal too.
    if (crypto::sha256_prefixed(view) != artifact.manifest_digest) {
        return SdkError::invalid_input("local TDF manifest digest does not match the embedded metadata binding");
    }
    auto manifest =
        json::read_bytes<LocalTdfManifest>(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
    // A decode failure becomes a Serialization error with the decoder's message appended.
    if (!manifest.ok()) return SdkError::serialization("failed to decode local TDF manifest: " + manifest.error().message);
    return std::move(manifest).value();
}

Result<crypto::SecureBuffer> decrypt_tdf_payload(const crypto::LocalSymmetricKey& key,
                                                 const LocalTdfArtifact& artifact) {
    const std::string aad = KROVEL_TRY(checked_aad(artifact));
    // The payload passes the same AAD check. Beyond that, only the GCM tag guards it; there is no
    // separate digest.
    auto opened = open_text(key, byte_span(aad), artifact.payload_nonce_b64, artifact.payload_ciphertext_b64);
    if (!opened.ok()) return open_error(opened.error(), kPayloadMessages);
    // The caller gets the buffer itself, which is wiped when they drop it.
    return std::move(opened).value();
}

Status<> ensure_local_tdf_binding_matches_manifest(const LocalTdfArtifact& artifact,
                                                   const LocalTdfManifest& manifest) {
    // Rebuilds the binding from the artifact's clear content fields and the decrypted manifest's
    // policy inputs, with profile Tdf, over the stored targets. A recomputed hash that differs
    // from the stored one is refused.
    const LocalContentBinding content{artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes,
                                      artifact.raw_cid};
    const LocalProtectionRequest request{manifest.workload, manifest.resource, ArtifactProfile::Tdf,
                                         manifest.purpose,  manifest.labels,   manifest.attributes};
    const LocalArtifactBinding binding = build_local_artifact_binding(content, request, artifact.binding_targets);
    if (binding.binding_hash != artifact.binding_hash) {
        return SdkError::invalid_input("local TDF binding hash does not match the embedded metadata binding");
    }
    return Unit{};
}

Status<> ensure_local_tdf_policy_context_matches_manifest(const LocalTdfManifest& policy_context,
                                                          const LocalTdfManifest& manifest) {
    // Written as a negated ==, so only that operator is needed on the manifest.
    if (!(policy_context == manifest)) {
        return SdkError::invalid_input("local TDF policy context does not match the decrypted manifest");
    }
    return Unit{};
}

}  // namespace krovel::local
