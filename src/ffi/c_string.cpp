#include "ffi/c_string.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ffi/last_error.hpp"

namespace krovel::ffi {

namespace {

// In front of every returned text. Its size keeps the text at the block's
// own alignment.
struct alignas(16) TextHeader {
    size_t length;  // the text's bytes, terminator not counted
};
static_assert(sizeof(TextHeader) == 16);

TextHeader* header_of(char* text) noexcept { return reinterpret_cast<TextHeader*>(text) - 1; }

}  // namespace

char* allocate_text(size_t length) noexcept {
    if (length > SIZE_MAX - sizeof(TextHeader) - 1) return nullptr;
    void* block = std::malloc(sizeof(TextHeader) + length + 1);
    if (block == nullptr) return nullptr;
    auto* header = new (block) TextHeader{length};
    char* text = reinterpret_cast<char*>(header + 1);
    text[length] = '\0';
    return text;
}

void release_text(char* text) noexcept { detail::release_text_with(text, std::free); }

char* into_c_string(std::string_view text) noexcept {
    char* out = allocate_text(text.size());
    if (out == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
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

namespace detail {

void release_text_with(char* text, void (*deallocate)(void*)) noexcept {
    // The fixed out-of-memory text is returned in place of a copy when none
    // can be made; it is not the caller's to release.
    if (text == nullptr || text == kOutOfMemoryText) return;
    TextHeader* header = header_of(text);
    explicit_bzero(text, header->length + 1);
    deallocate(header);
}

void* text_block(char* text) noexcept { return header_of(text); }

}  // namespace detail

}  // namespace krovel::ffi
