// Conversion of library text into the NUL-terminated texts handed to hosts.
//
// A returned text is allocated with malloc, so that krovel_sdk_string_free
// (which calls free) releases exactly what the exports hand out. NUL bytes
// inside the input become spaces, so the only NUL of a returned text is its
// terminator and the host sees the whole text.
#pragma once

#include <string>
#include <string_view>

namespace krovel::ffi {

// A new text of text.size() + 1 bytes: the input with every NUL byte written
// as a space, then the terminator. Null only when memory is exhausted.
char* into_c_string(std::string_view text) noexcept;

// As above, for an owned input (the JSON writer's output), which is released
// once copied.
char* into_c_string(std::string&& text) noexcept;

}  // namespace krovel::ffi
