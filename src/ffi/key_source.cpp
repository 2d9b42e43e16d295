/*
 * Decodes the base64 fields of the local exports into plain or wiping buffers and into
 * fixed-length symmetric keys, and turns a request's key source or plain key text into a local key
 * source. Both inline key paths go through decode_base64_key_arg, which decodes into a wiping
 * buffer first and then checks the length. Each failure is InvalidInput and names the field.
 */
#include "ffi/key_source.hpp"

#include "crypto/base64.hpp"

namespace krovel::ffi {

Result<crypto::SecureBuffer> decode_base64_secret_arg(std::string_view field, std::string_view text) {
    auto bytes = base64::decode_as<crypto::SecureBuffer>(text);
    if (!bytes.ok()) {
        return SdkError::invalid_input("invalid base64 for " + std::string(field) + ": " + bytes.error().description);
    }
    return std::move(bytes).value();
}

Result<crypto::ByteBuffer> decode_base64_arg(std::string_view field, std::string_view text) {
    auto bytes = base64::decode_as<crypto::ByteBuffer>(text);
    if (!bytes.ok()) {
        return SdkError::invalid_input("invalid base64 for " + std::string(field) + ": " + bytes.error().description);
    }
    return std::move(bytes).value();
}

Result<crypto::LocalSymmetricKey> decode_base64_key_arg(std::string_view arg_name, std::string_view text) {
    auto bytes = KROVEL_TRY(decode_base64_secret_arg(arg_name, text));
    // Any other decoded length, such as 31 or 33 bytes, is refused; the wiping buffer is released
    // when the call returns.
    if (bytes.size() != crypto::kKeyLength) {
        return SdkError::invalid_input(std::string(arg_name) + " must decode to exactly 32 bytes");
    }
    return crypto::LocalSymmetricKey(std::span<const uint8_t, crypto::kKeyLength>(bytes.data(), crypto::kKeyLength));
}

Result<local::LocalSymmetricKeySource> decode_symmetric_key_source(std::optional<FfiSymmetricKeySource> source,
                                                                   std::optional<std::string_view> key_b64,
                                                                   std::string_view arg_name) {
    // A present key source wins, even when key_b64 is also given; key_b64 is then never read.
    if (source) {
        if (auto* inline_source = std::get_if<FfiSymmetricKeySource::Inline>(&source->value)) {
            auto key = KROVEL_TRY(decode_base64_key_arg(arg_name, inline_source->key_b64));
            return local::LocalSymmetricKeySource(local::LocalSymmetricKeySource::Inline{std::move(key)});
        }
        // The variant has two alternatives and is not Inline, so it holds ManagedReference and
        // std::get cannot throw; an absent provider_name is passed on as absent.
        auto& managed = std::get<FfiSymmetricKeySource::ManagedReference>(source->value);
        return local::LocalSymmetricKeySource(
            local::LocalSymmetricKeySource::Managed{providers::ManagedSymmetricKeyReference{
                std::move(managed.key_reference), std::move(managed.provider_name)}});
    }
    if (key_b64) {
        auto key = KROVEL_TRY(decode_base64_key_arg(arg_name, *key_b64));
        return local::LocalSymmetricKeySource(local::LocalSymmetricKeySource::Inline{std::move(key)});
    }
    return SdkError::invalid_input("missing symmetric key input: provide either key_source or " +
                                   std::string(arg_name));
}

}  // namespace krovel::ffi
