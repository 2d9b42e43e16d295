#include "local/preparation.hpp"

#include <memory>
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

// The preparation is filled in on the heap as the answers arrive: it holds
// three of them, several KiB in all, and this frame stays on the stack under
// each service call.
Result<PreparedLocalProtection> prepare_local_protection(const Client& client, std::span<const uint8_t> content,
                                                         LocalProtectionRequest request) {
    const std::string digest = crypto::sha256_prefixed(content);
    const uint64_t size = content.size();
    const auto out = std::make_unique<PreparedLocalProtection>();

    KROVEL_TRY_ASSIGN(out->bootstrap, client.bootstrap());
    KROVEL_TRY(ensure_bootstrap_supports_local_protection(out->bootstrap, request.preferred_artifact_profile));

    KROVEL_TRY_ASSIGN(out->policy_resolution,
                      resolve_policy(client, policy_inputs_of(request), ProtectionOperation::Protect, digest, size));

    KROVEL_TRY_ASSIGN(out->protection_plan, plan_protection(client, request, digest, size));
    KROVEL_TRY(ensure_protection_plan_supports_local_protection(out->protection_plan));

    // The caller is the protection plan's; the other answers' callers play
    // no part.
    out->caller = out->protection_plan.caller;
    out->content_binding = LocalContentBinding{out->caller.tenant_id, digest, size, digest};
    out->artifact_binding =
        build_local_artifact_binding(out->content_binding, request, out->policy_resolution.handling.bind_policy_to);
    return std::move(*out);
}

Result<LocalArtifactBinding> generate_cid_binding(const Client& client, std::span<const uint8_t> content,
                                                  LocalProtectionRequest request) {
    auto prepared = prepare_local_protection(client, content, std::move(request));
    if (!prepared.ok()) return std::move(prepared).error();
    return std::move(prepared.value().artifact_binding);
}

}  // namespace krovel::local
