#include "ffi/c_string.hpp"

#include <pthread.h>
#include <unistd.h>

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
    uint64_t tag;   // live_tag(text) while the text is live; cleared on release
};
static_assert(sizeof(TextHeader) == 16);

TextHeader* header_of(char* text) noexcept { return reinterpret_cast<TextHeader*>(text) - 1; }

// The mark of a live text: a constant mixed with the text's own address, so
// that neither a copied header nor what the allocator writes into a freed
// block (a list pointer, glibc's per-process tcache key) passes for it.
uint64_t live_tag(const char* text) noexcept {
    return UINT64_C(0x6b726f76656c5458) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
}

// A text released twice, or a pointer this library never returned: its
// header cannot be trusted for a length, so nothing is wiped or freed. As
// the allocator does for a double free, one line goes to standard error
// (written directly: nothing may allocate here) and the process aborts.
[[noreturn]] void refuse_release() noexcept {
    // write is a cancellation point: a pending cancel must not swallow the line.
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    static constexpr char kLine[] =
        "krovel_sdk_string_free(): a text released twice, or not returned by this library\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::abort();
}

}  // namespace

char* allocate_text(size_t length) noexcept {
    if (length > SIZE_MAX - sizeof(TextHeader) - 1) return nullptr;
    void* block = std::malloc(sizeof(TextHeader) + length + 1);
    if (block == nullptr) return nullptr;
    auto* header = new (block) TextHeader{length, 0};
    char* text = reinterpret_cast<char*>(header + 1);
    header->tag = live_tag(text);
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
    if (header->tag != live_tag(text)) refuse_release();
    explicit_bzero(text, header->length + 1);
    explicit_bzero(header, sizeof *header);  // the tag with it: a second release is refused
    deallocate(header);
}

void* text_block(char* text) noexcept { return header_of(text); }

}  // namespace detail

}  // namespace krovel::ffi
