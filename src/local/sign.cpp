#include "local/sign.hpp"

#include <string>
#include <utility>

#include "crypto/digest.hpp"
#include "local/detached_signature.hpp"
#include "local/key_resolution.hpp"
#include "local/preparation.hpp"
#include "local/service_requests.hpp"

namespace krovel::local {

namespace {

constexpr ArtifactProfile kProfile = ArtifactProfile::DetachedSignature;

}  // namespace

Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const Client& client,
                                                                            const crypto::LocalSigningKey& signing_key,
                                                                            std::span<const uint8_t> content,
                                                                            LocalProtectionRequest request) {
    request.preferred_artifact_profile = kProfile;
    PreparedLocalProtection prepared = KROVEL_TRY(prepare_local_protection(client, content, request.clone()));
    const PolicyInputs in = policy_inputs_of(request);

    // Tested for its guidance only: no key is resolved, the seed is the caller's.
    SdkKeyAccessPlanResponse plan = KROVEL_TRY(plan_key_access(client, in, KeyAccessOperation::Wrap, kProfile,
                                                               kDefaultDetachedSignatureKeyId,
                                                               prepared.content_binding.content_digest));

    LocalDetachedSignatureArtifact artifact = sign_detached_signature_artifact(signing_key, prepared, request);
    std::string artifact_bytes = write_local_detached_signature_artifact(artifact);
    std::string artifact_digest = crypto::sha256_prefixed(artifact_bytes);

    SdkArtifactRegisterResponse registration = KROVEL_TRY(register_artifact(
        client, in, ProtectionOperation::Protect, kProfile, artifact_digest, kDefaultDetachedSignatureKeyId));
    SdkEvidenceIngestResponse evidence =
        KROVEL_TRY(report_success(client, in, EvidenceEventType::Protect, kProfile, artifact_digest));

    return LocalDetachedSignatureSignResult{std::move(prepared),        std::move(plan),
                                            std::move(artifact),        std::move(artifact_bytes),
                                            std::move(artifact_digest), std::move(registration),
                                            std::move(evidence)};
}

}  // namespace krovel::local
