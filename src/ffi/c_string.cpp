#include "ffi/c_string.hpp"

#include <cstdlib>
#include <cstring>

namespace krovel::ffi {

char* into_c_string(std::string_view text) noexcept {
    // One byte more than the text for the terminator.
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    // Replace embedded NULs; memchr keeps this a fast scan for the common case
    // of a text without any.
    char* end = out + text.size();
    for (char* p = out; (p = static_cast<char*>(std::memchr(p, '\0', end - p))) != nullptr; ++p) {
        *p = ' ';
    }
    return out;
}

char* into_c_string(std::string&& text) noexcept {
    std::string owned = std::move(text);
    return into_c_string(std::string_view(owned));
}

}  // namespace krovel::ffi
