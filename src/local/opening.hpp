// Opening an existing artifact: the steps that every operation on a TDF or
// envelope artifact it is given shares (access, rewrap, attribute rewrite),
// so that each opens an artifact one way.
//
//   read      the caller's bytes as the artifact record, then its version
//             (1) and its profile; the bytes are only read, never kept;
//   manifest  (TDF) the sealed manifest opened with a key, then tested to be
//             the one the artifact's binding was made from, and equal to the
//             clear `policy_context` when the artifact carries one;
//   content   the payload opened with a key, then its digest and its size
//             compared with the artifact's `content_digest` and
//             `content_size_bytes`, the digest first. A TDF's manifest and
//             payload are sealed under the same key and associated data, so
//             only these comparisons tell a payload from a manifest moved
//             into its place: they are never skipped.
//
// Failures are SdkErrors, returned as they are: the texts below, the JSON
// reader's text inside the decode messages, and the opening and binding
// failures of local/tdf.hpp and local/envelope.hpp unchanged. Plaintext is
// held only in wiping buffers: a plaintext that fails a comparison is zeroed
// when it is dropped, before the error is returned. Keys are only read.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/key_material.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "local/envelope_artifact.hpp"
#include "local/tdf_artifact.hpp"

namespace krovel::local {

// The TDF artifact in `bytes`:
//   Serialization "failed to decode local TDF artifact: {reader's text}"
//   InvalidInput  "unsupported local TDF artifact version {n}"
//   InvalidInput  "unsupported artifact profile {Envelope|DetachedSignature}
//                 for local TDF access"
// `meta_version` is not tested.
Result<LocalTdfArtifact> read_local_tdf_artifact(std::span<const uint8_t> bytes);

// The envelope artifact in `bytes`, with the envelope's texts:
// "failed to decode local envelope artifact: {}", "unsupported local
// envelope artifact version {}", "unsupported artifact profile {} for local
// envelope access".
Result<LocalEnvelopeArtifact> read_local_envelope_artifact(std::span<const uint8_t> bytes);

// The refusal of a managed key for a TDF artifact without `policy_context`,
// whose manifest only an inline key can open before the service is asked:
// InvalidInput "{workflow_label} requested managed key reference
// {quoted key_reference}, but this workflow still requires inline symmetric
// key material before runtime key_transport guidance is available".
SdkError managed_key_needs_policy_context(std::string_view workflow_label, std::string_view key_reference);

// The artifact's manifest, opened with `key`, bound to the artifact
// (binding hash) and, when the artifact has a `policy_context`, equal to it.
Result<LocalTdfManifest> open_local_tdf_manifest(const crypto::LocalSymmetricKey& key,
                                                 const LocalTdfArtifact& artifact);

// The artifact's payload, opened with `key` and compared with the content
// it names: InvalidInput "local TDF decrypted bytes do not match the
// embedded content digest", then "... content size".
Result<crypto::SecureBuffer> open_local_tdf_content(const crypto::LocalSymmetricKey& key,
                                                    const LocalTdfArtifact& artifact);

// The envelope's payload, opened and compared likewise: "local envelope
// decrypted bytes do not match the embedded content digest", then "...
// content size".
Result<crypto::SecureBuffer> open_local_envelope_content(const crypto::LocalSymmetricKey& key,
                                                         const LocalEnvelopeArtifact& artifact);

}  // namespace krovel::local
