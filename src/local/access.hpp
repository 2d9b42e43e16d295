// The access operations: a TDF or envelope artifact opened and its plaintext
// given back, after the service has allowed the access and before the access
// is reported.
//
// Both read the caller's bytes as the artifact (version 1, the right profile;
// local/opening.hpp) and digest them as given, then ask for a policy
// resolution (access) and a key-access plan (unwrap, the profile, the managed
// reference's key or the default key id), each checked, resolve the key
// under the plan's guidance, open the payload, compare it with the content
// digest and size the artifact names (digest first), and report evidence
// (access, "success") last. No bootstrap, no protection plan, no
// registration.
//
// The policy inputs of the requests are the envelope's own clear fields, or
// a TDF's manifest. A TDF artifact with a `policy_context` is tested against
// it (binding) before any request and opened with an inline or a managed
// key; its decrypted manifest must then match both the binding and the
// `policy_context`. A TDF artifact without one can only be opened with an
// inline key: its manifest is decrypted and tested before any request, and a
// managed key is refused before anything is sent or decrypted.
//
// Failure: the first failing step ends the operation with its SdkError,
// unchanged; nothing partial is returned and no evidence is sent for a
// refused or failed access. A plaintext that fails a check, or that the
// evidence step refuses, is zeroed when dropped.
//
// Ownership: the key source and the artifact bytes stay the caller's and are
// only read. The resolved key is wiped on every path once the payload is
// open. The result owns its fields, its plaintext in a wiping buffer, and
// holds no key material. Runs on the caller's thread; the client is only
// read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/client.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "local/envelope_artifact.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalTdfAccessResult {
    LocalTdfArtifact artifact;    // as read
    LocalTdfManifest manifest;    // decrypted from the artifact
    std::string artifact_digest;  // digest text of the bytes exactly as given
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    crypto::SecureBuffer plaintext;
    SdkEvidenceIngestResponse evidence;
};

struct LocalEnvelopeAccessResult {
    LocalEnvelopeArtifact artifact;
    std::string artifact_digest;
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    crypto::SecureBuffer plaintext;
    SdkEvidenceIngestResponse evidence;
};

// Opens a TDF artifact; workflow label "local TDF access".
Result<LocalTdfAccessResult> access_bytes_with_tdf_using_key_source(const Client& client,
                                                                    const LocalSymmetricKeySource& source,
                                                                    std::span<const uint8_t> artifact_bytes);

// Opens an envelope artifact; default key id "local-symmetric-key", workflow
// label "local envelope access".
Result<LocalEnvelopeAccessResult> access_bytes_with_envelope_using_key_source(
    const Client& client, const LocalSymmetricKeySource& source, std::span<const uint8_t> artifact_bytes);

}  // namespace krovel::local
