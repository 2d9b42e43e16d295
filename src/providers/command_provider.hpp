// The managed key provider that asks an external command for each key.
//
// Every `resolve_key` starts the command afresh as a child process (never
// through a shell; see providers/child_process.hpp), writes one compact JSON
// request to its standard input and closes it, waits for the child while
// collecting both outputs, and reads one JSON object {"key_b64": "..."} from
// its standard output. Nothing is kept between calls.
//
// The child inherits the host's environment and current directory, with the
// configured `env` entries set on top. A command without "/" is looked up in
// the absolute directories of the PATH the child will have (the configured
// `env`'s PATH when it sets one, otherwise the host's); empty and relative
// entries are skipped, so the current directory is never searched. Each output stream is capped
// at 1 MiB; a child that exceeds it is killed and the call fails. The wait
// for the child is bounded by the provider's wait limit (the client's
// `timeout_secs` when set, else `kDefaultKeyCommandWaitLimit`): a command
// that has not exited, with both outputs ended, by then is killed and the
// call fails at the waiting step. Every child is reaped before `resolve_key`
// returns, on every path. The command's output and the decoded key bytes are
// held in wiping buffers. A host may fork on another thread meanwhile: the
// child it forks keeps none of the library's descriptors for the command
// (providers/child_process.hpp).
//
// The provider is immutable once built; any number of threads may resolve
// through it at once, each call blocking only its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/secure_buffer.hpp"
#include "json/json.hpp"
#include "providers/provider.hpp"

namespace krovel::providers {

// What the command receives on its standard input.
struct CommandManagedSymmetricKeyProviderRequest {
    std::string provider_name;
    std::string key_reference;
    std::optional<std::string> requested_provider_name;

    static constexpr std::string_view json_name = "CommandManagedSymmetricKeyProviderRequest";
    static constexpr auto json_fields() {
        using R = CommandManagedSymmetricKeyProviderRequest;
        return std::make_tuple(json::required("provider_name", &R::provider_name),
                               json::required("key_reference", &R::key_reference),
                               json::optional("requested_provider_name", &R::requested_provider_name));
    }
};

// What the command answers on its standard output. `key_b64` carries key
// material and wipes itself when released, on every path.
struct CommandManagedSymmetricKeyProviderResponse {
    crypto::SecretString key_b64;

    static constexpr std::string_view json_name = "CommandManagedSymmetricKeyProviderResponse";
    static constexpr auto json_fields() {
        using R = CommandManagedSymmetricKeyProviderResponse;
        return std::make_tuple(json::required("key_b64", &R::key_b64));
    }
};

// How long a key command may run when the client sets no time-out.
inline constexpr std::chrono::milliseconds kDefaultKeyCommandWaitLimit = std::chrono::seconds(300);

// The wait limit of key commands for a client's `timeout_secs`: that many
// seconds (saturated at the largest limit), or the default when absent.
std::chrono::milliseconds key_command_wait_limit(std::optional<uint64_t> timeout_secs) noexcept;

class CommandManagedSymmetricKeyProvider final : public ManagedSymmetricKeyProvider {
public:
    // No arguments, no extra environment, the default mode list, the default
    // wait limit.
    CommandManagedSymmetricKeyProvider(std::string name, std::string command);

    // Replaces the argument list (order kept, each passed as one argument).
    CommandManagedSymmetricKeyProvider& with_args(std::vector<std::string> args) &;
    CommandManagedSymmetricKeyProvider&& with_args(std::vector<std::string> args) &&;
    // Replaces the extra environment; a later pair of the same name wins.
    CommandManagedSymmetricKeyProvider& with_env(const std::vector<std::pair<std::string, std::string>>& pairs) &;
    CommandManagedSymmetricKeyProvider&& with_env(const std::vector<std::pair<std::string, std::string>>& pairs) &&;
    // Replaces the mode list, adjacent duplicates removed, not sorted.
    CommandManagedSymmetricKeyProvider& with_supported_transport_modes(std::vector<KeyTransportMode> modes) &;
    CommandManagedSymmetricKeyProvider&& with_supported_transport_modes(std::vector<KeyTransportMode> modes) &&;
    // Replaces the wait limit of each resolution.
    CommandManagedSymmetricKeyProvider& with_wait_limit(std::chrono::milliseconds limit) &;
    CommandManagedSymmetricKeyProvider&& with_wait_limit(std::chrono::milliseconds limit) &&;

    std::string_view provider_name() const override { return name_; }
    const std::vector<KeyTransportMode>& capabilities() const override { return supported_transport_modes_; }
    Result<crypto::LocalSymmetricKey> resolve_key(
        const providers::ManagedSymmetricKeyReference& reference) const override;

    const std::string& command() const noexcept { return command_; }
    const std::vector<std::string>& args() const noexcept { return args_; }
    const std::map<std::string, std::string>& env() const noexcept { return env_; }
    std::chrono::milliseconds wait_limit() const noexcept { return wait_limit_; }

private:
    std::string name_;
    std::vector<KeyTransportMode> supported_transport_modes_;
    std::string command_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::chrono::milliseconds wait_limit_ = kDefaultKeyCommandWaitLimit;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD, and trims Unicode White_Space from both ends. Used on the
// command's standard error.
std::string lossy_utf8_trimmed(std::string_view bytes);

}  // namespace krovel::providers
