#include "local/access.hpp"

#include <memory>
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

Result<ResolvedTdfArtifactKey> resolve_access_key(const Client& client, const LocalSymmetricKeySource& source,
                                                  const LocalTdfArtifact& artifact, const LocalTdfManifest& inputs) {
    return resolve_tdf_artifact_key_for_operation(client, source, artifact, inputs, ProtectionOperation::Access,
                                                  KeyAccessOperation::Unwrap, kTdfLabel);
}

// Both openings below fill in `out` (whose artifact is read) with the
// manifest, the two answers and the checked plaintext. The key it was opened
// with is gone when they return.

// Without a clear policy context only the caller's inline key can tell the
// policy inputs, and it does so before the service is asked anything.
Status<> open_tdf_without_policy_context(const Client& client, const LocalSymmetricKeySource& source,
                                         LocalTdfAccessResult& out) {
    const crypto::LocalSymmetricKey* inline_key = source.inline_key();
    if (inline_key == nullptr) {
        return managed_key_needs_policy_context(kTdfLabel, source.managed_reference()->key_reference);
    }
    KROVEL_TRY_ASSIGN(out.manifest, open_local_tdf_manifest(*inline_key, out.artifact));
    auto resolved = resolve_access_key(client, source, out.artifact, out.manifest);
    if (!resolved.ok()) return std::move(resolved).error();
    KROVEL_TRY_ASSIGN(out.plaintext, open_local_tdf_content(resolved->key_material.key, out.artifact));
    out.policy_resolution = std::move(resolved->policy_resolution);
    out.key_access_plan = std::move(resolved->key_access_plan);
    return Unit{};
}

// The clear policy context is tested against the artifact's binding before
// it is told to the service, and the decrypted manifest against both after.
Status<> open_tdf_with_policy_context(const Client& client, const LocalSymmetricKeySource& source,
                                      LocalTdfAccessResult& out) {
    const LocalTdfManifest& context = *out.artifact.policy_context;
    KROVEL_TRY(ensure_local_tdf_binding_matches_manifest(out.artifact, context));
    auto resolved = resolve_access_key(client, source, out.artifact, context);
    if (!resolved.ok()) return std::move(resolved).error();
    KROVEL_TRY_ASSIGN(out.manifest, open_local_tdf_manifest(resolved->key_material.key, out.artifact));
    KROVEL_TRY_ASSIGN(out.plaintext, open_local_tdf_content(resolved->key_material.key, out.artifact));
    out.policy_resolution = std::move(resolved->policy_resolution);
    out.key_access_plan = std::move(resolved->key_access_plan);
    return Unit{};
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

// Each access fills its result in on the heap as the steps answer: its
// records take several KiB, and this frame stays on the stack under every
// service call and key command that follows.

Result<LocalTdfAccessResult> access_bytes_with_tdf_using_key_source(const Client& client,
                                                                    const LocalSymmetricKeySource& source,
                                                                    std::span<const uint8_t> artifact_bytes) {
    const auto out = std::make_unique<LocalTdfAccessResult>();
    KROVEL_TRY_ASSIGN(out->artifact, read_local_tdf_artifact(artifact_bytes));
    out->artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    KROVEL_TRY(out->artifact.policy_context ? open_tdf_with_policy_context(client, source, *out)
                                            : open_tdf_without_policy_context(client, source, *out));
    KROVEL_TRY_ASSIGN(out->evidence, report_success(client, policy_inputs_of(out->manifest), EvidenceEventType::Access,
                                                    ArtifactProfile::Tdf, out->artifact_digest));
    return std::move(*out);
}

Result<LocalEnvelopeAccessResult> access_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> artifact_bytes) {
    const auto out = std::make_unique<LocalEnvelopeAccessResult>();
    KROVEL_TRY_ASSIGN(out->artifact, read_local_envelope_artifact(artifact_bytes));
    out->artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    const LocalEnvelopeArtifact& artifact = out->artifact;
    const PolicyInputs in = policy_inputs_of(artifact);

    KROVEL_TRY_ASSIGN(out->policy_resolution, resolve_policy(client, in, ProtectionOperation::Access,
                                                             artifact.content_digest, artifact.content_size_bytes));
    const providers::ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : kDefaultSymmetricKeyId;
    KROVEL_TRY_ASSIGN(out->key_access_plan, plan_key_access(client, in, KeyAccessOperation::Unwrap,
                                                            ArtifactProfile::Envelope, plan_key,
                                                            artifact.content_digest));
    KROVEL_TRY_ASSIGN(out->plaintext, open_envelope_with_resolved_key(client, source, out->key_access_plan, artifact));

    KROVEL_TRY_ASSIGN(out->evidence, report_success(client, in, EvidenceEventType::Access, ArtifactProfile::Envelope,
                                                    out->artifact_digest));
    return std::move(*out);
}

}  // namespace krovel::local
