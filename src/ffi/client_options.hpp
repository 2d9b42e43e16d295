// The client handle and the JSON options it is created from.
//
// `FfiClientOptions` is the argument of krovel_sdk_client_new; each element
// of its `managed_symmetric_key_providers` is one
// `FfiManagedSymmetricKeyProviderConfig` ("in_memory" when `kind` is absent
// or null, or "command"). The options may carry key material (the base64
// texts of `keys`), bearer tokens and header values, so:
//   - they are read with strings withheld from the reader's messages (a
//     string found where another type belongs, or an unknown transport
//     mode, is described without its text), and no message built from them
//     quotes one of their strings (an unsupported provider kind included);
//   - the base64 key texts, the token and the header values are held in
//     wiping strings, so every copy of them is overwritten when it is
//     released, on every path.
//
// `ClientHandle` is the object behind the host's opaque handle pointer: it
// owns exactly one `Client`, which is only read once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "json/json.hpp"
#include "models/enums.hpp"

// The host sees this type only as the opaque `krovel_sdk_client`.
struct krovel_sdk_client {
    krovel::Client client;
};

namespace krovel::ffi {

using ClientHandle = ::krovel_sdk_client;

struct FfiManagedSymmetricKeyProviderConfig {
    std::optional<std::string> kind;  // absent or null: "in_memory"
    std::string name;
    std::vector<KeyTransportMode> supported_transport_modes;  // empty: the provider's default list
    std::map<std::string, crypto::SecretString> keys;         // key reference -> base64 key ("in_memory")
    std::optional<std::string> command;                      // required for "command"
    std::vector<std::string> args;                           // "command" only
    std::map<std::string, std::string> env;                  // "command" only

    static constexpr std::string_view json_name = "FfiManagedSymmetricKeyProviderConfig";
    static constexpr auto json_fields() {
        using R = FfiManagedSymmetricKeyProviderConfig;
        return std::make_tuple(json::optional("kind", &R::kind), json::required("name", &R::name),
                               json::defaulted("supported_transport_modes", &R::supported_transport_modes),
                               json::defaulted("keys", &R::keys), json::optional("command", &R::command),
                               json::defaulted("args", &R::args), json::defaulted("env", &R::env));
    }
};

struct FfiClientOptions {
    std::string base_url;
    std::optional<crypto::SecretString> bearer_token;
    std::optional<std::string> tenant_id;
    std::optional<std::string> user_id;
    std::optional<uint64_t> timeout_secs;
    std::map<std::string, crypto::SecretString> headers;
    std::vector<FfiManagedSymmetricKeyProviderConfig> managed_symmetric_key_providers;

    static constexpr std::string_view json_name = "FfiClientOptions";
    static constexpr auto json_fields() {
        using R = FfiClientOptions;
        return std::make_tuple(json::required("base_url", &R::base_url),
                               json::optional("bearer_token", &R::bearer_token),
                               json::optional("tenant_id", &R::tenant_id), json::optional("user_id", &R::user_id),
                               json::optional("timeout_secs", &R::timeout_secs),
                               json::defaulted("headers", &R::headers),
                               json::defaulted("managed_symmetric_key_providers",
                                               &R::managed_symmetric_key_providers));
    }
};

// Builds the client the options describe, providers included, in this order:
// builder settings, headers, each provider in array order (in-memory keys
// decoded in ascending order of key reference; the first bad key ends the
// call), then `ClientBuilder::build`. Everything built before a failure is
// released, decoded keys wiped.
Result<std::unique_ptr<ClientHandle>> build_client_handle(FfiClientOptions& options);

}  // namespace krovel::ffi
