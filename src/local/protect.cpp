#include "local/protect.hpp"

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

// A sealed artifact, its compact JSON and the digest of that text.
template <class Artifact>
struct Sealed {
    Artifact artifact;
    std::string bytes;
    std::string digest;
};

template <class Artifact>
Result<Sealed<Artifact>> seal(const ProtectFamily<Artifact>& family, const crypto::LocalSymmetricKey& key,
                              std::span<const uint8_t> plaintext, const PreparedLocalProtection& prepared,
                              const LocalProtectionRequest& request) {
    Artifact artifact = KROVEL_TRY(family.seal(key, plaintext, prepared, request));
    std::string bytes = artifact.serialize();
    std::string digest = crypto::sha256_prefixed(bytes);
    return Sealed<Artifact>{std::move(artifact), std::move(bytes), std::move(digest)};
}

// What sealing gives once the key is resolved: the sealed artifact and the
// key reference it is registered under.
template <class Artifact>
struct KeyedSeal {
    std::string key_reference;
    Sealed<Artifact> sealed;
};

// Resolves the key under the plan's guidance, then seals with it. The key is
// wiped when this returns, on every path.
template <class Artifact>
Result<KeyedSeal<Artifact>> seal_with_resolved_key(const ProtectFamily<Artifact>& family, const Client& client,
                                                   const LocalSymmetricKeySource& source,
                                                   const SdkKeyAccessPlanResponse& plan,
                                                   std::span<const uint8_t> plaintext,
                                                   const PreparedLocalProtection& prepared,
                                                   const LocalProtectionRequest& request) {
    ResolvedSymmetricKeyMaterial resolved = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, source, plan.execution.key_transport, family.default_key_id, family.workflow_label));
    Sealed<Artifact> sealed = KROVEL_TRY(seal(family, resolved.key, plaintext, prepared, request));
    return KeyedSeal<Artifact>{std::move(resolved.key_reference), std::move(sealed)};
}

template <class Artifact>
Result<LocalProtectionResult<Artifact>> protect(const ProtectFamily<Artifact>& family, const Client& client,
                                                const LocalSymmetricKeySource& source,
                                                std::span<const uint8_t> plaintext, LocalProtectionRequest request) {
    request.preferred_artifact_profile = family.profile;
    PreparedLocalProtection prepared = KROVEL_TRY(prepare_local_protection(client, plaintext, request.clone()));
    const PolicyInputs in = policy_inputs_of(request);

    const providers::ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : family.default_key_id;
    SdkKeyAccessPlanResponse plan = KROVEL_TRY(plan_key_access(client, in, KeyAccessOperation::Wrap, family.profile,
                                                               plan_key, prepared.content_binding.content_digest));

    KeyedSeal<Artifact> keyed =
        KROVEL_TRY(seal_with_resolved_key(family, client, source, plan, plaintext, prepared, request));

    SdkArtifactRegisterResponse registration = KROVEL_TRY(register_artifact(
        client, in, ProtectionOperation::Protect, family.profile, keyed.sealed.digest, keyed.key_reference));
    SdkEvidenceIngestResponse evidence = KROVEL_TRY(
        report_success(client, in, EvidenceEventType::Protect, family.profile, keyed.sealed.digest));
    return LocalProtectionResult<Artifact>{std::move(prepared),
                                           std::move(plan),
                                           std::move(keyed.sealed.artifact),
                                           std::move(keyed.sealed.bytes),
                                           std::move(keyed.sealed.digest),
                                           std::move(registration),
                                           std::move(evidence)};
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
