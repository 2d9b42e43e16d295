// Verifying a detached signature over content, under the service's answers.
//
// `verify_bytes_with_detached_signature` reads the artifact bytes and tests
// them against the content locally (version 1, profile detached_signature,
// content digest, content size) before it asks anything; then it asks for a
// policy resolution (access) and a key-access plan (unwrap) under the fixed
// key id "local-detached-signature-key", tests the given public key against
// the artifact's signer fields, verifies the signature and reports evidence
// (access, "success"). No bootstrap, no protection plan, no registration, and
// no key is resolved: the verifying key is the caller's. The content never
// leaves the process.
//
// Failure: the first failing step ends the operation with its SdkError; the
// errors of the service calls, the answer checks and the signature
// verification pass through unchanged. Nothing partial is returned. Evidence
// is always the last request and is sent only when every other step has
// passed.
//
// Ownership: the result owns all its fields. Runs on the caller's thread and
// only reads the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/detached_signature_artifact.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalDetachedSignatureVerifyResult {
    LocalDetachedSignatureArtifact artifact;  // as read from the given bytes
    std::string artifact_digest;              // digest text of the bytes exactly as given
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    LocalContentBinding content_binding;  // the artifact's tenant, digest, size and content identifier
    SdkEvidenceIngestResponse evidence;
};

// Verifies that `artifact_bytes` is a detached signature over `content` by
// the holder of `verifying_key`'s seed. Its own refusals, in order:
//   artifact unreadable    Serialization "failed to decode local detached
//                          signature artifact: {reader's text}"
//   version not 1          InvalidInput "unsupported local detached signature
//                          artifact version {n}"
//   profile not detached   InvalidInput "unsupported artifact profile {Tdf|
//                          Envelope} for detached signature verification"
//   content digest         InvalidInput "detached signature content digest
//                          does not match the provided content"
//   content size           InvalidInput "detached signature content size does
//                          not match the provided content"
//   (policy resolution and key-access plan asked and tested)
//   key != signer key      InvalidInput "provided verifying key does not
//                          match the detached signature artifact signer"
//   key id != signer id    InvalidInput "provided verifying key id does not
//                          match the detached signature artifact signer"
//   then the binding and signature checks of verify_detached_signature_artifact.
Result<LocalDetachedSignatureVerifyResult> verify_bytes_with_detached_signature(
    const Client& client, std::span<const uint8_t, 32> verifying_key, std::span<const uint8_t> content,
    std::span<const uint8_t> artifact_bytes);

}  // namespace krovel::local
