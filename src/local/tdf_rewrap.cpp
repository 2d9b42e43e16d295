#include "local/tdf_rewrap.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "crypto/digest.hpp"
#include "local/key_resolution.hpp"
#include "local/opening.hpp"
#include "local/rewrap_steps.hpp"
#include "local/service_requests.hpp"
#include "local/tdf.hpp"

namespace krovel::local {

namespace {

constexpr std::string_view kRewrapLabel = "local TDF rewrap";
constexpr std::string_view kAttributeRewriteLabel = "local TDF attribute rewrite";

constexpr RewrapWorkflow kTdfRewrap{ArtifactProfile::Tdf, kDefaultTdfKeyId, kRewrapLabel};

// How an operation refuses a managed key for an artifact without a
// `policy_context`, whose manifest only an inline key can open.
using ManagedKeyRefusal = SdkError (*)(const providers::ManagedSymmetricKeyReference&);

SdkError rewrap_refuses_managed_key(const providers::ManagedSymmetricKeyReference& reference) {
    return SdkError::invalid_input(std::string(kRewrapLabel) + " requested managed key reference " +
                                   reference.debug() +
                                   ", but provider-backed symmetric key execution is not implemented yet");
}

SdkError attribute_rewrite_refuses_managed_key(const providers::ManagedSymmetricKeyReference& reference) {
    return managed_key_needs_policy_context(kAttributeRewriteLabel, reference.key_reference);
}

struct ManifestOpening {
    std::string_view workflow_label;
    ManagedKeyRefusal refuse_managed;
};

constexpr ManifestOpening kRewrapOpening{kRewrapLabel, rewrap_refuses_managed_key};
constexpr ManifestOpening kAttributeOpening{kAttributeRewriteLabel, attribute_rewrite_refuses_managed_key};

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

struct OpenedTdf {
    LocalTdfArtifact artifact;
    LocalTdfManifest manifest;
};

Result<OpenedTdf> read_and_open(const Client& client, const LocalSymmetricKeySource& source,
                                std::span<const uint8_t> artifact_bytes, const ManifestOpening& opening) {
    LocalTdfArtifact artifact = KROVEL_TRY(read_local_tdf_artifact(artifact_bytes));
    LocalTdfManifest manifest = KROVEL_TRY(open_manifest(client, source, artifact, opening));
    return OpenedTdf{std::move(artifact), std::move(manifest)};
}

uint64_t raised(uint64_t meta_version) {
    return meta_version == std::numeric_limits<uint64_t>::max() ? meta_version : meta_version + 1;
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

Result<LocalTdfRewrapResult> rewrap_bytes_with_tdf_using_key_sources(const Client& client,
                                                                     const LocalSymmetricKeySource& current,
                                                                     const LocalSymmetricKeySource& next,
                                                                     std::span<const uint8_t> artifact_bytes) {
    OpenedTdf opened = KROVEL_TRY(read_and_open(client, current, artifact_bytes, kRewrapOpening));
    const uint64_t meta_version = opened.artifact.meta_version;
    return rewrite_tdf_artifact(client, current, next, artifact_bytes, std::move(opened.artifact),
                                std::move(opened.manifest), meta_version);
}

Result<LocalTdfRewrapResult> set_tdf_attributes_using_key_source(const Client& client,
                                                                 const LocalSymmetricKeySource& source,
                                                                 std::span<const uint8_t> artifact_bytes,
                                                                 std::map<std::string, std::string> attributes) {
    OpenedTdf opened = KROVEL_TRY(read_and_open(client, source, artifact_bytes, kAttributeOpening));
    opened.manifest.attributes = std::move(attributes);
    const uint64_t meta_version = raised(opened.artifact.meta_version);
    return rewrite_tdf_artifact(client, source, source, artifact_bytes, std::move(opened.artifact),
                                std::move(opened.manifest), meta_version);
}

Result<LocalTdfRewrapResult> edit_tdf_attributes_using_key_source(const Client& client,
                                                                  const LocalSymmetricKeySource& source,
                                                                  std::span<const uint8_t> artifact_bytes,
                                                                  LocalAttributeEdit edit) {
    OpenedTdf opened = KROVEL_TRY(read_and_open(client, source, artifact_bytes, kAttributeOpening));
    apply_attribute_edit(opened.manifest.attributes, edit);
    const uint64_t meta_version = raised(opened.artifact.meta_version);
    return rewrite_tdf_artifact(client, source, source, artifact_bytes, std::move(opened.artifact),
                                std::move(opened.manifest), meta_version);
}

}  // namespace krovel::local
