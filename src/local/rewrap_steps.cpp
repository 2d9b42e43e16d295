#include "local/rewrap_steps.hpp"

#include "local/checks.hpp"

namespace krovel::local {

LocalProtectionRequest rewrap_request(const PolicyInputs& in, ArtifactProfile profile) {
    return LocalProtectionRequest{in.workload, in.resource, profile, in.purpose, in.labels, in.attributes};
}

Result<std::unique_ptr<RewrapAnswers>> ask_for_local_rewrap(const Client& client, const RewrapWorkflow& workflow,
                                                            const LocalProtectionRequest& request,
                                                            const LocalSymmetricKeySource& current,
                                                            const std::string& content_digest,
                                                            uint64_t content_size_bytes) {
    const PolicyInputs in = policy_inputs_of(request);
    auto out = std::make_unique<RewrapAnswers>();
    KROVEL_TRY_ASSIGN(out->bootstrap, client.bootstrap());
    KROVEL_TRY(ensure_bootstrap_supports_local_rewrap(out->bootstrap, workflow.profile));
    KROVEL_TRY_ASSIGN(out->policy_resolution,
                      resolve_policy(client, in, ProtectionOperation::Rewrap, content_digest, content_size_bytes));
    KROVEL_TRY_ASSIGN(out->protection_plan,
                      plan_rewrap_protection(client, in, workflow.profile, content_digest, content_size_bytes));
    const providers::ManagedSymmetricKeyReference* managed = current.managed_reference();
    const std::string_view plan_key = managed ? std::string_view(managed->key_reference) : workflow.default_key_id;
    KROVEL_TRY_ASSIGN(out->key_access_plan, plan_key_access(client, in, KeyAccessOperation::Rewrap, workflow.profile,
                                                            plan_key, content_digest));
    return out;
}

std::unique_ptr<PreparedLocalProtection> reseal_preparation(const LocalContentBinding& content,
                                                            const LocalProtectionRequest& request,
                                                            RewrapAnswers& answers) {
    LocalArtifactBinding artifact_binding =
        build_local_artifact_binding(content, request, answers.policy_resolution.handling.bind_policy_to);
    return std::make_unique<PreparedLocalProtection>(PreparedLocalProtection{
        answers.protection_plan.caller.clone(), content.clone(), std::move(artifact_binding),
        std::move(answers.bootstrap), answers.policy_resolution.clone(), answers.protection_plan.clone()});
}

namespace detail {

Result<std::pair<ResolvedSymmetricKeyMaterial, ResolvedSymmetricKeyMaterial>> resolve_rewrap_keys(
    const Client& client, const RewrapWorkflow& workflow, const LocalSymmetricKeySource& current,
    const LocalSymmetricKeySource& next, const SdkKeyAccessPlanResponse& plan) {
    const auto& guidance = plan.execution.key_transport;
    ResolvedSymmetricKeyMaterial current_key = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, current, guidance, workflow.default_key_id, workflow.workflow_label));
    ResolvedSymmetricKeyMaterial next_key = KROVEL_TRY(
        resolve_symmetric_key_for_runtime(client, next, guidance, workflow.default_key_id, workflow.workflow_label));
    return std::pair{std::move(current_key), std::move(next_key)};
}

}  // namespace detail

}  // namespace krovel::local
