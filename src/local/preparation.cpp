#include "local/preparation.hpp"

#include <string>
#include <utility>

#include "crypto/digest.hpp"
#include "local/checks.hpp"
#include "local/service_requests.hpp"
#include "models/models.hpp"

namespace krovel::local {

namespace {

Result<SdkProtectionPlanResponse> plan_protection(const Client& client, const LocalProtectionRequest& request,
                                                  const std::string& digest, uint64_t size) {
    auto ask = request_with<SdkProtectionPlanRequest>(policy_inputs_of(request));
    ask.operation = ProtectionOperation::Protect;
    ask.preferred_artifact_profile = request.preferred_artifact_profile;
    ask.content_digest = digest;
    ask.content_size_bytes = size;
    return client.protection_plan(ask);
}

}  // namespace

Result<PreparedLocalProtection> prepare_local_protection(const Client& client, std::span<const uint8_t> content,
                                                         LocalProtectionRequest request) {
    const std::string digest = crypto::sha256_prefixed(content);
    const uint64_t size = content.size();

    SdkBootstrapResponse bootstrap = KROVEL_TRY(client.bootstrap());
    KROVEL_TRY(ensure_bootstrap_supports_local_protection(bootstrap, request.preferred_artifact_profile));

    SdkPolicyResolveResponse policy_resolution = KROVEL_TRY(
        resolve_policy(client, policy_inputs_of(request), ProtectionOperation::Protect, digest, size));

    SdkProtectionPlanResponse protection_plan = KROVEL_TRY(plan_protection(client, request, digest, size));
    KROVEL_TRY(ensure_protection_plan_supports_local_protection(protection_plan));

    // The caller is the protection plan's; the other answers' callers play
    // no part.
    RequestContext caller = protection_plan.caller;
    LocalContentBinding content_binding{caller.tenant_id, digest, size, digest};
    LocalArtifactBinding artifact_binding =
        build_local_artifact_binding(content_binding, request, policy_resolution.handling.bind_policy_to);
    return PreparedLocalProtection{std::move(caller),           std::move(content_binding),
                                   std::move(artifact_binding), std::move(bootstrap),
                                   std::move(policy_resolution), std::move(protection_plan)};
}

Result<LocalArtifactBinding> generate_cid_binding(const Client& client, std::span<const uint8_t> content,
                                                  LocalProtectionRequest request) {
    PreparedLocalProtection prepared = KROVEL_TRY(prepare_local_protection(client, content, std::move(request)));
    return std::move(prepared.artifact_binding);
}

}  // namespace krovel::local
