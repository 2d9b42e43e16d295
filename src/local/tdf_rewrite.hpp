// The rewrite of an existing TDF artifact, shared by its rewrap and by the
// rewrite of its attributes: the manifest opened with the current key, then
// the artifact resealed under a manifest and a meta version. The service
// sees the whole as a rewrap of a TDF artifact.
//
// `read_and_open_tdf` reads the caller's bytes as a TDF artifact (version 1,
// profile tdf, with the access operation's texts; local/opening.hpp) and
// opens its manifest:
//   - without a `policy_context`, only an inline key can: the manifest is
//     decrypted and tested against the binding before any request; a
//     managed key is refused before anything is sent, with the opening's own
//     refusal;
//   - with one, it is tested against the binding first; an inline key then
//     decrypts the manifest at once, a managed key is first resolved through
//     a policy resolution and a key-access plan for rewrap (so its provider
//     is asked once more than the rewrite asks it), and wiped as soon as the
//     manifest is open; the manifest must match both binding and context.
// The manifest-opening step names itself by the opening's workflow label;
// the rewrite always "local TDF rewrap".
//
// `rewrite_tdf_artifact` then asks the service for the rewrap (bootstrap,
// policy resolution, protection plan and key-access plan, each checked),
// resolves the current and the new key, opens the payload once and seals it
// once (local/rewrap_steps.hpp) into a new artifact with two fresh nonces,
// the manifest given to it (also as `policy_context`), the old artifact's
// content identity, the policy answer's binding targets and the given
// `meta_version`; then registers it (rewrap, tdf, the new key's reference)
// and reports evidence (rewrap, "success") last. Every request of the
// rewrite carries the given manifest's policy inputs, so the attribute
// operations show the new attributes there. `meta_version` is never compared
// with anything.
//
// Failure: the first failing step ends the operation with its SdkError,
// unchanged; nothing partial is returned, no evidence follows a failure, and
// an artifact registered before a failed evidence step stays registered.
//
// Ownership: the key sources and the artifact bytes stay the caller's and
// are only read. Every key resolved here is wiped as soon as it has served
// and on every path; the plaintext is zeroed when released. The result holds
// no key, no plaintext and no bootstrap answer. Runs on the caller's thread;
// the client is only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "local/binding.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalTdfRewrapResult {
    LocalContentBinding content_binding;
    LocalTdfManifest manifest;  // the manifest given to the rewrite (new attributes included)
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;
    SdkKeyAccessPlanResponse key_access_plan;
    std::string original_artifact_digest;  // digest text of the bytes exactly as given
    LocalTdfArtifact artifact;
    std::string artifact_bytes;   // the new artifact as compact JSON
    std::string artifact_digest;  // digest text of artifact_bytes
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;
};

// How an operation opens the manifest: the label its refusals and its key
// resolution carry, and how it refuses a managed key for an artifact
// without a `policy_context`, whose manifest only an inline key can open.
struct ManifestOpening {
    std::string_view workflow_label;
    SdkError (*refuse_managed)(const providers::ManagedSymmetricKeyReference&);
};

struct OpenedTdf {
    LocalTdfArtifact artifact;
    LocalTdfManifest manifest;
};

// The artifact of `artifact_bytes`, and its manifest opened with the
// source's key (see the top of this file).
Result<OpenedTdf> read_and_open_tdf(const Client& client, const LocalSymmetricKeySource& source,
                                    std::span<const uint8_t> artifact_bytes, const ManifestOpening& opening);

// `artifact` (read from `given_bytes`, which are digested as they are)
// opened with the current source's key and sealed with the new source's
// under `manifest` and `meta_version`.
Result<LocalTdfRewrapResult> rewrite_tdf_artifact(const Client& client, const LocalSymmetricKeySource& current,
                                                  const LocalSymmetricKeySource& next,
                                                  std::span<const uint8_t> given_bytes, LocalTdfArtifact artifact,
                                                  LocalTdfManifest manifest, uint64_t meta_version);

}  // namespace krovel::local
