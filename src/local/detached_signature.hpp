// Signing a prepared protection as a detached signature artifact, and
// verifying such an artifact against the content binding its caller vouches
// for.
//
// What is signed is neither the content nor the artifact's JSON but the
// canonical bytes of the artifact binding (local/binding.hpp): the content's
// digest and size bound to its policy metadata. Neither function talks to the
// service, resolves a key or sees content bytes, so their cost does not
// depend on the content's size.
//
// Ownership: both take their inputs read-only and leave them unchanged. The
// signing key stays the caller's, who wipes it; signing makes no copy of the
// seed outside OpenSSL's key object, which is cleansed and freed before it
// returns (crypto/ed25519.hpp). Verification reports its refusals
// as SdkError values; signing a prepared protection cannot fail.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/key_material.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "local/binding.hpp"
#include "local/detached_signature_artifact.hpp"
#include "local/request.hpp"

namespace krovel::local {

// Signs the canonical bytes of `prepared.artifact_binding` with the seed and
// returns the version-1 artifact: content identity from the prepared content
// binding, policy inputs from `request` (its preferred profile is ignored),
// binding targets and hash from the prepared binding, and the signer's key
// id, public key and signature. `request` must be the one the preparation
// bound, so that a verifier rebuilds exactly the signed bytes. Deterministic.
LocalDetachedSignatureArtifact sign_detached_signature_artifact(const crypto::LocalSigningKey& signing_key,
                                                                const PreparedLocalProtection& prepared,
                                                                const LocalProtectionRequest& request);

// Rebuilds the artifact binding from `content` and the artifact's own policy
// metadata and verifies the artifact's signature over its canonical bytes
// with `verifying_key`. The artifact's profile, algorithm and signer fields
// are not read (the caller compares the signer fields with the key first).
// Checks, in order; the first failure is returned:
//   rebuilt binding_hash differs   InvalidInput "detached signature binding
//                                  hash does not match the embedded metadata
//                                  binding"
//   signature_b64 not base64       Serialization "failed to decode detached
//                                  signature bytes: {decoder's text}"
//   signature not 64 bytes         Serialization "invalid detached signature
//                                  bytes: signature error"
//   key is not a point encoding    InvalidInput "invalid Ed25519 verifying
//                                  key: signature error: Cannot decompress
//                                  Edwards point"
//   S not below L / equation fails InvalidInput "detached signature
//                                  verification failed: signature error: ..."
Status<> verify_detached_signature_artifact(std::span<const uint8_t, 32> verifying_key,
                                            const LocalDetachedSignatureArtifact& artifact,
                                            const LocalContentBinding& content);

}  // namespace krovel::local
