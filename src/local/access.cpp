#include "local/access.hpp"

#include <string_view>
#include <utility>

#include "crypto/digest.hpp"
#include "local/key_resolution.hpp"
#include "local/opening.hpp"
#include "local/service_requests.hpp"
#include "local/tdf.hpp"

namespace krovel::local {

namespace {

constexpr std::string_view kTdfLabel = "local TDF access";
constexpr std::string_view kEnvelopeLabel = "local envelope access";

// A TDF artifact opened under the service's answers: its manifest, the two
// answers and the checked plaintext. The key it was opened with is gone.
struct OpenedTdf {
    LocalTdfManifest manifest;
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    crypto::SecureBuffer plaintext;
};

Result<ResolvedTdfArtifactKey> resolve_access_key(const Client& client, const LocalSymmetricKeySource& source,
                                                  const LocalTdfArtifact& artifact, const LocalTdfManifest& inputs) {
    return resolve_tdf_artifact_key_for_operation(client, source, artifact, inputs, ProtectionOperation::Access,
                                                  KeyAccessOperation::Unwrap, kTdfLabel);
}

// Without a clear policy context only the caller's inline key can tell the
// policy inputs, and it does so before the service is asked anything.
Result<OpenedTdf> open_tdf_without_policy_context(const Client& client, const LocalSymmetricKeySource& source,
                                                  const LocalTdfArtifact& artifact) {
    const crypto::LocalSymmetricKey* inline_key = source.inline_key();
    if (inline_key == nullptr) {
        return managed_key_needs_policy_context(kTdfLabel, source.managed_reference()->key_reference);
    }
    LocalTdfManifest manifest = KROVEL_TRY(open_local_tdf_manifest(*inline_key, artifact));
    ResolvedTdfArtifactKey resolved = KROVEL_TRY(resolve_access_key(client, source, artifact, manifest));
    crypto::SecureBuffer plaintext = KROVEL_TRY(open_local_tdf_content(resolved.key_material.key, artifact));
    return OpenedTdf{std::move(manifest), std::move(resolved.policy_resolution), std::move(resolved.key_access_plan),
                     std::move(plaintext)};
}

// The clear policy context is tested against the artifact's binding before
// it is told to the service, and the decrypted manifest against both after.
Result<OpenedTdf> open_tdf_with_policy_context(const Client& client, const LocalSymmetricKeySource& source,
                                               const LocalTdfArtifact& artifact) {
    const LocalTdfManifest& context = *artifact.policy_context;
    KROVEL_TRY(ensure_local_tdf_binding_matches_manifest(artifact, context));
    ResolvedTdfArtifactKey resolved = KROVEL_TRY(resolve_access_key(client, source, artifact, context));
    LocalTdfManifest manifest = KROVEL_TRY(open_local_tdf_manifest(resolved.key_material.key, artifact));
    crypto::SecureBuffer plaintext = KROVEL_TRY(open_local_tdf_content(resolved.key_material.key, artifact));
    return OpenedTdf{std::move(manifest), std::move(resolved.policy_resolution), std::move(resolved.key_access_plan),
                     std::move(plaintext)};
}

// Resolves the envelope's key and opens the payload with it; the key is
// wiped when this returns.
Result<crypto::SecureBuffer> open_envelope_with_resolved_key(const Client& client,
                                                             const LocalSymmetricKeySource& source,
                                                             const SdkKeyAccessPlanResponse& plan,
                                                             const LocalEnvelopeArtifact& artifact) {
    const ResolvedSymmetricKeyMaterial resolved = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, source, plan.execution.key_transport, kDefaultSymmetricKeyId, kEnvelopeLabel));
    return open_local_envelope_content(resolved.key, artifact);
}

}  // namespace

Result<LocalTdfAccessResult> access_bytes_with_tdf_using_key_source(const Client& client,
                                                                    const LocalSymmetricKeySource& source,
                                                                    std::span<const uint8_t> artifact_bytes) {
    LocalTdfArtifact artifact = KROVEL_TRY(read_local_tdf_artifact(artifact_bytes));
    std::string artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    OpenedTdf opened = KROVEL_TRY(artifact.policy_context ? open_tdf_with_policy_context(client, source, artifact)
                                                          : open_tdf_without_policy_context(client, source, artifact));
    SdkEvidenceIngestResponse evidence = KROVEL_TRY(report_success(
        client, policy_inputs_of(opened.manifest), EvidenceEventType::Access, ArtifactProfile::Tdf, artifact_digest));
    return LocalTdfAccessResult{std::move(artifact),
                                std::move(opened.manifest),
                                std::move(artifact_digest),
                                std::move(opened.policy_resolution),
                                std::move(opened.key_access_plan),
                                std::move(opened.plaintext),
                                std::move(evidence)};
}

Result<LocalEnvelopeAccessResult> access_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> artifact_bytes) {
    LocalEnvelopeArtifact artifact = KROVEL_TRY(read_local_envelope_artifact(artifact_bytes));
    std::string artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    const PolicyInputs in = policy_inputs_of(artifact);

    SdkPolicyResolveResponse resolution = KROVEL_TRY(
        resolve_policy(client, in, ProtectionOperation::Access, artifact.content_digest, artifact.content_size_bytes));
    const providers::ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : kDefaultSymmetricKeyId;
    SdkKeyAccessPlanResponse plan = KROVEL_TRY(plan_key_access(client, in, KeyAccessOperation::Unwrap,
                                                               ArtifactProfile::Envelope, plan_key,
                                                               artifact.content_digest));
    crypto::SecureBuffer plaintext = KROVEL_TRY(open_envelope_with_resolved_key(client, source, plan, artifact));

    SdkEvidenceIngestResponse evidence =
        KROVEL_TRY(report_success(client, in, EvidenceEventType::Access, ArtifactProfile::Envelope, artifact_digest));
    return LocalEnvelopeAccessResult{std::move(artifact), std::move(artifact_digest), std::move(resolution),
                                     std::move(plan),     std::move(plaintext),       std::move(evidence)};
}

}  // namespace krovel::local
