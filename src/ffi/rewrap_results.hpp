// The JSON results of the rewrap and attribute exports: the engine's rewrap
// results with the new artifact shown as the protect results show theirs
// (the record, its bytes in base64 and their digest; ffi/protection_results.hpp).
//
// Written only, in the key order of their tables, through
// `write_large_result` (ffi/large_result.hpp): the new artifact's bytes and
// their base64 go straight into the returned text. No key, no plaintext and
// no bootstrap answer is ever part of them. The converters take the engine's
// results over and cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "ffi/protection_results.hpp"
#include "json/record.hpp"
#include "local/binding.hpp"
#include "local/rewrap.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::ffi {

struct FfiTdfRewrapResult {
    local::LocalContentBinding content_binding;
    local::LocalTdfManifest manifest;
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;
    SdkKeyAccessPlanResponse key_access_plan;
    std::string original_artifact_digest;
    FfiProtectedTdfArtifact artifact;
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiTdfRewrapResult";
    static constexpr auto json_fields() {
        using R = FfiTdfRewrapResult;
        return std::make_tuple(json::required("content_binding", &R::content_binding),
                               json::required("manifest", &R::manifest),
                               json::required("policy_resolution", &R::policy_resolution),
                               json::required("protection_plan", &R::protection_plan),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("original_artifact_digest", &R::original_artifact_digest),
                               json::required("artifact", &R::artifact),
                               json::required("artifact_registration", &R::artifact_registration),
                               json::required("evidence", &R::evidence));
    }
};

struct FfiEnvelopeRewrapResult {
    local::LocalContentBinding content_binding;
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;
    SdkKeyAccessPlanResponse key_access_plan;
    std::string original_artifact_digest;
    FfiProtectedEnvelopeArtifact artifact;
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiEnvelopeRewrapResult";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeRewrapResult;
        return std::make_tuple(json::required("content_binding", &R::content_binding),
                               json::required("policy_resolution", &R::policy_resolution),
                               json::required("protection_plan", &R::protection_plan),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("original_artifact_digest", &R::original_artifact_digest),
                               json::required("artifact", &R::artifact),
                               json::required("artifact_registration", &R::artifact_registration),
                               json::required("evidence", &R::evidence));
    }
};

FfiTdfRewrapResult ffi_tdf_rewrap_result(local::LocalTdfRewrapResult&& rewrapped);
FfiEnvelopeRewrapResult ffi_envelope_rewrap_result(local::LocalEnvelopeRewrapResult&& rewrapped);

}  // namespace krovel::ffi
