#include "local/protect.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/digest.hpp"
#include "local/envelope.hpp"
#include "local/key_resolution.hpp"
#include "local/preparation.hpp"
#include "local/service_requests.hpp"
#include "local/tdf.hpp"

namespace krovel::local {

namespace {

// What sets one protect operation apart from the other.
template <class Artifact>
struct ProtectFamily {
    ArtifactProfile profile;
    std::string_view default_key_id;
    std::string_view workflow_label;
    Result<Artifact> (*seal)(const crypto::LocalSymmetricKey&, std::span<const uint8_t>, const PreparedLocalProtection&,
                             const LocalProtectionRequest&);
};

Result<LocalTdfArtifact> seal_tdf(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> plaintext,
                                  const PreparedLocalProtection& prepared, const LocalProtectionRequest& request) {
    return encrypt_tdf_artifact(key, plaintext, prepared, request, 1);
}

constexpr ProtectFamily<LocalTdfArtifact> kTdf{ArtifactProfile::Tdf, kDefaultTdfKeyId, "local TDF protection",
                                               seal_tdf};
constexpr ProtectFamily<LocalEnvelopeArtifact> kEnvelope{ArtifactProfile::Envelope, kDefaultSymmetricKeyId,
                                                         "local envelope protection", encrypt_envelope_artifact};

// Seals `plaintext` into `out`: the artifact, its compact JSON and the
// digest of that text.
template <class Artifact>
Status<> seal(const ProtectFamily<Artifact>& family, const crypto::LocalSymmetricKey& key,
              std::span<const uint8_t> plaintext, const LocalProtectionRequest& request,
              LocalProtectionResult<Artifact>& out) {
    KROVEL_TRY_ASSIGN(out.artifact, family.seal(key, plaintext, out.prepared, request));
    out.artifact_bytes = out.artifact.serialize();
    out.artifact_digest = crypto::sha256_prefixed(out.artifact_bytes);
    return Unit{};
}

// Resolves the key under the plan in `out`, then seals with it into `out`;
// returns the key reference the artifact is registered under. The key is
// wiped when this returns, on every path.
template <class Artifact>
Result<std::string> seal_with_resolved_key(const ProtectFamily<Artifact>& family, const Client& client,
                                           const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
                                           const LocalProtectionRequest& request,
                                           LocalProtectionResult<Artifact>& out) {
    ResolvedSymmetricKeyMaterial resolved = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, source, out.key_access_plan.execution.key_transport, family.default_key_id, family.workflow_label));
    KROVEL_TRY(seal(family, resolved.key, plaintext, request, out));
    return std::move(resolved.key_reference);
}

// The result is filled in on the heap as the steps answer: its records take
// several KiB, and this frame stays on the stack under every service call
// and key command that follows.
template <class Artifact>
Result<LocalProtectionResult<Artifact>> protect(const ProtectFamily<Artifact>& family, const Client& client,
                                                const LocalSymmetricKeySource& source,
                                                std::span<const uint8_t> plaintext, LocalProtectionRequest request) {
    request.preferred_artifact_profile = family.profile;
    const auto out = std::make_unique<LocalProtectionResult<Artifact>>();
    KROVEL_TRY_ASSIGN(out->prepared, prepare_local_protection(client, plaintext, request.clone()));
    const PolicyInputs in = policy_inputs_of(request);

    const providers::ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : family.default_key_id;
    KROVEL_TRY_ASSIGN(out->key_access_plan, plan_key_access(client, in, KeyAccessOperation::Wrap, family.profile,
                                                            plan_key, out->prepared.content_binding.content_digest));

    const std::string key_reference =
        KROVEL_TRY(seal_with_resolved_key(family, client, source, plaintext, request, *out));

    KROVEL_TRY_ASSIGN(out->artifact_registration,
                      register_artifact(client, in, ProtectionOperation::Protect, family.profile,
                                        out->artifact_digest, key_reference));
    KROVEL_TRY_ASSIGN(out->evidence,
                      report_success(client, in, EvidenceEventType::Protect, family.profile, out->artifact_digest));
    return std::move(*out);
}

}  // namespace

Result<LocalTdfProtectionResult> protect_bytes_with_tdf_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request) {
    return protect(kTdf, client, source, plaintext, std::move(request));
}

Result<LocalEnvelopeProtectionResult> protect_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request) {
    return protect(kEnvelope, client, source, plaintext, std::move(request));
}

}  // namespace krovel::local
