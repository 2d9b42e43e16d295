#include "local/tdf_rewrite.hpp"

#include <memory>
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
    auto resolved = resolve_tdf_artifact_key_for_operation(client, source, artifact, *artifact.policy_context,
                                                           ProtectionOperation::Rewrap,
                                                           KeyAccessOperation::Rewrap, opening.workflow_label);
    if (!resolved.ok()) return std::move(resolved).error();
    return open_local_tdf_manifest(resolved->key_material.key, artifact);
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
    const auto out = std::make_unique<OpenedTdf>();
    KROVEL_TRY_ASSIGN(out->artifact, read_local_tdf_artifact(artifact_bytes));
    KROVEL_TRY_ASSIGN(out->manifest, open_manifest(client, source, out->artifact, opening));
    return std::move(*out);
}

// The result is filled in on the heap as the steps answer: its records take
// several KiB, and this frame stays on the stack under every service call
// and key command that follows.
Result<LocalTdfRewrapResult> rewrite_tdf_artifact(const Client& client, const LocalSymmetricKeySource& current,
                                                  const LocalSymmetricKeySource& next,
                                                  std::span<const uint8_t> given_bytes, LocalTdfArtifact artifact,
                                                  LocalTdfManifest manifest, uint64_t meta_version) {
    const auto out = std::make_unique<LocalTdfRewrapResult>();
    out->original_artifact_digest = crypto::sha256_prefixed(given_bytes);
    out->manifest = std::move(manifest);
    const LocalProtectionRequest request = rewrap_request(policy_inputs_of(out->manifest), ArtifactProfile::Tdf);
    KROVEL_TRY(rewrap_into(*out, client, kTdfRewrap, current, next, request, std::move(artifact),
                           open_local_tdf_content, TdfSeal{meta_version}));
    return std::move(*out);
}

}  // namespace krovel::local
