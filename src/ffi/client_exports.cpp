// Client handle exports.
//
// Client creation currently stops after the argument checks: reading the
// options and building a client arrive with the service client. Until then no
// handle can exist, so releasing one has nothing to do.
#include "ffi/frame.hpp"
#include "krovel_sdk.h"

extern "C" {

krovel_sdk_client* krovel_sdk_client_new(const char* options_json) {
    try {
        auto text = krovel::ffi::argument_text(options_json);
        if (!text.ok()) {
            krovel::ffi::record_failure(text.error());
            return nullptr;
        }
        krovel::ffi::record_failure(krovel::SdkError::invalid_input("client creation is not available yet"));
        return nullptr;
    } catch (...) {
        krovel::ffi::clear_last_error();
        return nullptr;
    }
}

void krovel_sdk_client_free(krovel_sdk_client* client) {
    (void)client;
}

}  // extern "C"
