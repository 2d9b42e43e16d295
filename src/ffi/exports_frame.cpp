// The exports that belong to the frame itself: version, last error and the
// release of returned texts.
#include "ffi/c_string.hpp"
#include "ffi/last_error.hpp"
#include "krovel_sdk.h"

extern "C" {

char* krovel_sdk_version(void) {
    return krovel::ffi::into_c_string(std::string_view("0.1.0"));
}

char* krovel_sdk_last_error_message(void) {
    // Copies the text (NULs shown as spaces); the slot keeps it. Never null:
    // when not even the copy can be allocated, the fixed out-of-memory text
    // itself, which krovel_sdk_string_free recognises and leaves alone.
    if (char* copy = krovel::ffi::into_c_string(krovel::ffi::last_error())) return copy;
    return const_cast<char*>(krovel::ffi::kOutOfMemoryText);
}

void krovel_sdk_string_free(char* text) {
    // Every returned text comes from allocate_text: its bytes are wiped before
    // its block is freed.
    krovel::ffi::release_text(text);
}

}  // extern "C"
