#include "local/key_resolution.hpp"

#include <algorithm>

#include "json/enum.hpp"
#include "local/checks.hpp"
#include "local/service_requests.hpp"
#include "text/quote.hpp"

namespace krovel::local {

namespace {

Result<ResolvedSymmetricKeyMaterial> resolve_local_provided(const LocalSymmetricKeySource& source,
                                                            std::string_view default_key_id,
                                                            std::string_view workflow_label) {
    if (const crypto::LocalSymmetricKey* key = source.inline_key()) {
        return ResolvedSymmetricKeyMaterial{std::string(default_key_id), *key};
    }
    std::string message(workflow_label);
    message += " requires an inline symmetric key when key_transport.mode is local_provided; received managed key reference ";
    append_quoted(message, source.managed_reference()->key_reference);
    return SdkError::invalid_input(std::move(message));
}

Result<ResolvedSymmetricKeyMaterial> resolve_managed(const Client& client, const LocalSymmetricKeySource& source,
                                                     KeyTransportMode mode, std::string_view workflow_label) {
    const std::string_view mode_text = json::enum_string(mode);
    const providers::ManagedSymmetricKeyReference* reference = source.managed_reference();
    if (reference == nullptr) {
        return SdkError::invalid_input(std::string(workflow_label) +
                                       " requires a managed key reference when key_transport.mode is " +
                                       std::string(mode_text));
    }
    std::optional<std::string_view> provider_name;
    if (reference->provider_name) provider_name = *reference->provider_name;
    // Held only for this call: released on every return below.
    const auto provider = KROVEL_TRY(client.key_providers().resolve(provider_name));
    const auto& modes = provider->capabilities();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
        std::string message = "managed symmetric key provider ";
        append_quoted(message, provider->provider_name());
        message += " does not support key_transport.mode ";
        message += mode_text;
        return SdkError::invalid_input(std::move(message));
    }
    crypto::LocalSymmetricKey key = KROVEL_TRY(provider->resolve_key(*reference));
    return ResolvedSymmetricKeyMaterial{reference->key_reference, std::move(key)};
}

}  // namespace

Result<ResolvedSymmetricKeyMaterial> resolve_symmetric_key_for_runtime(
    const Client& client, const LocalSymmetricKeySource& source, const std::optional<KeyTransportGuidance>& guidance,
    std::string_view default_key_id, std::string_view workflow_label) {
    KROVEL_TRY(ensure_raw_key_delivery_forbidden(guidance));
    if (!guidance || guidance->mode == KeyTransportMode::LocalProvided) {
        return resolve_local_provided(source, default_key_id, workflow_label);
    }
    return resolve_managed(client, source, guidance->mode, workflow_label);
}

Result<ResolvedTdfArtifactKey> resolve_tdf_artifact_key_for_operation(
    const Client& client, const LocalSymmetricKeySource& source, const LocalTdfArtifact& artifact,
    const LocalTdfManifest& manifest, ProtectionOperation operation, KeyAccessOperation key_operation,
    std::string_view workflow_label) {
    const PolicyInputs in = policy_inputs_of(manifest);
    auto resolution = resolve_policy(client, in, operation, artifact.content_digest, artifact.content_size_bytes);
    if (!resolution.ok()) return std::move(resolution).error();
    const providers::ManagedSymmetricKeyReference* managed = source.managed_reference();
    const std::string_view key_reference = managed ? std::string_view(managed->key_reference) : kDefaultTdfKeyId;
    auto plan =
        plan_key_access(client, in, key_operation, ArtifactProfile::Tdf, key_reference, artifact.content_digest);
    if (!plan.ok()) return std::move(plan).error();
    ResolvedSymmetricKeyMaterial key = KROVEL_TRY(resolve_symmetric_key_for_runtime(
        client, source, plan->execution.key_transport, kDefaultTdfKeyId, workflow_label));
    // Made in the returned Result: the two answers are not copied again here.
    return Result<ResolvedTdfArtifactKey>(std::in_place, std::move(resolution).value(), std::move(plan).value(),
                                          std::move(key));
}

}  // namespace krovel::local
