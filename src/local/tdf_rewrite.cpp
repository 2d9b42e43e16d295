#include "local/tdf_rewrite.hpp"

#include <utility>

#include "crypto/digest.hpp"
#include "local/key_resolution.hpp"
#include "local/opening.hpp"
#include "local/rewrap_steps.hpp"
#include "local/service_requests.hpp"
#include "local/tdf.hpp"

namespace krovel::local {

namespace {

constexpr RewrapWorkflow kTdfRewrap{ArtifactProfile::Tdf, kDefaultTdfKeyId, "local TDF rewrap"};

// The artifact's manifest, opened with the source's key and tested against
// the binding and the `policy_context`. A managed key is resolved through
// the service only here, for a clear policy context, and wiped when this
// returns.
Result<LocalTdfManifest> open_manifest(const Client& client, const LocalSymmetricKeySource& source,
                                       const LocalTdfArtifact& artifact, const ManifestOpening& opening) {
    const crypto::LocalSymmetricKey* inline_key = source.inline_key();
    if (!artifact.policy_context) {
        if (inline_key == nullptr) return opening.refuse_managed(*source.managed_reference());
        return open_local_tdf_manifest(*inline_key, artifact);
    }
    KROVEL_TRY(ensure_local_tdf_binding_matches_manifest(artifact, *artifact.policy_context));
    if (inline_key != nullptr) return open_local_tdf_manifest(*inline_key, artifact);
    const ResolvedTdfArtifactKey resolved = KROVEL_TRY(
        resolve_tdf_artifact_key_for_operation(client, source, artifact, *artifact.policy_context,
                                               ProtectionOperation::Rewrap, KeyAccessOperation::Rewrap,
                                               opening.workflow_label));
    return open_local_tdf_manifest(resolved.key_material.key, artifact);
}

// The new artifact sealed by the rewrite, under the meta version it was
// given.
struct TdfSeal {
    uint64_t meta_version;
    Result<LocalTdfArtifact> operator()(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> plaintext,
                                        const PreparedLocalProtection& prepared,
                                        const LocalProtectionRequest& request) const {
        return encrypt_tdf_artifact(key, plaintext, prepared, request, meta_version);
    }
};

}  // namespace

Result<OpenedTdf> read_and_open_tdf(const Client& client, const LocalSymmetricKeySource& source,
                                    std::span<const uint8_t> artifact_bytes, const ManifestOpening& opening) {
    LocalTdfArtifact artifact = KROVEL_TRY(read_local_tdf_artifact(artifact_bytes));
    LocalTdfManifest manifest = KROVEL_TRY(open_manifest(client, source, artifact, opening));
    return OpenedTdf{std::move(artifact), std::move(manifest)};
}

Result<LocalTdfRewrapResult> rewrite_tdf_artifact(const Client& client, const LocalSymmetricKeySource& current,
                                                  const LocalSymmetricKeySource& next,
                                                  std::span<const uint8_t> given_bytes, LocalTdfArtifact artifact,
                                                  LocalTdfManifest manifest, uint64_t meta_version) {
    std::string original_artifact_digest = crypto::sha256_prefixed(given_bytes);
    const LocalProtectionRequest request = rewrap_request(policy_inputs_of(manifest), ArtifactProfile::Tdf);
    RewrapAnswers answers = KROVEL_TRY(ask_for_local_rewrap(client, kTdfRewrap, request, current,
                                                            artifact.content_digest, artifact.content_size_bytes));
    Resealed<LocalTdfArtifact> resealed =
        KROVEL_TRY(reseal(client, kTdfRewrap, current, next, answers, request, std::move(artifact),
                          open_local_tdf_content, TdfSeal{meta_version}));
    std::string artifact_bytes = resealed.artifact.serialize();
    std::string artifact_digest = crypto::sha256_prefixed(artifact_bytes);

    const PolicyInputs in = policy_inputs_of(request);
    SdkArtifactRegisterResponse registration = KROVEL_TRY(register_artifact(
        client, in, ProtectionOperation::Rewrap, ArtifactProfile::Tdf, artifact_digest, resealed.key_reference));
    SdkEvidenceIngestResponse evidence =
        KROVEL_TRY(report_success(client, in, EvidenceEventType::Rewrap, ArtifactProfile::Tdf, artifact_digest));

    return LocalTdfRewrapResult{std::move(resealed.content_binding),
                                std::move(manifest),
                                std::move(answers.policy_resolution),
                                std::move(answers.protection_plan),
                                std::move(answers.key_access_plan),
                                std::move(original_artifact_digest),
                                std::move(resealed.artifact),
                                std::move(artifact_bytes),
                                std::move(artifact_digest),
                                std::move(registration),
                                std::move(evidence)};
}

}  // namespace krovel::local
