/*
 * Turns the engine's protect and access results into the FFI result records, taking every member
 * over by move. The protect side passes its artifact through one of two artifact builders. These
 * drop the artifact record and build both large members from the written artifact bytes. The
 * access side keeps the record but holds its ciphertext field apart, and wraps the plaintext as a
 * large member.
 */
#include "ffi/protection_results.hpp"

#include <utility>

namespace krovel::ffi {

namespace {

using Form = LargeText::Form;

}  // namespace

// Moving the record into a block-scoped local destroys it at the closing brace, before the large
// texts are built, so its ciphertext text is never held alongside them.
FfiProtectedTdfArtifact ffi_protected_tdf_artifact(local::LocalTdfArtifact artifact, std::string artifact_bytes,
                                                   std::string artifact_digest) {
    { const local::LocalTdfArtifact released = std::move(artifact); }
    LargeText bytes = LargeText::take(Form::Json, std::move(artifact_bytes));
    // Derived from `bytes` before `bytes` is moved into the result, so swapping these two lines
    // would read a moved-from text.
    LargeText b64 = bytes.as(Form::Base64);
    return FfiProtectedTdfArtifact{std::move(bytes), std::move(b64), std::move(artifact_digest)};
}

// Same steps as the TDF builder, for the envelope record.
FfiProtectedEnvelopeArtifact ffi_protected_envelope_artifact(local::LocalEnvelopeArtifact artifact,
                                                             std::string artifact_bytes, std::string artifact_digest) {
    { const local::LocalEnvelopeArtifact released = std::move(artifact); }
    LargeText bytes = LargeText::take(Form::Json, std::move(artifact_bytes));
    LargeText b64 = bytes.as(Form::Base64);
    return FfiProtectedEnvelopeArtifact{std::move(bytes), std::move(b64), std::move(artifact_digest)};
}

FfiTdfProtectionResult ffi_tdf_protection_result(local::LocalTdfProtectionResult&& r) {
    // The artifact is built first from the three moved artifact members; the other members of `r`
    // are moved as they stand.
    FfiProtectedTdfArtifact artifact =
        ffi_protected_tdf_artifact(std::move(r.artifact), std::move(r.artifact_bytes), std::move(r.artifact_digest));
    return FfiTdfProtectionResult{std::move(r.prepared), std::move(r.key_access_plan), std::move(artifact),
                                  std::move(r.artifact_registration), std::move(r.evidence)};
}

FfiEnvelopeProtectionResult ffi_envelope_protection_result(local::LocalEnvelopeProtectionResult&& r) {
    FfiProtectedEnvelopeArtifact artifact = ffi_protected_envelope_artifact(
        std::move(r.artifact), std::move(r.artifact_bytes), std::move(r.artifact_digest));
    return FfiEnvelopeProtectionResult{std::move(r.prepared), std::move(r.key_access_plan), std::move(artifact),
                                       std::move(r.artifact_registration), std::move(r.evidence)};
}

// An opened artifact's ciphertext text has been decoded as canonical base64
// by the opening: it is base64 text, with nothing to escape.
FfiTdfAccessResult ffi_tdf_access_result(local::LocalTdfAccessResult&& r) {
    // The record keeps its ciphertext field apart in Base64String form, while the plaintext is
    // taken over in Base64 form; the braced members follow the struct's declaration order.
    return FfiTdfAccessResult{with_large_field<kTdfPayloadCiphertextField>(std::move(r.artifact), Form::Base64String),
                              std::move(r.manifest),
                              std::move(r.artifact_digest),
                              std::move(r.policy_resolution),
                              std::move(r.key_access_plan),
                              LargeText::take(Form::Base64, std::move(r.plaintext)),
                              std::move(r.evidence)};
}

FfiEnvelopeAccessResult ffi_envelope_access_result(local::LocalEnvelopeAccessResult&& r) {
    // As for TDF, but with no manifest member.
    return FfiEnvelopeAccessResult{with_large_field<kEnvelopeCiphertextField>(std::move(r.artifact), Form::Base64String),
                                   std::move(r.artifact_digest),
                                   std::move(r.policy_resolution),
                                   std::move(r.key_access_plan),
                                   LargeText::take(Form::Base64, std::move(r.plaintext)),
                                   std::move(r.evidence)};
}

}  // namespace krovel::ffi
