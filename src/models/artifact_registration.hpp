// Records of POST /v1/sdk/artifact-register: the request, the answer and the
// answer's summary and registration plan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "models/common.hpp"
#include "models/enums.hpp"

namespace krovel {

struct SdkArtifactRegisterRequest {
    ProtectionOperation operation = ProtectionOperation::Protect;
    WorkloadDescriptor workload;
    ResourceDescriptor resource;
    ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
    std::string artifact_digest;
    std::optional<std::string> artifact_locator;
    std::optional<std::string> decision_id;
    std::optional<std::string> key_reference;
    std::optional<std::string> purpose;
    std::vector<std::string> labels;
    std::map<std::string, std::string> attributes;

    static constexpr std::string_view json_name = "SdkArtifactRegisterRequest";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("operation", &SdkArtifactRegisterRequest::operation),
                               json::required("workload", &SdkArtifactRegisterRequest::workload),
                               json::required("resource", &SdkArtifactRegisterRequest::resource),
                               json::required("artifact_profile", &SdkArtifactRegisterRequest::artifact_profile),
                               json::required("artifact_digest", &SdkArtifactRegisterRequest::artifact_digest),
                               json::optional("artifact_locator", &SdkArtifactRegisterRequest::artifact_locator),
                               json::optional("decision_id", &SdkArtifactRegisterRequest::decision_id),
                               json::optional("key_reference", &SdkArtifactRegisterRequest::key_reference),
                               json::optional("purpose", &SdkArtifactRegisterRequest::purpose),
                               json::defaulted("labels", &SdkArtifactRegisterRequest::labels),
                               json::defaulted("attributes", &SdkArtifactRegisterRequest::attributes));
    }
};

// The service's flat echo of the request; it repeats the digest itself.
struct ArtifactRegistrationSummary {
    ProtectionOperation operation = ProtectionOperation::Protect;
    std::string workload_application;
    std::optional<std::string> workload_environment;
    std::optional<std::string> workload_component;
    std::string resource_kind;
    std::optional<std::string> resource_id;
    std::optional<std::string> mime_type;
    ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
    std::string artifact_digest;
    bool artifact_locator_present = false;
    bool decision_id_present = false;
    bool key_reference_present = false;
    std::optional<std::string> purpose;
    uint64_t label_count = 0;
    uint64_t attribute_count = 0;

    static constexpr std::string_view json_name = "ArtifactRegistrationSummary";
    static constexpr auto json_fields() {
        return std::make_tuple(
            json::required("operation", &ArtifactRegistrationSummary::operation),
            json::required("workload_application", &ArtifactRegistrationSummary::workload_application),
            json::optional("workload_environment", &ArtifactRegistrationSummary::workload_environment),
            json::optional("workload_component", &ArtifactRegistrationSummary::workload_component),
            json::required("resource_kind", &ArtifactRegistrationSummary::resource_kind),
            json::optional("resource_id", &ArtifactRegistrationSummary::resource_id),
            json::optional("mime_type", &ArtifactRegistrationSummary::mime_type),
            json::required("artifact_profile", &ArtifactRegistrationSummary::artifact_profile),
            json::required("artifact_digest", &ArtifactRegistrationSummary::artifact_digest),
            json::required("artifact_locator_present", &ArtifactRegistrationSummary::artifact_locator_present),
            json::required("decision_id_present", &ArtifactRegistrationSummary::decision_id_present),
            json::required("key_reference_present", &ArtifactRegistrationSummary::key_reference_present),
            json::optional("purpose", &ArtifactRegistrationSummary::purpose),
            json::required<json::AsUsize>("label_count", &ArtifactRegistrationSummary::label_count),
            json::required<json::AsUsize>("attribute_count", &ArtifactRegistrationSummary::attribute_count));
    }
};

struct ArtifactRegistrationPlan {
    bool accepted = false;
    std::vector<std::string> required_scopes;
    std::string artifact_transport;
    bool send_plaintext_to_platform = false;
    std::vector<std::string> catalog_actions;
    std::vector<std::string> evidence_expected;

    static constexpr std::string_view json_name = "ArtifactRegistrationPlan";
    static constexpr auto json_fields() {
        return std::make_tuple(
            json::required("accepted", &ArtifactRegistrationPlan::accepted),
            json::defaulted("required_scopes", &ArtifactRegistrationPlan::required_scopes),
            json::required("artifact_transport", &ArtifactRegistrationPlan::artifact_transport),
            json::required("send_plaintext_to_platform", &ArtifactRegistrationPlan::send_plaintext_to_platform),
            json::defaulted("catalog_actions", &ArtifactRegistrationPlan::catalog_actions),
            json::defaulted("evidence_expected", &ArtifactRegistrationPlan::evidence_expected));
    }
};

struct SdkArtifactRegisterResponse {
    std::string service;
    std::string status;
    RequestContext caller;
    ArtifactRegistrationSummary request_summary;
    ArtifactRegistrationPlan registration;
    std::vector<PlatformDomainPlan> platform_domains;
    std::vector<std::string> warnings;

    static constexpr std::string_view json_name = "SdkArtifactRegisterResponse";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("service", &SdkArtifactRegisterResponse::service),
                               json::required("status", &SdkArtifactRegisterResponse::status),
                               json::required("caller", &SdkArtifactRegisterResponse::caller),
                               json::required("request_summary", &SdkArtifactRegisterResponse::request_summary),
                               json::required("registration", &SdkArtifactRegisterResponse::registration),
                               json::defaulted("platform_domains", &SdkArtifactRegisterResponse::platform_domains),
                               json::defaulted("warnings", &SdkArtifactRegisterResponse::warnings));
    }
};

}  // namespace krovel
