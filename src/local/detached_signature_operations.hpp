// The detached signature operations: signing content under the service's
// answers, and verifying a signature over content under them.
//
// `sign_bytes_with_detached_signature` prepares a protection of the content
// (bootstrap, policy resolution and protection plan for protect, the
// preferred profile forced to detached_signature), asks for a key-access plan
// (wrap), signs the prepared binding with the caller's Ed25519 seed, writes
// the artifact as compact JSON, registers it and reports evidence (protect,
// "success"). The service sees six requests in that order.
//
// `verify_bytes_with_detached_signature` reads the artifact bytes and tests
// them against the content locally (version 1, profile detached_signature,
// content digest, content size) before it asks anything; then it asks for a
// policy resolution (access) and a key-access plan (unwrap), tests the given
// public key against the artifact's signer fields, verifies the signature
// and reports evidence (access, "success"). No bootstrap, no protection plan,
// no registration.
//
// Neither operation resolves a key: the seed and the verifying key are the
// caller's. The key-access plan is asked for and tested under the fixed key
// id "local-detached-signature-key", which is also what the registration
// reports. Content bytes never leave the process and are read in place.
//
// Failure: the first failing step ends the operation with its SdkError; the
// errors of the preparation, the service calls, the answer checks and the
// signature verification pass through unchanged. Nothing partial is
// returned. Evidence is always the last request and is sent only when every
// other step has passed; a registration made before a later failure stays
// registered (nothing is undone).
//
// Ownership: the signing key is only read and never copied here; its owner
// wipes it. The request is taken over. Results own all their fields and hold
// no key material. Both run on the caller's thread and only read the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/client.hpp"
#include "crypto/key_material.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/detached_signature_artifact.hpp"
#include "local/request.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalDetachedSignatureSignResult {
    PreparedLocalProtection prepared;
    SdkKeyAccessPlanResponse key_access_plan;
    LocalDetachedSignatureArtifact artifact;
    std::string artifact_bytes;   // the artifact as compact JSON: what the caller keeps beside the content
    std::string artifact_digest;  // digest text of artifact_bytes
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;
};

struct LocalDetachedSignatureVerifyResult {
    LocalDetachedSignatureArtifact artifact;  // as read from the given bytes
    std::string artifact_digest;              // digest text of the bytes exactly as given
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    LocalContentBinding content_binding;  // the artifact's tenant, digest, size and content identifier
    SdkEvidenceIngestResponse evidence;
};

// Signs `content` with `signing_key` under the policy inputs of `request`
// (whose preferred profile becomes detached_signature, whatever was given).
Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const Client& client,
                                                                            const crypto::LocalSigningKey& signing_key,
                                                                            std::span<const uint8_t> content,
                                                                            LocalProtectionRequest request);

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
