#include "local/protect.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "local/envelope.hpp"
#include "local/key_resolution.hpp"
#include "local/preparation.hpp"
#include "local/primitives/digest.hpp"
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
    Result<Artifact> (*seal)(const LocalSymmetricKey&, std::span<const uint8_t>, const PreparedLocalProtection&,
                             const LocalProtectionRequest&);
};

Result<LocalTdfArtifact> seal_tdf(const LocalSymmetricKey& key, std::span<const uint8_t> plaintext,
                                  const PreparedLocalProtection& prepared, const LocalProtectionRequest& request) {
    return encrypt_tdf_artifact(key, plaintext, prepared, request, 1);
}

constexpr ProtectFamily<LocalTdfArtifact> kTdf{ArtifactProfile::Tdf, kDefaultTdfKeyId, "local TDF protection",
                                               seal_tdf};
constexpr ProtectFamily<LocalEnvelopeArtifact> kEnvelope{ArtifactProfile::Envelope, kDefaultSymmetricKeyId,
                                                         "local envelope protection", encrypt_envelope_artifact};

// Work is done while an answer is awaited only for content up to this size:
// there it hides most of a round trip. Larger content's work outlasts any
// round trip, so there is little to gain, and its time would count against
// the request's time-out.
constexpr size_t kMostContentWorkedOnWhileAwaiting = 64 * 1024;

// A sealed artifact, its compact JSON and the digest of that text.
template <class Artifact>
struct Sealed {
    Artifact artifact;
    std::string bytes;
    std::string digest;
};

template <class Artifact>
Result<Sealed<Artifact>> seal(const ProtectFamily<Artifact>& family, const LocalSymmetricKey& key,
                              std::span<const uint8_t> plaintext, const PreparedLocalProtection& prepared,
                              const LocalProtectionRequest& request) {
    Artifact artifact = KROVEL_TRY(family.seal(key, plaintext, prepared, request));
    std::string bytes = artifact.serialize();
    std::string digest = sha256_prefixed(bytes);
    return Sealed<Artifact>{std::move(artifact), std::move(bytes), std::move(digest)};
}

// What sealing gives once the key is resolved: the sealed artifact and the
// key reference it is registered under.
template <class Artifact>
struct KeyedSeal {
    std::string key_reference;
    Sealed<Artifact> sealed;
};

// Resolves the key under the plan's guidance, then seals with it, or takes
// `early`, the seal already made with the source's inline key: resolving an
// inline source gives that very key or fails, so the bytes are the same, and
// the seal's own failure comes after the resolution's as it would. The key
// is wiped when this returns, on every path.
template <class Artifact>
Result<KeyedSeal<Artifact>> seal_with_resolved_key(const ProtectFamily<Artifact>& family, const Client& client,
                                                   const LocalSymmetricKeySource& source,
                                                   const SdkKeyAccessPlanResponse& plan,
                                                   std::span<const uint8_t> plaintext,
                                                   const PreparedLocalProtection& prepared,
                                                   const LocalProtectionRequest& request,
                                                   std::optional<Result<Sealed<Artifact>>>& early) {
    ResolvedSymmetricKeyMaterial resolved = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, source, plan.execution.key_transport, family.default_key_id, family.workflow_label));
    Sealed<Artifact> sealed =
        KROVEL_TRY(early ? std::move(*early) : seal(family, resolved.key, plaintext, prepared, request));
    return KeyedSeal<Artifact>{std::move(resolved.key_reference), std::move(sealed)};
}

template <class Artifact>
Result<LocalProtectionResult<Artifact>> protect(const ProtectFamily<Artifact>& family, const Client& client,
                                                const LocalSymmetricKeySource& source,
                                                std::span<const uint8_t> plaintext, LocalProtectionRequest request,
                                                const WhileReporting<Artifact>& while_reporting) {
    request.preferred_artifact_profile = family.profile;
    PreparedLocalProtection prepared = KROVEL_TRY(prepare_local_protection(client, plaintext, request.clone()));
    const PolicyInputs in = policy_inputs_of(request);

    const ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : family.default_key_id;
    const bool work_while_awaiting = plaintext.size() <= kMostContentWorkedOnWhileAwaiting;
    // An inline key needs nothing from the plan, so small content is sealed
    // while the plan's answer is awaited; the seal is used only once the plan
    // and the key's resolution have passed. A managed key is asked of its
    // provider only after that.
    std::optional<Result<Sealed<Artifact>>> early;
    const LocalSymmetricKey* inline_key = work_while_awaiting ? source.inline_key() : nullptr;
    const client::WhileAwaiting seal_early = [&]() noexcept {
        try {
            early.emplace(seal(family, *inline_key, plaintext, prepared, request));
        } catch (...) {
            early.reset();  // sealed again once the plan has passed
        }
    };
    SdkKeyAccessPlanResponse plan =
        KROVEL_TRY(plan_key_access(client, in, KeyAccessOperation::Wrap, family.profile, plan_key,
                                   prepared.content_binding.content_digest, inline_key ? &seal_early : nullptr));

    KeyedSeal<Artifact> keyed =
        KROVEL_TRY(seal_with_resolved_key(family, client, source, plan, plaintext, prepared, request, early));

    SdkArtifactRegisterResponse registration = KROVEL_TRY(register_artifact(
        client, in, ProtectionOperation::Protect, family.profile, keyed.sealed.digest, keyed.key_reference));

    // The result, all but the evidence, is the caller's to work on while the
    // evidence is awaited: the report reads nothing of it.
    const std::string artifact_digest = keyed.sealed.digest;
    LocalProtectionResult<Artifact> result{std::move(prepared),
                                           std::move(plan),
                                           std::move(keyed.sealed.artifact),
                                           std::move(keyed.sealed.bytes),
                                           std::move(keyed.sealed.digest),
                                           std::move(registration),
                                           {}};
    const client::WhileAwaiting meanwhile = [&] { while_reporting(result); };
    const client::WhileAwaiting* reporting_work = while_reporting && work_while_awaiting ? &meanwhile : nullptr;
    result.evidence = KROVEL_TRY(report_success(client, in, EvidenceEventType::Protect, family.profile,
                                                artifact_digest, reporting_work));
    return result;
}

}  // namespace

Result<LocalTdfProtectionResult> protect_bytes_with_tdf_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request, const WhileReporting<LocalTdfArtifact>& while_reporting) {
    return protect(kTdf, client, source, plaintext, std::move(request), while_reporting);
}

Result<LocalEnvelopeProtectionResult> protect_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request, const WhileReporting<LocalEnvelopeArtifact>& while_reporting) {
    return protect(kEnvelope, client, source, plaintext, std::move(request), while_reporting);
}

}  // namespace krovel::local
