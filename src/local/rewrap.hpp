// The rewrap operations: an existing TDF or envelope artifact resealed from a
// current key to a new key, its policy metadata and content identity
// unchanged. The service sees each as a rewrap of its profile.
//
// The TDF rewrap opens the artifact's manifest with the current key first and
// then rewrites the artifact under that very manifest, keeping its
// `meta_version` (local/tdf_rewrite.hpp, workflow label "local TDF rewrap").
// A managed current key for an artifact without a `policy_context` is refused
// before anything is sent: "local TDF rewrap requested managed key reference
// {the reference's debug form}, but provider-backed symmetric key execution is
// not implemented yet".
//
// The envelope rewrap reads the caller's bytes as an envelope artifact
// (version 1, profile envelope, with the access operation's texts;
// local/opening.hpp) and digests them as given; asks the service for the
// rewrap (bootstrap, policy resolution, protection plan and key-access plan,
// each checked, all with the artifact's own policy inputs); resolves the
// current and the new key under the plan's guidance, both before the payload
// is opened (a managed current key is not refused up front: it goes through
// key resolution like any other); opens the payload once and seals it once
// (local/rewrap_steps.hpp) into a new artifact with a fresh nonce and the
// policy answer's binding targets; registers it (rewrap, envelope, the new
// key's reference) and reports evidence (rewrap, "success") last. Default key
// id "local-symmetric-key", workflow label "local envelope rewrap".
//
// Failure: the first failing step ends the operation with its SdkError,
// unchanged; nothing partial is returned, no evidence follows a failure, and
// an artifact registered before a failed evidence step stays registered.
//
// Ownership: the key sources and the artifact bytes stay the caller's and are
// only read. Both keys are wiped as soon as each has served and on every
// path; the plaintext is zeroed when released. The results hold no key, no
// plaintext and no bootstrap answer. Runs on the caller's thread; the client
// is only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/envelope_artifact.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_rewrite.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalEnvelopeRewrapResult {
    LocalContentBinding content_binding;
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;
    SdkKeyAccessPlanResponse key_access_plan;
    std::string original_artifact_digest;  // digest text of the bytes exactly as given
    LocalEnvelopeArtifact artifact;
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

// Reseals an envelope artifact from the current key to the new key.
Result<LocalEnvelopeRewrapResult> rewrap_bytes_with_envelope_using_key_sources(
    const Client& client, const LocalSymmetricKeySource& current, const LocalSymmetricKeySource& next,
    std::span<const uint8_t> artifact_bytes);

}  // namespace krovel::local
