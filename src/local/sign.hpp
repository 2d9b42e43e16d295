// Signing content with a detached signature, under the service's answers.
//
// `sign_bytes_with_detached_signature` prepares a protection of the content
// (bootstrap, policy resolution and protection plan for protect, the
// preferred profile forced to detached_signature), asks for a key-access plan
// (wrap) under the fixed key id "local-detached-signature-key", signs the
// prepared binding with the caller's Ed25519 seed (no key is resolved: the
// seed is the caller's), writes the artifact as compact JSON, registers it
// under that key id and reports evidence (protect, "success"). The service
// sees six requests in that order; the content never leaves the process.
//
// Failure: the first failing step ends the operation with its SdkError; the
// errors of the preparation, the service calls and the answer checks pass
// through unchanged. Nothing partial is returned. Evidence is always the last
// request and is sent only when every other step has passed; a registration
// made before a later failure stays registered (nothing is undone).
//
// Ownership: the signing key is only read and never copied here; its owner
// wipes it. The request is taken over. The result owns all its fields and
// holds no key material. Runs on the caller's thread and only reads the
// client.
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

// Signs `content` with `signing_key` under the policy inputs of `request`
// (whose preferred profile becomes detached_signature, whatever was given).
Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const Client& client,
                                                                            const crypto::LocalSigningKey& signing_key,
                                                                            std::span<const uint8_t> content,
                                                                            LocalProtectionRequest request);

}  // namespace krovel::local
