// TDF sealing and opening.
//
// Sealing writes the policy manifest, digests it, and seals the manifest and
// the payload with AES-256-GCM under one key, each with its own fresh 12-byte
// nonce, both bound to one associated-data text: the TDF AAD, a compact JSON
// record of the artifact's clear content identity, its manifest digest and
// its binding hash, whose digest the artifact keeps as `aad_hash`.
//
// Opening rebuilds the TDF AAD from the artifact's clear fields, refuses an
// artifact whose `aad_hash` differs before any base64 is decoded, and opens
// the manifest or the payload; the manifest is tested against
// `manifest_digest` before it is parsed. Two consistency tests complete it:
// the artifact binding rebuilt from an artifact and a manifest, and the clear
// `policy_context` against the decrypted manifest. The operations, not these
// functions, compare a payload with `content_digest` and
// `content_size_bytes`, call the service and release the key.
//
// Failures are SdkErrors with the texts below; a failed seal returns no
// artifact and a failed open no bytes. Decrypted bytes live in wiping
// buffers: nothing is released before its tag has verified, and what a
// failed open wrote is zeroed. The key is only read; its owner wipes it.
// Any thread; no state between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/key_material.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "local/binding.hpp"
#include "local/request.hpp"
#include "local/tdf_artifact.hpp"

namespace krovel::local {

// The TDF AAD: {"tenant_id", "raw_cid", "content_digest",
// "content_size_bytes", "manifest_digest", "artifact_profile" (always
// "tdf"), "binding_hash"}, compact, in this order.
std::string tdf_aad_bytes(std::string_view tenant_id, std::string_view raw_cid, std::string_view content_digest,
                          uint64_t content_size_bytes, std::string_view manifest_digest,
                          std::string_view binding_hash);

// A new version-1 TDF artifact of `plaintext`, its manifest taken from
// `request` (without the preferred profile) and copied into
// `policy_context`, its content identity from the prepared content binding,
// its binding targets and hash from the prepared artifact binding.
// Failures: Server "local TDF manifest encryption failed: {}" or "local TDF
// payload encryption failed: {}" (the cipher's failure text) when a nonce
// cannot be drawn or the cipher refuses, GCM's length limit included.
Result<LocalTdfArtifact> encrypt_tdf_artifact(const crypto::LocalSymmetricKey& key, std::span<const uint8_t> plaintext,
                                              const PreparedLocalProtection& prepared,
                                              const LocalProtectionRequest& request, uint64_t meta_version);

// The sealed manifest, opened and read. Tests in order: the AAD hash
// (InvalidInput), the nonce and ciphertext texts (Serialization, the
// decoder's text), the nonce length (Serialization), the tag (Server), the
// manifest digest (InvalidInput), the manifest's JSON (Serialization "failed
// to decode local TDF manifest: {}").
Result<LocalTdfManifest> decrypt_tdf_manifest(const crypto::LocalSymmetricKey& key, const LocalTdfArtifact& artifact);

// The payload, opened: the same tests as the manifest's up to the tag, with
// the payload's texts. The plaintext is not compared with the artifact's
// content digest or size here.
Result<crypto::SecureBuffer> decrypt_tdf_payload(const crypto::LocalSymmetricKey& key,
                                                 const LocalTdfArtifact& artifact);

// Rebuilds the artifact binding from the artifact's content identity and
// binding targets and the manifest's policy inputs; InvalidInput "local TDF
// binding hash does not match the embedded metadata binding" unless its hash
// is the artifact's `binding_hash`.
Status<> ensure_local_tdf_binding_matches_manifest(const LocalTdfArtifact& artifact,
                                                   const LocalTdfManifest& manifest);

// InvalidInput "local TDF policy context does not match the decrypted
// manifest" unless the two manifests are equal text for text.
Status<> ensure_local_tdf_policy_context_matches_manifest(const LocalTdfManifest& policy_context,
                                                          const LocalTdfManifest& manifest);

}  // namespace krovel::local
