// Envelope sealing and opening.
//
// Sealing writes the envelope AAD (the canonical JSON of everything in the
// artifact that the ciphertext must be tied to: content identity, the
// profile "envelope", the policy metadata and the binding), draws one fresh
// 12-byte nonce, and seals the plaintext with AES-256-GCM under that
// associated data. Opening tests the artifact's `aad_hash` and then its
// `binding_hash` against its clear fields before any base64 is decoded, and
// then opens the payload. The operations, not these functions, test version,
// profile, content digest and size, call the service and release the key.
//
// Failures are SdkErrors with the texts below; a failed seal returns no
// artifact and a failed open no bytes. The plaintext lives in a wiping
// buffer: nothing is released before the tag has verified, and what a failed
// open wrote is zeroed. The key is only read; its owner wipes it. Any
// thread; no state between calls.
#pragma once

#include <span>
#include <string>

#include "crypto/key_material.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "local/binding.hpp"
#include "local/envelope_artifact.hpp"
#include "local/request.hpp"

namespace krovel::local {

// The envelope AAD: {"tenant_id", "raw_cid", "content_digest",
// "artifact_profile", "workload", "resource", "purpose", "labels",
// "attributes", "binding_targets", "binding_hash"}, compact, in this order,
// every member present (an absent purpose as null), taken from the
// artifact's clear fields; the profile is always "envelope".
std::string envelope_aad_bytes(const LocalEnvelopeArtifact& artifact);

// A new version-1 envelope artifact of `plaintext`: content identity from
// the prepared content binding, policy metadata from `request`, binding
// targets and hash from the prepared artifact binding. Failure: Server
// "local envelope encryption failed: {}" (the cipher's failure text) when
// the nonce cannot be drawn or the cipher refuses, GCM's length limit
// included.
Result<LocalEnvelopeArtifact> encrypt_envelope_artifact(const crypto::LocalSymmetricKey& key,
                                                        std::span<const uint8_t> plaintext,
                                                        const PreparedLocalProtection& prepared,
                                                        const LocalProtectionRequest& request);

// The payload, opened. Tests in order: the AAD hash, the rebuilt binding
// hash (both InvalidInput), the nonce and ciphertext texts (Serialization,
// the decoder's text), the nonce length (Serialization), the tag (Server).
Result<crypto::SecureBuffer> decrypt_envelope_artifact(const crypto::LocalSymmetricKey& key,
                                                       const LocalEnvelopeArtifact& artifact);

}  // namespace krovel::local
