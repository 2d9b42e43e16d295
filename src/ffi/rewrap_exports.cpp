// The rewrap and attribute exports: krovel_sdk_rewrap_bytes_with_tdf,
// krovel_sdk_rewrap_bytes_with_envelope, krovel_sdk_set_tdf_attributes and
// krovel_sdk_edit_tdf_attributes.
//
// Each reads its argument with every string withheld from the reader's
// messages (it carries keys), decodes its key sources first (a rewrap: the
// current pair under "current_key_b64", then the new pair under
// "new_key_b64"; an attribute call: the one pair under "key_b64") and its
// artifact bytes second, all after the whole argument has been read and
// before any service request, calls one engine operation, and writes the
// result once into the returned text. A failure decoding the new pair
// releases the decoded current source, wiping its key. The operations'
// failures pass through unchanged.
//
// Memory: the artifact's base64 text is read in place from the host's
// argument and decoded once; the decoded bytes and the key sources are
// released as soon as the operation returns, before the result is written;
// the new artifact's bytes and their base64 are written straight into the
// returned text (ffi/large_result.hpp). The operation's result and the result
// record stay out of the export's frame (ffi/operation_result.hpp).
//
// Secrets: key texts sit in wiping strings and keys in self-wiping keys
// owned by the call's key sources, so each is zeroed when the call lets go
// of it, on every path. No plaintext ever reaches this layer.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "ffi/key_source.hpp"
#include "ffi/large_result.hpp"
#include "ffi/operation_result.hpp"
#include "ffi/rewrap_arguments.hpp"
#include "ffi/rewrap_results.hpp"
#include "krovel_sdk.h"
#include "local/attributes.hpp"
#include "local/rewrap.hpp"
#include "local/symmetric_key_source.hpp"

namespace krovel::ffi {

namespace {

constexpr std::string_view kCurrentKeyArgument = "current_key_b64";
constexpr std::string_view kNewKeyArgument = "new_key_b64";
constexpr std::string_view kKeyArgument = "key_b64";
constexpr std::string_view kArtifactBytesField = "artifact_bytes_b64";

Result<local::LocalSymmetricKeySource> key_source_of(std::optional<FfiSymmetricKeySource>& source,
                                                     const std::optional<crypto::SecretString>& key_b64,
                                                     std::string_view arg_name) {
    std::optional<std::string_view> text;
    if (key_b64) text = std::string_view(*key_b64);
    return decode_symmetric_key_source(std::move(source), text, arg_name);
}

Result<crypto::ByteBuffer> artifact_bytes_of(const ArgumentText& text) {
    return decode_base64_arg(kArtifactBytesField, text.view());
}

// Frame step 5 of a rewrap export around
//   operation(client, current, new, artifact_bytes) -> Result<local result>
//   convert(local result) -> result record, written as the returned text
template <class Operation, class Convert>
char* run_rewrap_export(const krovel_sdk_client* handle, const char* request_json, Operation operation,
                        Convert convert) noexcept {
    return run_export<FfiEnvelopeRewrapRequest, SecretArgument>(
        handle, request_json, [&](const Client& client, FfiEnvelopeRewrapRequest& argument) -> Result<CText> {
            using Rewrapped = decltype(operation(client, std::declval<const local::LocalSymmetricKeySource&>(),
                                                 std::declval<const local::LocalSymmetricKeySource&>(), {}));
            // The keys and the artifact bytes are released once the operation
            // has returned.
            return run_and_write_large(
                [&]() -> Rewrapped {
                    const local::LocalSymmetricKeySource current = KROVEL_TRY(
                        key_source_of(argument.current_key_source, argument.current_key_b64, kCurrentKeyArgument));
                    const local::LocalSymmetricKeySource next =
                        KROVEL_TRY(key_source_of(argument.new_key_source, argument.new_key_b64, kNewKeyArgument));
                    const crypto::ByteBuffer artifact_bytes =
                        KROVEL_TRY(artifact_bytes_of(argument.artifact_bytes_b64));
                    return operation(client, current, next, artifact_bytes);
                },
                convert);
        });
}

// Frame step 5 of an attribute export around
//   operation(client, source, artifact_bytes, change) -> Result<local TDF rewrap result>
// where `change` is the argument's `attributes` or `edit` (taken over).
template <class Argument, class Operation, class Change>
char* run_attribute_export(const krovel_sdk_client* handle, const char* request_json, Operation operation,
                           Change Argument::*change) noexcept {
    return run_export<Argument, SecretArgument>(
        handle, request_json, [&](const Client& client, Argument& argument) -> Result<CText> {
            return run_and_write_large(
                [&]() -> Result<local::LocalTdfRewrapResult> {
                    const local::LocalSymmetricKeySource source =
                        KROVEL_TRY(key_source_of(argument.key_source, argument.key_b64, kKeyArgument));
                    const crypto::ByteBuffer artifact_bytes =
                        KROVEL_TRY(artifact_bytes_of(argument.artifact_bytes_b64));
                    return operation(client, source, artifact_bytes, std::move(argument.*change));
                },
                ffi_tdf_rewrap_result);
        });
}

}  // namespace

}  // namespace krovel::ffi

extern "C" {

char* krovel_sdk_rewrap_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_rewrap_export(client, request_json,
                                          krovel::local::rewrap_bytes_with_tdf_using_key_sources,
                                          krovel::ffi::ffi_tdf_rewrap_result);
}

char* krovel_sdk_rewrap_bytes_with_envelope(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_rewrap_export(client, request_json,
                                          krovel::local::rewrap_bytes_with_envelope_using_key_sources,
                                          krovel::ffi::ffi_envelope_rewrap_result);
}

char* krovel_sdk_set_tdf_attributes(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_attribute_export(client, request_json, krovel::local::set_tdf_attributes_using_key_source,
                                             &krovel::ffi::FfiTdfSetAttributesRequest::attributes);
}

char* krovel_sdk_edit_tdf_attributes(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_attribute_export(client, request_json,
                                             krovel::local::edit_tdf_attributes_using_key_source,
                                             &krovel::ffi::FfiTdfEditAttributesRequest::edit);
}

}  // extern "C"
