// Records of POST /v1/sdk/evidence: the report, the answer and the answer's
// summary and ingestion plan.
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

struct SdkEvidenceIngestRequest {
    EvidenceEventType event_type = EvidenceEventType::Protect;
    WorkloadDescriptor workload;
    ResourceDescriptor resource;
    std::optional<ArtifactProfile> artifact_profile;
    std::optional<std::string> artifact_digest;
    std::optional<std::string> decision_id;
    std::optional<std::string> outcome;
    std::optional<std::string> occurred_at;
    std::optional<std::string> purpose;
    std::vector<std::string> labels;
    std::map<std::string, std::string> attributes;

    static constexpr std::string_view json_name = "SdkEvidenceIngestRequest";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("event_type", &SdkEvidenceIngestRequest::event_type),
                               json::required("workload", &SdkEvidenceIngestRequest::workload),
                               json::required("resource", &SdkEvidenceIngestRequest::resource),
                               json::optional("artifact_profile", &SdkEvidenceIngestRequest::artifact_profile),
                               json::optional("artifact_digest", &SdkEvidenceIngestRequest::artifact_digest),
                               json::optional("decision_id", &SdkEvidenceIngestRequest::decision_id),
                               json::optional("outcome", &SdkEvidenceIngestRequest::outcome),
                               json::optional("occurred_at", &SdkEvidenceIngestRequest::occurred_at),
                               json::optional("purpose", &SdkEvidenceIngestRequest::purpose),
                               json::defaulted("labels", &SdkEvidenceIngestRequest::labels),
                               json::defaulted("attributes", &SdkEvidenceIngestRequest::attributes));
    }
};

// The service's flat echo of the report.
struct EvidenceIngestSummary {
    EvidenceEventType event_type = EvidenceEventType::Protect;
    std::string workload_application;
    std::optional<std::string> workload_environment;
    std::optional<std::string> workload_component;
    std::string resource_kind;
    std::optional<std::string> resource_id;
    std::optional<std::string> mime_type;
    std::optional<ArtifactProfile> artifact_profile;
    bool artifact_digest_present = false;
    bool decision_id_present = false;
    std::optional<std::string> outcome;
    std::optional<std::string> occurred_at;
    std::optional<std::string> purpose;
    uint64_t label_count = 0;
    uint64_t attribute_count = 0;

    static constexpr std::string_view json_name = "EvidenceIngestSummary";
    static constexpr auto json_fields() {
        return std::make_tuple(
            json::required("event_type", &EvidenceIngestSummary::event_type),
            json::required("workload_application", &EvidenceIngestSummary::workload_application),
            json::optional("workload_environment", &EvidenceIngestSummary::workload_environment),
            json::optional("workload_component", &EvidenceIngestSummary::workload_component),
            json::required("resource_kind", &EvidenceIngestSummary::resource_kind),
            json::optional("resource_id", &EvidenceIngestSummary::resource_id),
            json::optional("mime_type", &EvidenceIngestSummary::mime_type),
            json::optional("artifact_profile", &EvidenceIngestSummary::artifact_profile),
            json::required("artifact_digest_present", &EvidenceIngestSummary::artifact_digest_present),
            json::required("decision_id_present", &EvidenceIngestSummary::decision_id_present),
            json::optional("outcome", &EvidenceIngestSummary::outcome),
            json::optional("occurred_at", &EvidenceIngestSummary::occurred_at),
            json::optional("purpose", &EvidenceIngestSummary::purpose),
            json::required<json::AsUsize>("label_count", &EvidenceIngestSummary::label_count),
            json::required<json::AsUsize>("attribute_count", &EvidenceIngestSummary::attribute_count));
    }
};

struct EvidenceIngestionPlan {
    bool accepted = false;
    std::vector<std::string> required_scopes;
    std::string plaintext_transport;
    std::vector<std::string> send_only;
    std::vector<std::string> correlate_by;

    static constexpr std::string_view json_name = "EvidenceIngestionPlan";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("accepted", &EvidenceIngestionPlan::accepted),
                               json::defaulted("required_scopes", &EvidenceIngestionPlan::required_scopes),
                               json::required("plaintext_transport", &EvidenceIngestionPlan::plaintext_transport),
                               json::defaulted("send_only", &EvidenceIngestionPlan::send_only),
                               json::defaulted("correlate_by", &EvidenceIngestionPlan::correlate_by));
    }
};

struct SdkEvidenceIngestResponse {
    std::string service;
    std::string status;
    RequestContext caller;
    EvidenceIngestSummary request_summary;
    EvidenceIngestionPlan ingestion;
    std::vector<PlatformDomainPlan> platform_domains;
    std::vector<std::string> warnings;

    static constexpr std::string_view json_name = "SdkEvidenceIngestResponse";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("service", &SdkEvidenceIngestResponse::service),
                               json::required("status", &SdkEvidenceIngestResponse::status),
                               json::required("caller", &SdkEvidenceIngestResponse::caller),
                               json::required("request_summary", &SdkEvidenceIngestResponse::request_summary),
                               json::required("ingestion", &SdkEvidenceIngestResponse::ingestion),
                               json::defaulted("platform_domains", &SdkEvidenceIngestResponse::platform_domains),
                               json::defaulted("warnings", &SdkEvidenceIngestResponse::warnings));
    }
};

}  // namespace krovel
