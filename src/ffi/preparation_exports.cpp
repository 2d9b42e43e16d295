// The preparation exports: krovel_sdk_prepare_local_protection returns the
// whole prepared protection, krovel_sdk_generate_cid_binding its artifact
// binding alone. Both read an FfiPrepareLocalProtectionRequest, decode its
// content from base64 (a bad text is "invalid base64 for content_b64: ..."
// and no service request is made) and run the engine's preparation, whose
// failures pass through unchanged. The argument carries the content, so it is
// read with every string withheld from the reader's messages, as arguments
// carrying keys are: content given in the wrong place never reaches an error
// text. The decoded content lives in a wiping buffer, released when the call
// ends.
#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "ffi/key_source.hpp"
#include "ffi/local_arguments.hpp"
#include "ffi/operation_result.hpp"
#include "krovel_sdk.h"
#include "local/preparation.hpp"

namespace krovel::ffi {

namespace {

constexpr std::string_view kContentField = "content_b64";

// Frame steps 1-7 around one preparation operation
//   op(const Client&, std::span<const uint8_t> content, LocalProtectionRequest)
template <class Op>
char* run_preparation_export(const krovel_sdk_client* handle, const char* request_json, Op op) noexcept {
    return run_export<FfiPrepareLocalProtectionRequest, SecretArgument>(
        handle, request_json,
        [&op](const Client& client, FfiPrepareLocalProtectionRequest& argument) -> Result<CText> {
            using Out = decltype(op(client, std::span<const uint8_t>(), std::move(argument.request)));
            // The preparation (some 3 KiB) stays out of the export's frame
            // (ffi/operation_result.hpp); the content is released as soon as
            // the operation returns.
            const auto prepared = operation_result([&]() -> Out {
                const crypto::SecureBuffer content =
                    KROVEL_TRY(decode_base64_secret_arg(kContentField, argument.content_b64));
                return op(client, std::span<const uint8_t>(content), std::move(argument.request));
            });
            if (!prepared->ok()) return std::move(*prepared).error();
            return serialize_json<SecretArgument>(prepared->value());
        });
}

}  // namespace

}  // namespace krovel::ffi

extern "C" {

char* krovel_sdk_prepare_local_protection(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_preparation_export(client, request_json, krovel::local::prepare_local_protection);
}

char* krovel_sdk_generate_cid_binding(const krovel_sdk_client* client, const char* request_json) {
    return krovel::ffi::run_preparation_export(client, request_json, krovel::local::generate_cid_binding);
}

}  // extern "C"
