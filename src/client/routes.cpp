// The eight SDK routes, each one call of the shared request pipeline.
#include "client/client.hpp"
#include "models/models.hpp"

namespace krovel {

// Each route is one call on a fixed path. The template argument is the type the answer is read as,
// matching the route's return type. These first three routes take no argument and use get.
Result<SdkCapabilitiesResponse> Client::capabilities() const {
    return get<SdkCapabilitiesResponse>("/v1/sdk/capabilities");
}

Result<CallerIdentityResponse> Client::whoami() const { return get<CallerIdentityResponse>("/v1/sdk/whoami"); }

Result<SdkBootstrapResponse> Client::bootstrap() const { return get<SdkBootstrapResponse>("/v1/sdk/bootstrap"); }

// From here on, each route passes its request object to post. Only the path and the two types
// differ between routes, so a new route keeps this one-line form.
Result<SdkPolicyResolveResponse> Client::policy_resolve(const SdkPolicyResolveRequest& request) const {
    return post<SdkPolicyResolveResponse>("/v1/sdk/policy-resolve", request);
}

Result<SdkKeyAccessPlanResponse> Client::key_access_plan(const SdkKeyAccessPlanRequest& request) const {
    return post<SdkKeyAccessPlanResponse>("/v1/sdk/key-access-plan", request);
}

Result<SdkProtectionPlanResponse> Client::protection_plan(const SdkProtectionPlanRequest& request) const {
    return post<SdkProtectionPlanResponse>("/v1/sdk/protection-plan", request);
}

Result<SdkArtifactRegisterResponse> Client::artifact_register(const SdkArtifactRegisterRequest& request) const {
    return post<SdkArtifactRegisterResponse>("/v1/sdk/artifact-register", request);
}

Result<SdkEvidenceIngestResponse> Client::evidence(const SdkEvidenceIngestRequest& request) const {
    return post<SdkEvidenceIngestResponse>("/v1/sdk/evidence", request);
}

}  // namespace krovel
