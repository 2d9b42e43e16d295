#include "local/verify.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "local/detached_signature.hpp"
#include "local/key_resolution.hpp"
#include "local/service_requests.hpp"

namespace krovel::local {

namespace {

constexpr ArtifactProfile kProfile = ArtifactProfile::DetachedSignature;

std::string_view as_text(std::span<const uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Only version-1 detached signature artifacts are verified here.
Status<> check_artifact_kind(const LocalDetachedSignatureArtifact& artifact) {
    if (artifact.version != 1) {
        return SdkError::invalid_input("unsupported local detached signature artifact version " +
                                       std::to_string(artifact.version));
    }
    if (artifact.artifact_profile != kProfile) {
        return SdkError::invalid_input("unsupported artifact profile " +
                                       std::string(display_name(artifact.artifact_profile)) +
                                       " for detached signature verification");
    }
    return Unit{};
}

// The given public key must be the one the artifact names, by value and by id.
Status<> check_signer(std::span<const uint8_t, 32> verifying_key, const LocalDetachedSignatureArtifact& artifact) {
    if (base64::encode(verifying_key) != artifact.signer_public_key_b64) {
        return SdkError::invalid_input("provided verifying key does not match the detached signature artifact signer");
    }
    if (crypto::sha256_prefixed(verifying_key) != artifact.signer_key_id) {
        return SdkError::invalid_input(
            "provided verifying key id does not match the detached signature artifact signer");
    }
    return Unit{};
}

}  // namespace

// The result is filled in on the heap as the steps answer: its records take
// several KiB, and this frame stays on the stack under every service call.
Result<LocalDetachedSignatureVerifyResult> verify_bytes_with_detached_signature(
    const Client& client, std::span<const uint8_t, 32> verifying_key, std::span<const uint8_t> content,
    std::span<const uint8_t> artifact_bytes) {
    const auto out = std::make_unique<LocalDetachedSignatureVerifyResult>();
    {
        auto read = read_local_detached_signature_artifact(as_text(artifact_bytes));
        if (!read.ok()) {
            return SdkError::serialization("failed to decode local detached signature artifact: " +
                                           read.error().message);
        }
        out->artifact = std::move(read).value();
    }
    const LocalDetachedSignatureArtifact& artifact = out->artifact;
    KROVEL_TRY(check_artifact_kind(artifact));

    // The digest of the bytes as given, not of the artifact written anew.
    out->artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    // The content is tested before the service hears of it.
    if (crypto::sha256_prefixed(content) != artifact.content_digest) {
        return SdkError::invalid_input("detached signature content digest does not match the provided content");
    }
    if (content.size() != artifact.content_size_bytes) {
        return SdkError::invalid_input("detached signature content size does not match the provided content");
    }
    out->content_binding = LocalContentBinding{artifact.tenant_id, artifact.content_digest,
                                               artifact.content_size_bytes, artifact.raw_cid};

    const PolicyInputs in = policy_inputs_of(artifact);
    KROVEL_TRY_ASSIGN(out->policy_resolution,
                      resolve_policy(client, in, ProtectionOperation::Access, out->content_binding.content_digest,
                                     out->content_binding.content_size_bytes));
    KROVEL_TRY_ASSIGN(out->key_access_plan,
                      plan_key_access(client, in, KeyAccessOperation::Unwrap, kProfile,
                                      kDefaultDetachedSignatureKeyId, artifact.content_digest));

    KROVEL_TRY(check_signer(verifying_key, artifact));
    KROVEL_TRY(verify_detached_signature_artifact(verifying_key, artifact, out->content_binding));

    KROVEL_TRY_ASSIGN(out->evidence,
                      report_success(client, in, EvidenceEventType::Access, kProfile, out->artifact_digest));
    return std::move(*out);
}

}  // namespace krovel::local
