// Client handle exports: krovel_sdk_client_new builds a client from its JSON
// options, krovel_sdk_client_free releases it.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "builder/client_builder.hpp"
#include "ffi/cancel_hold.hpp"
#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "ffi/key_source.hpp"
#include "krovel_sdk.h"
#include "providers/command_provider.hpp"
#include "providers/in_memory_provider.hpp"

namespace krovel::ffi {

namespace {

constexpr std::string_view kKeysArgName = "managed_symmetric_key_provider.keys";

// `command_wait_limit` bounds each run of a "command" provider's command.
Result<std::unique_ptr<providers::ManagedSymmetricKeyProvider>> build_provider(
    FfiManagedSymmetricKeyProviderConfig& config, std::chrono::milliseconds command_wait_limit) {
    const std::string_view kind = config.kind ? std::string_view(*config.kind) : std::string_view("in_memory");
    if (kind == "command") {
        if (!config.command) {
            return SdkError::invalid_input("managed symmetric key command provider requires a command");
        }
        std::vector<std::pair<std::string, std::string>> env(config.env.begin(), config.env.end());
        auto provider = std::make_unique<providers::CommandManagedSymmetricKeyProvider>(std::move(config.name),
                                                                                      std::move(*config.command));
        provider->with_args(std::move(config.args)).with_env(env).with_wait_limit(command_wait_limit);
        if (!config.supported_transport_modes.empty()) {
            provider->with_supported_transport_modes(std::move(config.supported_transport_modes));
        }
        return std::unique_ptr<providers::ManagedSymmetricKeyProvider>(std::move(provider));
    }
    if (kind == "in_memory") {
        // std::map iterates in ascending byte order of key reference, so the
        // first bad key reported is the one that sorts first.
        providers::InMemoryManagedSymmetricKeyProvider::KeyMap keys;
        for (const auto& [reference, key_text] : config.keys) {
            auto key = KROVEL_TRY(decode_base64_key_arg(kKeysArgName, std::string_view(key_text.data(), key_text.size())));
            keys.insert_or_assign(reference, std::move(key));
        }
        auto provider = std::make_unique<providers::InMemoryManagedSymmetricKeyProvider>(std::move(config.name),
                                                                                       std::move(keys));
        if (!config.supported_transport_modes.empty()) {
            provider->with_supported_transport_modes(std::move(config.supported_transport_modes));
        }
        return std::unique_ptr<providers::ManagedSymmetricKeyProvider>(std::move(provider));
    }
    // The options are read with their strings withheld, and a kind that is
    // none of the two may be a key pasted in the wrong place: not shown.
    return SdkError::invalid_input("unsupported managed symmetric key provider kind (value not shown)");
}

}  // namespace

Result<std::unique_ptr<ClientHandle>> build_client_handle(FfiClientOptions& options) {
    ClientBuilder builder(std::move(options.base_url));
    if (options.bearer_token) builder = std::move(builder).with_bearer_token(*options.bearer_token);
    if (options.tenant_id) builder = std::move(builder).with_tenant_id(std::move(*options.tenant_id));
    if (options.user_id) builder = std::move(builder).with_user_id(std::move(*options.user_id));
    if (options.timeout_secs) builder = std::move(builder).with_timeout_secs(*options.timeout_secs);
    for (const auto& [name, value] : options.headers) builder = std::move(builder).with_header(name, value);
    const std::chrono::milliseconds command_wait_limit = providers::key_command_wait_limit(options.timeout_secs);
    for (auto& config : options.managed_symmetric_key_providers) {
        auto provider = KROVEL_TRY(build_provider(config, command_wait_limit));
        builder = std::move(builder).with_managed_symmetric_key_provider(std::move(provider));
    }
    Client client = KROVEL_TRY(std::move(builder).build());
    return std::make_unique<ClientHandle>(ClientHandle{std::move(client)});
}

}  // namespace krovel::ffi

extern "C" {

krovel_sdk_client* krovel_sdk_client_new(const char* options_json) {
    return krovel::ffi::run_construct_export<krovel::ffi::FfiClientOptions, krovel::ffi::SecretArgument>(
        options_json, [](krovel::ffi::FfiClientOptions& options) { return krovel::ffi::build_client_handle(options); });
}

void krovel_sdk_client_free(krovel_sdk_client* client) {
    // Closing the client's connections waits (close is a cancellation
    // point): a host's cancel acts after the release, not inside it.
    const krovel::ffi::CancelHold hold;
    // Destroying a Client cannot throw; the catch keeps any surprise inside.
    try {
        delete client;
    } catch (...) {
    }
}

}  // extern "C"
