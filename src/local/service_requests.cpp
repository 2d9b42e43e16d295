/*
 * Sends each service request of a local operation, one request per function. A lambda copies the
 * shared policy inputs into a request with `request_with`, fills in the fields for that call and
 * sends it, so the request record is destroyed once the answer arrives. If the call fails, its
 * error is returned unchanged. If it succeeds, the answer goes to its matching check from
 * local/checks.hpp, and a refusal from that check takes the answer's place. Nothing is retried and
 * no state is kept between calls.
 */
#include "local/service_requests.hpp"

#include "local/checks.hpp"

namespace krovel::local {

namespace {

// The outcome text sent with every evidence report from `report_success`.
constexpr std::string_view kSuccess = "success";

// Picks the check for the operation, so the same resolution type is tested differently for
// protect, access and rewrap.
Status<> check_policy_resolution(ProtectionOperation operation, const SdkPolicyResolveResponse& resolution) {
    switch (operation) {
        case ProtectionOperation::Protect:
            return ensure_policy_resolution_supports_local_protection(resolution);
        case ProtectionOperation::Access:
            return ensure_access_policy_resolution_supports_local_access(resolution);
        case ProtectionOperation::Rewrap:
            // Rewrap breaks out of the switch, so the rewrap check below is also what runs for any
            // value outside the three named cases, and the function returns on every path.
            break;
    }
    return ensure_rewrap_policy_resolution_supports_local_only(resolution);
}

}  // namespace

// The same `operation` value is sent to the service and picks the check, so a protect resolution
// can never be tested by the access check.
Result<SdkPolicyResolveResponse> resolve_policy(const Client& client, const PolicyInputs& in,
                                                ProtectionOperation operation, const std::string& content_digest,
                                                uint64_t content_size_bytes) {
    // The request is built and sent inside a lambda that runs at once, so the request goes out of
    // scope before any check runs.
    Result<SdkPolicyResolveResponse> resolution = [&] {
        auto ask = request_with<SdkPolicyResolveRequest>(in);
        ask.operation = operation;
        ask.content_digest = content_digest;
        ask.content_size_bytes = content_size_bytes;
        return client.policy_resolve(ask);
    }();
    // A failed call returns its own transport, status or decoding error, and the check is skipped.
    if (!resolution.ok()) return resolution;
    // If the check refuses, its error is returned in place of the answer. Otherwise the answer is
    // returned unchanged.
    KROVEL_TRY(check_policy_resolution(operation, resolution.value()));
    return resolution;
}

// The operation is always Rewrap here. `profile` travels as the preferred artifact profile.
Result<SdkProtectionPlanResponse> plan_rewrap_protection(const Client& client, const PolicyInputs& in,
                                                         ArtifactProfile profile, const std::string& content_digest,
                                                         uint64_t content_size_bytes) {
    Result<SdkProtectionPlanResponse> plan = [&] {
        auto ask = request_with<SdkProtectionPlanRequest>(in);
        ask.operation = ProtectionOperation::Rewrap;
        ask.preferred_artifact_profile = profile;
        ask.content_digest = content_digest;
        ask.content_size_bytes = content_size_bytes;
        return client.protection_plan(ask);
    }();
    if (!plan.ok()) return plan;
    KROVEL_TRY(ensure_rewrap_protection_plan_supports_local_only(plan.value()));
    return plan;
}

Result<SdkKeyAccessPlanResponse> plan_key_access(const Client& client, const PolicyInputs& in,
                                                 KeyAccessOperation operation, ArtifactProfile profile,
                                                 std::string_view key_reference, const std::string& content_digest) {
    Result<SdkKeyAccessPlanResponse> plan = [&] {
        auto ask = request_with<SdkKeyAccessPlanRequest>(in);
        ask.operation = operation;
        ask.artifact_profile = profile;
        // The view is copied into the request's own string, so the caller's text only needs to
        // outlive this call.
        ask.key_reference = std::string(key_reference);
        ask.content_digest = content_digest;
        return client.key_access_plan(ask);
    }();
    if (!plan.ok()) return plan;
    // The check gets the same operation and profile that were asked for, so the plan is tested
    // against the request that produced it.
    KROVEL_TRY(ensure_key_access_plan_supports_local_crypto(plan.value(), operation, profile));
    return plan;
}

Result<SdkArtifactRegisterResponse> register_artifact(const Client& client, const PolicyInputs& in,
                                                      ProtectionOperation operation, ArtifactProfile profile,
                                                      const std::string& artifact_digest,
                                                      std::string_view key_reference) {
    Result<SdkArtifactRegisterResponse> answer = [&] {
        auto registration = request_with<SdkArtifactRegisterRequest>(in);
        registration.operation = operation;
        registration.artifact_profile = profile;
        registration.artifact_digest = artifact_digest;
        // The key reference is sent with the registration. The request's other fields keep the
        // values `request_with` gave them.
        registration.key_reference = std::string(key_reference);
        return client.artifact_register(registration);
    }();
    if (!answer.ok()) return answer;
    KROVEL_TRY(ensure_artifact_registration_supports_local_only(answer.value()));
    return answer;
}

Result<SdkEvidenceIngestResponse> report_success(const Client& client, const PolicyInputs& in,
                                                 EvidenceEventType event, ArtifactProfile profile,
                                                 const std::string& artifact_digest) {
    Result<SdkEvidenceIngestResponse> ingestion = [&] {
        auto report = request_with<SdkEvidenceIngestRequest>(in);
        report.event_type = event;
        report.artifact_profile = profile;
        report.artifact_digest = artifact_digest;
        // Every report from here carries the "success" outcome.
        report.outcome = std::string(kSuccess);
        return client.evidence(report);
    }();
    if (!ingestion.ok()) return ingestion;
    KROVEL_TRY(ensure_evidence_ingestion_supports_local_only(ingestion.value()));
    return ingestion;
}

}  // namespace krovel::local
