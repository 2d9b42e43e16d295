// The JSON results of the protect and access exports, and the protected
// artifact as a host receives it (which the rewrap results show too).
//
// A protected artifact is shown three ways: the artifact record under `tdf`
// or `envelope`, its bytes as base64 under `artifact_bytes_b64` (what the
// host keeps and passes back to open it), and the digest of those bytes.
// The record's JSON is exactly the artifact bytes the operation wrote and
// digested, so both large members are written from those bytes alone, the
// record's own ciphertext text being released at once. An access result
// shows the artifact record as read (written anew, its ciphertext text
// spliced in place) and the plaintext as base64.
//
// Records are written only, in the key order of their tables, through
// `write_large_result` (ffi/large_result.hpp), which gives the bytes
// `json::write` gives. Builders take the engine's results over and cannot
// fail.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "ffi/large_result.hpp"
#include "json/record.hpp"
#include "local/access.hpp"
#include "local/binding.hpp"
#include "local/envelope_artifact.hpp"
#include "local/protect.hpp"
#include "local/tdf_artifact.hpp"
#include "models/models.hpp"

namespace krovel::ffi {

struct FfiProtectedTdfArtifact {
    LargeText tdf;                 // the artifact bytes: the record's JSON
    LargeText artifact_bytes_b64;  // the same bytes in base64
    std::string artifact_digest;

    static constexpr std::string_view json_name = "FfiProtectedTdfArtifact";
    static constexpr auto json_fields() {
        using R = FfiProtectedTdfArtifact;
        return std::make_tuple(json::required("tdf", &R::tdf),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64),
                               json::required("artifact_digest", &R::artifact_digest));
    }
};

struct FfiProtectedEnvelopeArtifact {
    LargeText envelope;
    LargeText artifact_bytes_b64;
    std::string artifact_digest;

    static constexpr std::string_view json_name = "FfiProtectedEnvelopeArtifact";
    static constexpr auto json_fields() {
        using R = FfiProtectedEnvelopeArtifact;
        return std::make_tuple(json::required("envelope", &R::envelope),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64),
                               json::required("artifact_digest", &R::artifact_digest));
    }
};

// The protected artifact of `artifact_bytes`, which must be `artifact`
// written as compact JSON (as an operation returns them); the record is
// released, its JSON being those bytes.
FfiProtectedTdfArtifact ffi_protected_tdf_artifact(local::LocalTdfArtifact artifact, std::string artifact_bytes,
                                                   std::string artifact_digest);
FfiProtectedEnvelopeArtifact ffi_protected_envelope_artifact(local::LocalEnvelopeArtifact artifact,
                                                             std::string artifact_bytes, std::string artifact_digest);

struct FfiTdfProtectionResult {
    local::PreparedLocalProtection prepared;
    SdkKeyAccessPlanResponse key_access_plan;
    FfiProtectedTdfArtifact artifact;
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiTdfProtectionResult";
    static constexpr auto json_fields() {
        using R = FfiTdfProtectionResult;
        return std::make_tuple(json::required("prepared", &R::prepared),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("artifact", &R::artifact),
                               json::required("artifact_registration", &R::artifact_registration),
                               json::required("evidence", &R::evidence));
    }
};

struct FfiEnvelopeProtectionResult {
    local::PreparedLocalProtection prepared;
    SdkKeyAccessPlanResponse key_access_plan;
    FfiProtectedEnvelopeArtifact artifact;
    SdkArtifactRegisterResponse artifact_registration;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiEnvelopeProtectionResult";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeProtectionResult;
        return std::make_tuple(json::required("prepared", &R::prepared),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("artifact", &R::artifact),
                               json::required("artifact_registration", &R::artifact_registration),
                               json::required("evidence", &R::evidence));
    }
};

// The artifact records with their ciphertext text held apart.
inline constexpr size_t kTdfPayloadCiphertextField = 15;
inline constexpr size_t kEnvelopeCiphertextField = 16;
using TdfArtifactText = RecordWithLargeField<local::LocalTdfArtifact, kTdfPayloadCiphertextField>;
using EnvelopeArtifactText = RecordWithLargeField<local::LocalEnvelopeArtifact, kEnvelopeCiphertextField>;

struct FfiTdfAccessResult {
    TdfArtifactText artifact;
    local::LocalTdfManifest manifest;
    std::string artifact_digest;
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    LargeText plaintext_b64;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiTdfAccessResult";
    static constexpr auto json_fields() {
        using R = FfiTdfAccessResult;
        return std::make_tuple(json::required("artifact", &R::artifact), json::required("manifest", &R::manifest),
                               json::required("artifact_digest", &R::artifact_digest),
                               json::required("policy_resolution", &R::policy_resolution),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("plaintext_b64", &R::plaintext_b64),
                               json::required("evidence", &R::evidence));
    }
};

struct FfiEnvelopeAccessResult {
    EnvelopeArtifactText artifact;
    std::string artifact_digest;
    SdkPolicyResolveResponse policy_resolution;
    SdkKeyAccessPlanResponse key_access_plan;
    LargeText plaintext_b64;
    SdkEvidenceIngestResponse evidence;

    static constexpr std::string_view json_name = "FfiEnvelopeAccessResult";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeAccessResult;
        return std::make_tuple(json::required("artifact", &R::artifact),
                               json::required("artifact_digest", &R::artifact_digest),
                               json::required("policy_resolution", &R::policy_resolution),
                               json::required("key_access_plan", &R::key_access_plan),
                               json::required("plaintext_b64", &R::plaintext_b64),
                               json::required("evidence", &R::evidence));
    }
};

FfiTdfProtectionResult ffi_tdf_protection_result(local::LocalTdfProtectionResult&& protected_content);
FfiEnvelopeProtectionResult ffi_envelope_protection_result(local::LocalEnvelopeProtectionResult&& protected_content);
// From a successful access only: the artifact's ciphertext text has been
// decoded as base64 by the opening, and is shown as it is.
FfiTdfAccessResult ffi_tdf_access_result(local::LocalTdfAccessResult&& accessed);
FfiEnvelopeAccessResult ffi_envelope_access_result(local::LocalEnvelopeAccessResult&& accessed);

}  // namespace krovel::ffi
