#include "local/envelope.hpp"

#include <tuple>

#include "crypto/digest.hpp"
#include "json/json.hpp"
#include "local/sealed_text.hpp"

namespace krovel::local {

namespace {

// The associated data of the ciphertext. Written only.
struct EnvelopeAad {
    std::string tenant_id;
    std::string raw_cid;
    std::string content_digest;
    ArtifactProfile artifact_profile = ArtifactProfile::Envelope;
    WorkloadDescriptor workload;
    ResourceDescriptor resource;
    std::optional<std::string> purpose;
    std::vector<std::string> labels;
    std::map<std::string, std::string> attributes;
    std::vector<std::string> binding_targets;
    std::string binding_hash;

    static constexpr std::string_view json_name = "EnvelopeAad";
    static constexpr auto json_fields() {
        using R = EnvelopeAad;
        return std::make_tuple(json::required("tenant_id", &R::tenant_id), json::required("raw_cid", &R::raw_cid),
                               json::required("content_digest", &R::content_digest),
                               json::required("artifact_profile", &R::artifact_profile),
                               json::required("workload", &R::workload), json::required("resource", &R::resource),
                               json::optional("purpose", &R::purpose), json::required("labels", &R::labels),
                               json::required("attributes", &R::attributes),
                               json::required("binding_targets", &R::binding_targets),
                               json::required("binding_hash", &R::binding_hash));
    }
};

constexpr OpenMessages kOpenMessages{
    "failed to decode local envelope nonce: ",
    "failed to decode local envelope ciphertext: ",
    "local envelope nonce must be 12 bytes",
    "local envelope decryption failed: ",
};

}  // namespace

std::string envelope_aad_bytes(const LocalEnvelopeArtifact& artifact) {
    const EnvelopeAad aad{artifact.tenant_id,       artifact.raw_cid,          artifact.content_digest,
                          ArtifactProfile::Envelope, artifact.workload,        artifact.resource,
                          artifact.purpose,          artifact.labels,          artifact.attributes,
                          artifact.binding_targets,  artifact.binding_hash};
    std::string out;
    out.reserve(256);
    json::write(out, aad);
    return out;
}

Result<LocalEnvelopeArtifact> encrypt_envelope_artifact(const crypto::LocalSymmetricKey& key,
                                                        std::span<const uint8_t> plaintext,
                                                        const PreparedLocalProtection& prepared,
                                                        const LocalProtectionRequest& request) {
    LocalEnvelopeArtifact artifact;
    artifact.version = 1;
    artifact.artifact_profile = ArtifactProfile::Envelope;
    artifact.algorithm = LocalEnvelopeAlgorithm::Aes256Gcm;
    set_clear_binding(artifact, prepared, request);
    const std::string aad = envelope_aad_bytes(artifact);
    auto sealed = seal_text(key, byte_span(aad), plaintext);
    if (!sealed) return seal_error("local envelope encryption failed: ");
    artifact.nonce_b64 = std::move(sealed->nonce_b64);
    artifact.aad_hash = crypto::sha256_prefixed(aad);
    artifact.ciphertext_b64 = std::move(sealed->ciphertext_b64);
    return artifact;
}

Result<crypto::SecureBuffer> decrypt_envelope_artifact(const crypto::LocalSymmetricKey& key,
                                                       const LocalEnvelopeArtifact& artifact) {
    const std::string aad = envelope_aad_bytes(artifact);
    if (crypto::sha256_prefixed(aad) != artifact.aad_hash) {
        return SdkError::invalid_input("local envelope artifact AAD hash does not match the embedded metadata binding");
    }
    const LocalContentBinding content{artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes,
                                      artifact.raw_cid};
    const LocalProtectionRequest request{artifact.workload, artifact.resource, ArtifactProfile::Envelope,
                                         artifact.purpose,  artifact.labels,   artifact.attributes};
    const LocalArtifactBinding rebuilt = build_local_artifact_binding(content, request, artifact.binding_targets);
    if (rebuilt.binding_hash != artifact.binding_hash) {
        return SdkError::invalid_input("local envelope binding hash does not match the embedded metadata binding");
    }
    auto opened = open_text(key, byte_span(aad), artifact.nonce_b64, artifact.ciphertext_b64);
    if (!opened.ok()) return open_error(opened.error(), kOpenMessages);
    return std::move(opened).value();
}

}  // namespace krovel::local
