#include "providers/command_provider.hpp"

#include <cstdint>

#include "error/quote.hpp"
#include "local/base64.hpp"
#include "local/secure_buffer.hpp"
#include "providers/child_process.hpp"

namespace krovel::providers {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
size_t code_point_at(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

SdkError launch_failure(const std::string& command, const std::string& description) {
    return SdkError::connection("failed to launch managed symmetric key provider command " + quote_text(command) +
                                ": " + description);
}

}  // namespace

std::string lossy_utf8_trimmed(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            text += static_cast<char>(b0);
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        // Consume the longest prefix of a well-formed sequence; if it is not
        // complete, that prefix (at least one byte) becomes one U+FFFD.
        size_t k = 1;
        if (len != 0) {
            while (k < len && i + k < n) {
                const unsigned char b = p[i + k];
                const unsigned char min = k == 1 ? lo : 0x80;
                const unsigned char max = k == 1 ? hi : 0xBF;
                if (b < min || b > max) break;
                ++k;
            }
        }
        if (len != 0 && k == len) {
            text.append(bytes.substr(i, len));
        } else {
            append_utf8(text, 0xFFFD);
        }
        i += k;
    }

    size_t start = 0;
    while (start < text.size()) {
        uint32_t cp = 0;
        const size_t len = code_point_at(text, start, cp);
        if (!is_white_space(cp)) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        size_t first = end - 1;
        while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
        uint32_t cp = 0;
        code_point_at(text, first, cp);
        if (!is_white_space(cp)) break;
        end = first;
    }
    return text.substr(start, end - start);
}

CommandManagedSymmetricKeyProvider::CommandManagedSymmetricKeyProvider(std::string name, std::string command)
    : name_(std::move(name)), supported_transport_modes_(default_transport_modes()), command_(std::move(command)) {}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_args(std::vector<std::string> args) & {
    args_ = std::move(args);
    return *this;
}

CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_args(std::vector<std::string> args) && {
    args_ = std::move(args);
    return std::move(*this);
}

CommandManagedSymmetricKeyProvider& CommandManagedSymmetricKeyProvider::with_env(
    const std::vector<std::pair<std::string, std::string>>& pairs) & {
    env_.clear();
    for (const auto& [name, value] : pairs) env_.insert_or_assign(name, value);
    return *this;
}

CommandManagedSymmetricKeyProvider&& CommandManagedSymmetricKeyProvider::with_env(
    const std::vector<std::pair<std::string, std::string>>& pairs) && {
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

Result<local::LocalSymmetricKey> CommandManagedSymmetricKeyProvider::resolve_key(
    const local::ManagedSymmetricKeyReference& reference) const {
    // The request: compact JSON; writing into memory cannot fail.
    const CommandManagedSymmetricKeyProviderRequest request{name_, reference.key_reference,
                                                            reference.provider_name};
    const std::string body = json::to_json(request);

    auto run = run_child(command_, args_, env_,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!run.ok()) {
        const ChildError& e = run.error();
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

    const local::SecretString& key_text = response.value().key_b64;
    auto key = base64::decode_as<local::SecureBuffer>(std::string_view(key_text.data(), key_text.size()));
    if (!key.ok()) {
        return SdkError::invalid_input("managed symmetric key provider command returned invalid base64 key material: " +
                                       key.error().description);
    }
    if (key.value().size() != local::kKeyLength) {
        return SdkError::invalid_input(
            "managed symmetric key provider command must return exactly 32 bytes of key material");
    }
    return local::LocalSymmetricKey(std::span<const uint8_t, local::kKeyLength>(key.value().data(), local::kKeyLength));
}

}  // namespace krovel::providers
