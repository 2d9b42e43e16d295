/*
 * Supplies the frame's untemplated steps: the null-handle error, the argument's null and UTF-8
 * checks, and storing a failure's text without throwing.
 */
#include "ffi/frame.hpp"

#include <cstring>

#include "text/utf8.hpp"

namespace krovel::ffi {

SdkError null_handle_error() {
    return SdkError::invalid_input("sdk-vell client handle cannot be null");
}

Result<std::string_view> argument_text(const char* json_arg) {
    if (json_arg == nullptr) return SdkError::invalid_input("JSON argument cannot be null");
    // The argument ends at its first NUL; a null pointer has already been refused, so strlen never
    // sees one.
    std::string_view text(json_arg, std::strlen(json_arg));
    if (auto bad = utf8::check(text)) {
        return SdkError::invalid_input("invalid UTF-8 argument: " + bad->description());
    }
    return text;
}

void record_failure(const SdkError& error) noexcept {
    try {
        set_last_error(error.fmt());
    } catch (...) {
        set_last_error_out_of_memory();  // the text could not be built
    }
}

}  // namespace krovel::ffi
