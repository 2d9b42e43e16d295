#include "local/detached_signature.hpp"

#include <string>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"

namespace krovel::local {

namespace {

std::span<const uint8_t> as_bytes(const std::string& text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

LocalDetachedSignatureArtifact sign_detached_signature_artifact(const crypto::LocalSigningKey& signing_key,
                                                                const PreparedLocalProtection& prepared,
                                                                const LocalProtectionRequest& request) {
    const std::string message = local_artifact_binding_bytes(prepared.artifact_binding);
    const crypto::Ed25519Signed signed_message = crypto::ed25519_sign(signing_key, as_bytes(message));

    LocalDetachedSignatureArtifact artifact;
    artifact.version = 1;
    artifact.artifact_profile = ArtifactProfile::DetachedSignature;
    artifact.algorithm = LocalDetachedSignatureAlgorithm::Ed25519;
    set_clear_binding(artifact, prepared, request);
    artifact.signer_key_id = crypto::sha256_prefixed(signed_message.public_key);
    artifact.signer_public_key_b64 = base64::encode(signed_message.public_key);
    artifact.signature_b64 = base64::encode(signed_message.signature);
    return artifact;
}

Status<> verify_detached_signature_artifact(std::span<const uint8_t, 32> verifying_key,
                                            const LocalDetachedSignatureArtifact& artifact,
                                            const LocalContentBinding& content) {
    // The binding as the signer built it, from the artifact's own metadata;
    // the preferred profile is read by no binding.
    LocalProtectionRequest request;
    request.workload = artifact.workload;
    request.resource = artifact.resource;
    request.preferred_artifact_profile = ArtifactProfile::DetachedSignature;
    request.purpose = artifact.purpose;
    request.labels = artifact.labels;
    request.attributes = artifact.attributes;
    const LocalArtifactBinding binding = build_local_artifact_binding(content, request, artifact.binding_targets);
    const std::string message = local_artifact_binding_bytes(binding);

    // Metadata changed after signing is refused here, before the signature
    // text is even decoded.
    if (binding.binding_hash != artifact.binding_hash)
        return SdkError::invalid_input("detached signature binding hash does not match the embedded metadata binding");

    auto signature = base64::decode(artifact.signature_b64);
    if (!signature.ok())
        return SdkError::serialization("failed to decode detached signature bytes: " + signature.error().description);

    const auto verdict = crypto::ed25519_verify(verifying_key, *signature, as_bytes(message));
    if (verdict.ok()) return Unit{};
    const crypto::Ed25519Refusal refusal = verdict.error();
    std::string text(crypto::ed25519_refusal_text(refusal));
    switch (refusal) {
        case crypto::Ed25519Refusal::SignatureLength:
            return SdkError::serialization("invalid detached signature bytes: " + std::move(text));
        case crypto::Ed25519Refusal::KeyNotAPoint:
            return SdkError::invalid_input("invalid Ed25519 verifying key: " + std::move(text));
        case crypto::Ed25519Refusal::ScalarTooLarge:
        case crypto::Ed25519Refusal::Equation:
            break;
    }
    return SdkError::invalid_input("detached signature verification failed: " + std::move(text));
}

}  // namespace krovel::local
