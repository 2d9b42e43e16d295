// The protect and access exports: krovel_sdk_protect_bytes_with_tdf,
// krovel_sdk_protect_bytes_with_envelope, krovel_sdk_access_bytes_with_tdf
// and krovel_sdk_access_bytes_with_envelope.
//
// Each reads its argument with every string withheld from the reader's
// messages (it carries keys), decodes the key source (or the plain key)
// first and its one base64 field second, both after the whole argument has
// been read and before any service request, calls one engine operation, and
// writes the result once into the returned text. The operations' failures
// pass through unchanged.
//
// Memory: the base64 field is read in place from the host's argument and
// decoded once; the decoded bytes are released as soon as the operation is
// done with them, before the result is written; the result's large members
// are written straight into the returned text, each source released right
// after (ffi/large_result.hpp). The operation's result and the result record
// stay out of the export's frame (ffi/operation_result.hpp).
//
// Secrets: the key text sits in wiping strings, the key in a self-wiping key
// owned by the call's key source, and the plaintext (decoded, or opened) in
// wiping buffers, so each is zeroed when the call lets go of it, on every
// path.
#include <span>
#include <string_view>
#include <utility>

#include "crypto/base64.hpp"
#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "ffi/key_source.hpp"
#include "ffi/large_result.hpp"
#include "ffi/local_arguments.hpp"
#include "ffi/operation_result.hpp"
#include "ffi/protection_results.hpp"
#include "krovel_sdk.h"
#include "local/access.hpp"
#include "local/protect.hpp"
#include "local/symmetric_key_source.hpp"

namespace krovel::ffi {

namespace {

constexpr std::string_view kKeyArgument = "key_b64";
constexpr std::string_view kPlaintextField = "plaintext_b64";
constexpr std::string_view kArtifactBytesField = "artifact_bytes_b64";

template <class Arg>
Result<local::LocalSymmetricKeySource> key_source_of(Arg& argument) {
    std::optional<std::string_view> key_b64;
    if (argument.key_b64) key_b64 = std::string_view(*argument.key_b64);
    return decode_symmetric_key_source(std::move(argument.key_source), key_b64, kKeyArgument);
}

// Frame step 5 of a protect export around
//   operation(client, source, plaintext, request) -> Result<local result>
//   convert(local result) -> result record, written as the returned text
template <class Operation, class Convert>
char* run_protect_export(const krovel_sdk_client* handle, const char* request_json, Operation operation,
                         Convert convert) noexcept {
    return run_export<FfiEnvelopeProtectRequest, SecretArgument>(
        handle, request_json, [&](const Client& client, FfiEnvelopeProtectRequest& argument) -> Result<CText> {
            const local::LocalSymmetricKeySource source = KROVEL_TRY(key_source_of(argument));
            using Protected = decltype(operation(client, source, {}, std::move(argument.request)));
            // The plaintext is wiped and released as soon as it is sealed.
            return run_and_write_large(
                [&]() -> Protected {
                    const crypto::SecureBuffer plaintext =
                        KROVEL_TRY(decode_base64_secret_arg(kPlaintextField, argument.plaintext_b64.view()));
                    return operation(client, source, plaintext, std::move(argument.request));
                },
                convert);
        });
}

// Frame step 5 of an access export around
//   operation(client, source, artifact_bytes) -> Result<local result>
//   convert(local result) -> result record, written as the returned text
template <class Operation, class Convert>
char* run_access_export(const krovel_sdk_client* handle, const char* request_json, Operation operation,
                        Convert convert) noexcept {
    return run_export<FfiEnvelopeAccessRequest, SecretArgument>(
        handle, request_json, [&](const Client& client, FfiEnvelopeAccessRequest& argument) -> Result<CText> {
            const local::LocalSymmetricKeySource source = KROVEL_TRY(key_source_of(argument));
            using Opened = decltype(operation(client, source, {}));
            // The artifact bytes are released once the operation has read them.
            return run_and_write_large(
                [&]() -> Opened {
                    const crypto::ByteBuffer artifact_bytes =
                        KROVEL_TRY(decode_base64_arg(kArtifactBytesField, argument.artifact_bytes_b64.view()));
                    return operation(client, source, artifact_bytes);
                },
                convert);
        });
}

}  // namespace

}  // namespace krovel::ffi

extern "C" {

char* krovel_sdk_protect_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_protect_export(client, request_json,
                                           krovel::local::protect_bytes_with_tdf_using_key_source,
                                           krovel::ffi::ffi_tdf_protection_result);
}

char* krovel_sdk_protect_bytes_with_envelope(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_protect_export(client, request_json,
                                           krovel::local::protect_bytes_with_envelope_using_key_source,
                                           krovel::ffi::ffi_envelope_protection_result);
}

char* krovel_sdk_access_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_access_export(client, request_json,
                                          krovel::local::access_bytes_with_tdf_using_key_source,
                                          krovel::ffi::ffi_tdf_access_result);
}

char* krovel_sdk_access_bytes_with_envelope(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_access_export(client, request_json,
                                          krovel::local::access_bytes_with_envelope_using_key_source,
                                          krovel::ffi::ffi_envelope_access_result);
}

}  // extern "C"
