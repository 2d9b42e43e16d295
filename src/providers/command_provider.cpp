/*
 * Builds the command-backed key provider and runs its resolutions. Builder methods fill the fields
 * that resolve_key reads. key_command_wait_limit turns a client's timeout in seconds into
 * milliseconds. resolve_key serialises the request, runs the command through run_child, and maps
 * each failure stage to its own message. It then checks the exit status, parses standard output
 * with string redaction, decodes the base64 key and checks its length before building the key.
 */
#include "providers/command_provider.hpp"

#include <cstdint>

#include "crypto/base64.hpp"
#include "crypto/secure_buffer.hpp"
#include "providers/child_process.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace krovel::providers {

namespace {

SdkError launch_failure(const std::string& command, const std::string& description) {
    return SdkError::connection("failed to launch managed symmetric key provider command " + quote_text(command) +
                                ": " + description);
}

}  // namespace

std::chrono::milliseconds key_command_wait_limit(std::optional<uint64_t> timeout_secs) noexcept {
    using std::chrono::milliseconds;
    if (!timeout_secs) return kDefaultKeyCommandWaitLimit;
    // max_secs is the largest count whose product by 1000 still fits. Example: 30 gives 30000 ms,
    // and anything above max_secs saturates instead of overflowing.
    constexpr auto max_secs = static_cast<uint64_t>(milliseconds::max().count() / 1000);
    if (*timeout_secs > max_secs) return milliseconds::max();
    return milliseconds(static_cast<milliseconds::rep>(*timeout_secs) * 1000);
}

std::string lossy_utf8_trimmed(std::string_view bytes) {
    return std::string(utf8::trim_white_space(utf8::lossy(bytes)));
}

CommandManagedSymmetricKeyProvider::CommandManagedSymmetricKeyProvider(std::string name, std::string command)
    : name_(std::move(name)), supported_transport_modes_(default_transport_modes()), command_(std::move(command)) {}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_args(std::vector<std::string> args) & {
    args_ = std::move(args);
    return *this;
}

// The rvalue overload returns *this moved, so a chain of calls on a temporary moves the provider
// out at the end.
CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_args(std::vector<std::string> args) && {
    args_ = std::move(args);
    return std::move(*this);
}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_env(
    const std::vector<std::pair<std::string, std::string>>& pairs) & {
    // Cleared first so the call replaces the environment. insert_or_assign lets a later pair
    // overwrite an earlier one.
    env_.clear();
    for (const auto& [name, value] : pairs) env_.insert_or_assign(name, value);
    return *this;
}

CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_env(
    const std::vector<std::pair<std::string, std::string>>& pairs) && {
    // Inside this overload *this is an lvalue, so the call goes to the & overload.
    with_env(pairs);
    return std::move(*this);
}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_supported_transport_modes(
    std::vector<KeyTransportMode> modes) & {
    supported_transport_modes_ = dedup_adjacent(std::move(modes));
    return *this;
}

CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_supported_transport_modes(
    std::vector<KeyTransportMode> modes) && {
    supported_transport_modes_ = dedup_adjacent(std::move(modes));
    return std::move(*this);
}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_wait_limit(
    std::chrono::milliseconds limit) & {
    wait_limit_ = limit;
    return *this;
}

CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_wait_limit(
    std::chrono::milliseconds limit) && {
    wait_limit_ = limit;
    return std::move(*this);
}

Result<crypto::LocalSymmetricKey> CommandManagedSymmetricKeyProvider::resolve_key(
    const providers::ManagedSymmetricKeyReference& reference) const {
    // The request: compact JSON; writing into memory cannot fail.
    const CommandManagedSymmetricKeyProviderRequest request{name_, reference.key_reference,
                                                            reference.provider_name};
    const std::string body = json::to_json(request);

    // The span views body's bytes, and body lives until the call returns. The cap is run_child's
    // default.
    auto run = run_child(command_, args_, env_,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                         wait_limit_);
    if (!run.ok()) {
        const ChildError& e = run.error();
        // Launch and Write return their own messages. Wait leaves the switch and falls to the
        // generic message below.
        switch (e.stage) {
            case ChildError::Stage::Launch:
                return launch_failure(command_, e.description);
            case ChildError::Stage::Write:
                return SdkError::connection("failed to send key reference to managed symmetric key provider command " +
                                            quote_text(command_) + ": " + e.description);
            case ChildError::Stage::Wait:
                break;
        }
        return SdkError::connection("failed waiting for managed symmetric key provider command " +
                                    quote_text(command_) + ": " + e.description);
    }
    const ChildOutput& out = run.value();

    // A non-zero exit code or a death by signal both fail here, and standard output is ignored.
    // Example: standard error "  no such key\n" gives "... failed: no such key".
    if (!exited_successfully(out.wait_status)) {
        const std::string diagnostic = lossy_utf8_trimmed(out.stderr_bytes);
        std::string text = "managed symmetric key provider command " + quote_text(command_) + " failed";
        if (!diagnostic.empty()) {
            text += ": ";
            text += diagnostic;
        }
        return SdkError::connection(std::move(text));
    }

    // The output is key material: a message about it never quotes its text.
    auto response = json::read<CommandManagedSymmetricKeyProviderResponse>(
        std::string_view(reinterpret_cast<const char*>(out.stdout_bytes.data()), out.stdout_bytes.size()),
        json::ReadOptions{.check_utf8 = true, .redact_strings = true});
    if (!response.ok()) {
        return SdkError::serialization("failed to decode managed symmetric key provider command output: " +
                                       response.error().message);
    }

    const crypto::SecretString& key_text = response.value().key_b64;
    // The key is decoded into a SecureBuffer, so the raw key bytes sit in a wiping buffer.
    auto key = base64::decode_as<crypto::SecureBuffer>(std::string_view(key_text.data(), key_text.size()));
    if (!key.ok()) {
        return SdkError::invalid_input("managed symmetric key provider command returned invalid base64 key material: " +
                                       key.error().description);
    }
    // The length must equal crypto::kKeyLength. This check also lets the fixed-extent span below
    // read exactly that many bytes.
    if (key.value().size() != crypto::kKeyLength) {
        return SdkError::invalid_input(
            "managed symmetric key provider command must return exactly 32 bytes of key material");
    }
    return crypto::LocalSymmetricKey(
        std::span<const uint8_t, crypto::kKeyLength>(key.value().data(), crypto::kKeyLength));
}

}  // namespace krovel::providers
