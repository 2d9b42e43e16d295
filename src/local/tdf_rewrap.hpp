// The operations that change an existing TDF artifact: its rewrap from a
// current key to a new key, and the rewrite of its manifest's attributes
// (replaced whole, or edited) under the same key. The service sees each as a
// rewrap of a TDF artifact.
//
// Each reads the caller's bytes as a TDF artifact (version 1, profile tdf,
// with the access operation's texts; local/opening.hpp) and opens its
// manifest first:
//   - without a `policy_context`, only an inline key can: the manifest is
//     decrypted and tested against the binding before any request; a
//     managed key is refused before anything is sent, with the rewrap's
//     "provider-backed symmetric key execution is not implemented yet" text
//     (the whole reference's debug form) or the attribute operations' "still
//     requires inline symmetric key material" text (the quoted reference);
//   - with one, it is tested against the binding first; an inline key then
//     decrypts the manifest at once, a managed key is first resolved through
//     a policy resolution and a key-access plan for rewrap (so its provider
//     is asked once more than the rewrite asks it), and wiped as soon as the
//     manifest is open; the manifest must match both binding and context.
// The manifest-opening step names itself "local TDF rewrap" or "local TDF
// attribute rewrite"; the rewrite always "local TDF rewrap".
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
// operations show the new attributes there.
//
// `meta_version`: a rewrap keeps it; an attribute operation raises it by one,
// the largest value staying as it is. It is never compared with anything.
//
// Failure: the first failing step ends the operation with its SdkError,
// unchanged; nothing partial is returned, no evidence follows a failure, and
// an artifact registered before a failed evidence step stays registered.
//
// Ownership: the key sources and the artifact bytes stay the caller's and
// are only read; attributes and edits are taken over. Every key the
// operations resolve is wiped as soon as it has served and on every path;
// the plaintext is zeroed when released. The result holds no key, no
// plaintext and no bootstrap answer. Runs on the caller's thread; the client
// is only read.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/request.hpp"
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

// Reseals a TDF artifact from the current key to the new key; manifest and
// `meta_version` stay as they were.
Result<LocalTdfRewrapResult> rewrap_bytes_with_tdf_using_key_sources(const Client& client,
                                                                     const LocalSymmetricKeySource& current,
                                                                     const LocalSymmetricKeySource& next,
                                                                     std::span<const uint8_t> artifact_bytes);

// Replaces the manifest's attributes with `attributes` and reseals under the
// same key, `meta_version` raised by one.
Result<LocalTdfRewrapResult> set_tdf_attributes_using_key_source(const Client& client,
                                                                 const LocalSymmetricKeySource& source,
                                                                 std::span<const uint8_t> artifact_bytes,
                                                                 std::map<std::string, std::string> attributes);

// Applies `edit` to the manifest's attributes (removals, then sets) and
// reseals under the same key, `meta_version` raised by one.
Result<LocalTdfRewrapResult> edit_tdf_attributes_using_key_source(const Client& client,
                                                                  const LocalSymmetricKeySource& source,
                                                                  std::span<const uint8_t> artifact_bytes,
                                                                  LocalAttributeEdit edit);

// The rewrite shared by the three: `artifact` (read from `given_bytes`,
// which are digested as they are) opened with the current source's key and
// sealed with the new source's under `manifest` and `meta_version`.
Result<LocalTdfRewrapResult> rewrite_tdf_artifact(const Client& client, const LocalSymmetricKeySource& current,
                                                  const LocalSymmetricKeySource& next,
                                                  std::span<const uint8_t> given_bytes, LocalTdfArtifact artifact,
                                                  LocalTdfManifest manifest, uint64_t meta_version);

}  // namespace krovel::local
