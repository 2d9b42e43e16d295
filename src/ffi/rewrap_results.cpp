/*
 * Converts the engine's TDF and envelope rewrap results into the FFI rewrap records by moving each
 * member across. The new artifact goes through the same artifact builders the protect results use,
 * so only its bytes, their base64 and their digest remain. The original artifact's digest is
 * carried over as a plain string beside it.
 */
#include "ffi/rewrap_results.hpp"

#include <utility>

namespace krovel::ffi {

FfiTdfRewrapResult ffi_tdf_rewrap_result(local::LocalTdfRewrapResult&& r) {
    FfiProtectedTdfArtifact artifact =
        ffi_protected_tdf_artifact(std::move(r.artifact), std::move(r.artifact_bytes), std::move(r.artifact_digest));
    // Members are listed in the record's declaration order; the envelope result below has no
    // manifest.
    return FfiTdfRewrapResult{std::move(r.content_binding),
                              std::move(r.manifest),
                              std::move(r.policy_resolution),
                              std::move(r.protection_plan),
                              std::move(r.key_access_plan),
                              std::move(r.original_artifact_digest),
                              std::move(artifact),
                              std::move(r.artifact_registration),
                              std::move(r.evidence)};
}

FfiEnvelopeRewrapResult ffi_envelope_rewrap_result(local::LocalEnvelopeRewrapResult&& r) {
    FfiProtectedEnvelopeArtifact artifact = ffi_protected_envelope_artifact(
        std::move(r.artifact), std::move(r.artifact_bytes), std::move(r.artifact_digest));
    return FfiEnvelopeRewrapResult{std::move(r.content_binding),
                                   std::move(r.policy_resolution),
                                   std::move(r.protection_plan),
                                   std::move(r.key_access_plan),
                                   std::move(r.original_artifact_digest),
                                   std::move(artifact),
                                   std::move(r.artifact_registration),
                                   std::move(r.evidence)};
}

}  // namespace krovel::ffi
