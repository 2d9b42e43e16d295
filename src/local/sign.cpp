#include "local/sign.hpp"

#include <memory>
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

// The result is filled in on the heap as the steps answer: its records take
// several KiB, and this frame stays on the stack under every service call.
Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const Client& client,
                                                                            const crypto::LocalSigningKey& signing_key,
                                                                            std::span<const uint8_t> content,
                                                                            LocalProtectionRequest request) {
    request.preferred_artifact_profile = kProfile;
    const auto out = std::make_unique<LocalDetachedSignatureSignResult>();
    KROVEL_TRY_ASSIGN(out->prepared, prepare_local_protection(client, content, request.clone()));
    const PolicyInputs in = policy_inputs_of(request);

    // Tested for its guidance only: no key is resolved, the seed is the caller's.
    KROVEL_TRY_ASSIGN(out->key_access_plan,
                      plan_key_access(client, in, KeyAccessOperation::Wrap, kProfile, kDefaultDetachedSignatureKeyId,
                                      out->prepared.content_binding.content_digest));

    out->artifact = sign_detached_signature_artifact(signing_key, out->prepared, request);
    out->artifact_bytes = write_local_detached_signature_artifact(out->artifact);
    out->artifact_digest = crypto::sha256_prefixed(out->artifact_bytes);

    KROVEL_TRY_ASSIGN(out->artifact_registration,
                      register_artifact(client, in, ProtectionOperation::Protect, kProfile, out->artifact_digest,
                                        kDefaultDetachedSignatureKeyId));
    KROVEL_TRY_ASSIGN(out->evidence,
                      report_success(client, in, EvidenceEventType::Protect, kProfile, out->artifact_digest));
    return std::move(*out);
}

}  // namespace krovel::local
