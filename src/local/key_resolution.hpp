// Key resolution: which 32-byte symmetric key a local operation works with,
// under the key-transport guidance of its key-access plan.
//
// An inline key is the caller's own and may be used only when the guidance
// keeps keys local (mode local_provided, or no guidance at all). Any other
// mode needs a managed key reference, resolved through the client's provider
// registry by a provider whose capabilities list that mode. Guidance that
// permits raw key delivery is refused before anything else.
//
// For an existing TDF artifact, `resolve_tdf_artifact_key_for_operation` does
// the whole service exchange before a key is resolved: a policy resolution
// and a key-access plan built from the artifact's manifest (its clear
// `policy_context` or its decrypted manifest, as the caller chooses), each
// checked as it arrives, then the key under the plan's guidance.
//
// Ownership: the key source stays with the caller; the result owns a copy of
// the key in a `LocalSymmetricKey`, wiped when the result is released. A
// provider taken from the registry is held only for the call. Every failure
// is returned as it is: this file's own texts are InvalidInput and name the
// workflow label; the registry's and the provider's pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::local {

// The key an operation works with and the identifier it reports for it: the
// managed reference's `key_reference`, or the operation's default key id for
// an inline key.
struct ResolvedSymmetricKeyMaterial {
    std::string key_reference;
    crypto::LocalSymmetricKey key;
};

// The default key ids of the local operations.
inline constexpr std::string_view kDefaultTdfKeyId = "local-tdf-key";
inline constexpr std::string_view kDefaultSymmetricKeyId = "local-symmetric-key";
inline constexpr std::string_view kDefaultDetachedSignatureKeyId = "local-detached-signature-key";

// Resolves `source` under `guidance`; the first failure ends it:
//   1. guidance present and not forbidding raw delivery: refused;
//   2. no guidance, or mode local_provided: an inline key (reported under
//      `default_key_id`); a managed reference is refused;
//   3. any other mode: an inline key is refused; a managed reference goes to
//      the registry's provider (named, or the only one), which must list the
//      mode before it is asked for the key.
Result<ResolvedSymmetricKeyMaterial> resolve_symmetric_key_for_runtime(
    const Client& client, const LocalSymmetricKeySource& source, const std::optional<KeyTransportGuidance>& guidance,
    std::string_view default_key_id, std::string_view workflow_label);

// The outcome of the service exchange for an existing TDF artifact: both
// answers, each accepted by its check, and the key.
struct ResolvedTdfArtifactKey {
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    ResolvedSymmetricKeyMaterial key_material;
};

// For the TDF artifact `artifact` whose policy inputs are `manifest`; the
// first failure ends it:
//   1. a policy resolution for `operation` (the manifest's inputs, the
//      artifact's content digest and size), checked by that operation's
//      check;
//   2. a key-access plan for `key_operation` on tdf, naming the managed
//      reference's key, or "local-tdf-key" for an inline key, checked;
//   3. the key, resolved under the plan's guidance with the default key id
//      "local-tdf-key" and `workflow_label`.
Result<ResolvedTdfArtifactKey> resolve_tdf_artifact_key_for_operation(
    const Client& client, const LocalSymmetricKeySource& source, const LocalTdfArtifact& artifact,
    const LocalTdfManifest& manifest, ProtectionOperation operation, KeyAccessOperation key_operation,
    std::string_view workflow_label);

}  // namespace krovel::local
