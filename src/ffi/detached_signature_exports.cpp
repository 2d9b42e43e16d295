// The detached signature exports: krovel_sdk_sign_bytes_with_detached_signature
// and krovel_sdk_verify_bytes_with_detached_signature (their result records
// are in ffi/local_results.hpp).
//
// Both take their key as plain base64 text (no key source, no managed key)
// and decode it first, then their other base64 fields in table order, each
// only after the whole argument has been read; the first bad field ends the
// call before any service request. The operations' failures pass through
// unchanged.
//
// Secrets: the sign argument carries the Ed25519 seed and both carry the
// content, so both are read with every string withheld from the reader's
// messages; the sign argument's key and content texts sit in wiping
// strings. The decoded seed goes through a wiping buffer (also when its
// length is refused) into a LocalSigningKey, which wipes it when the call's
// body ends, on every path. Decoded content lives in a wiping buffer. The
// verifying key and the artifact bytes are public.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/base64.hpp"
#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "ffi/key_source.hpp"
#include "ffi/local_arguments.hpp"
#include "ffi/local_results.hpp"
#include "ffi/operation_result.hpp"
#include "krovel_sdk.h"
#include "local/sign.hpp"
#include "local/verify.hpp"

namespace krovel::ffi {

namespace {

constexpr std::string_view kSigningKeyField = "signing_key_b64";
constexpr std::string_view kVerifyingKeyField = "verifying_key_b64";
constexpr std::string_view kContentField = "content_b64";
constexpr std::string_view kArtifactBytesField = "artifact_bytes_b64";

std::string length_message(std::string_view field) { return std::string(field) + " must decode to exactly 32 bytes"; }

// The seed passes only through a wiping buffer on its way into the key.
Result<crypto::LocalSigningKey> decode_signing_key(std::string_view text) {
    const crypto::SecureBuffer seed = KROVEL_TRY(decode_base64_secret_arg(kSigningKeyField, text));
    if (seed.size() != crypto::kKeyLength) return SdkError::invalid_input(length_message(kSigningKeyField));
    return crypto::LocalSigningKey(std::span<const uint8_t, crypto::kKeyLength>(seed.data(), crypto::kKeyLength));
}

// A public key: no wiping needed.
Result<std::array<uint8_t, crypto::kKeyLength>> decode_verifying_key(std::string_view text) {
    const crypto::ByteBuffer bytes = KROVEL_TRY(decode_base64_arg(kVerifyingKeyField, text));
    if (bytes.size() != crypto::kKeyLength) return SdkError::invalid_input(length_message(kVerifyingKeyField));
    std::array<uint8_t, crypto::kKeyLength> key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

FfiDetachedSignatureSignResult sign_result(local::LocalDetachedSignatureSignResult&& signed_content) {
    auto& r = signed_content;
    FfiProtectedDetachedSignatureArtifact artifact{std::move(r.artifact), base64::encode(r.artifact_bytes),
                                                   std::move(r.artifact_digest)};
    return FfiDetachedSignatureSignResult{std::move(r.prepared), std::move(r.key_access_plan), std::move(artifact),
                                          std::move(r.artifact_registration), std::move(r.evidence)};
}

FfiDetachedSignatureVerifyResult verify_result(local::LocalDetachedSignatureVerifyResult&& verified) {
    auto& r = verified;
    return FfiDetachedSignatureVerifyResult{std::move(r.artifact),        std::move(r.artifact_digest),
                                            std::move(r.policy_resolution), std::move(r.key_access_plan),
                                            std::move(r.content_binding), std::move(r.evidence)};
}

// Each operation's result and its result record stay out of the export's
// frame (ffi/operation_result.hpp). The keys and the decoded bytes are
// released as soon as the operation returns, before the result is written.

Result<CText> sign(const Client& client, FfiDetachedSignatureSignRequest& argument) {
    using Signed = Result<local::LocalDetachedSignatureSignResult>;
    return run_and_write_json<SecretArgument>(
        [&]() -> Signed {
            const crypto::LocalSigningKey signing_key = KROVEL_TRY(decode_signing_key(argument.signing_key_b64));
            const crypto::SecureBuffer content =
                KROVEL_TRY(decode_base64_secret_arg(kContentField, argument.content_b64));
            return local::sign_bytes_with_detached_signature(client, signing_key, content, std::move(argument.request));
        },
        sign_result);
}

Result<CText> verify(const Client& client, FfiDetachedSignatureVerifyRequest& argument) {
    using Verified = Result<local::LocalDetachedSignatureVerifyResult>;
    return run_and_write_json<SecretArgument>(
        [&]() -> Verified {
            const auto verifying_key = KROVEL_TRY(decode_verifying_key(argument.verifying_key_b64));
            const crypto::SecureBuffer content =
                KROVEL_TRY(decode_base64_secret_arg(kContentField, argument.content_b64));
            const crypto::ByteBuffer artifact_bytes =
                KROVEL_TRY(decode_base64_arg(kArtifactBytesField, argument.artifact_bytes_b64));
            return local::verify_bytes_with_detached_signature(client, verifying_key, content, artifact_bytes);
        },
        verify_result);
}

}  // namespace

}  // namespace krovel::ffi

extern "C" {

char* krovel_sdk_sign_bytes_with_detached_signature(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_export<krovel::ffi::FfiDetachedSignatureSignRequest, krovel::ffi::SecretArgument>(
        client, request_json, krovel::ffi::sign);
}

char* krovel_sdk_verify_bytes_with_detached_signature(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_export<krovel::ffi::FfiDetachedSignatureVerifyRequest, krovel::ffi::SecretArgument>(
        client, request_json, krovel::ffi::verify);
}

}  // extern "C"
