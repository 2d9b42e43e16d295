// The protect operations: a caller's plaintext sealed into a new TDF or
// envelope artifact, under the service's answers, then registered and
// reported.
//
// Both run one sequence, which differs only by the profile, the default key
// id, the workflow label and the sealing function:
//   1. the request's preferred profile becomes the operation's, whatever the
//      caller gave;
//   2. the preparation (bootstrap, policy resolution and protection plan for
//      protect, each checked; local/preparation.hpp);
//   3. a key-access plan (wrap, the profile, the managed reference's key or
//      the default key id for an inline key), checked;
//   4. the key, resolved under the plan's guidance (local/key_resolution.hpp);
//   5. the seal, the artifact written as compact JSON and digested;
//   6. the registration (protect, the resolved key reference), checked;
//   7. the evidence (protect, "success"), checked: always the last request.
// The service sees six requests in this order and nothing else: no
// plaintext, no key; only descriptors, digests and the key reference.
//
// Failure: the first failing step ends the operation with its SdkError,
// unchanged; nothing partial is returned. A refused answer means no later
// request is made: no registration or evidence before the seal, no evidence
// after a failed registration, none at all for a failed protection. There is
// no compensation: an artifact registered before a failure stays registered.
//
// Ownership: the key source and the plaintext stay the caller's and are only
// read; the request is taken over. The resolved key lives in a self-wiping
// key from its resolution until the seal is done, and is wiped on every
// path; an inline key is sealed with in place. The result owns its fields
// and holds no key material. Runs on the caller's thread, blocking on each
// HTTP exchange and on a key command; the client is only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/envelope_artifact.hpp"
#include "local/request.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::local {

template <class Artifact>
struct LocalProtectionResult {
    PreparedLocalProtection prepared;
    SdkKeyAccessPlanResponse key_access_plan;
    Artifact artifact;
    std::string artifact_bytes;   // the artifact as compact JSON: what the caller keeps
    std::string artifact_digest;  // digest text of artifact_bytes
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;
};

using LocalTdfProtectionResult = LocalProtectionResult<LocalTdfArtifact>;
using LocalEnvelopeProtectionResult = LocalProtectionResult<LocalEnvelopeArtifact>;

// A TDF artifact (meta version 1) of `plaintext`: default key id
// "local-tdf-key", workflow label "local TDF protection".
Result<LocalTdfProtectionResult> protect_bytes_with_tdf_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request);

// An envelope artifact of `plaintext`: default key id "local-symmetric-key",
// workflow label "local envelope protection".
Result<LocalEnvelopeProtectionResult> protect_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> plaintext,
    LocalProtectionRequest request);

}  // namespace krovel::local
