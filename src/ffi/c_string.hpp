// The texts handed to hosts: their one allocation function, their release,
// and the conversion of library text into them.
//
// Every returned text comes from `allocate_text` and goes back through
// `release_text` (krovel_sdk_string_free for the host, CText on the
// library's own paths). A text lives in a block that starts with a 16-byte
// header recording its length and a tag that marks it live; the host gets
// the pointer just past the header, which keeps malloc's 16-byte alignment.
// Release checks the tag, overwrites the text and its terminator (length +
// 1 bytes, read from the header rather than found by a scan, so a text the
// host shortened is wiped whole) in a way the compiler cannot drop, clears
// the header, then frees the block: the plaintext of an access or the
// artifact of a protect is not left behind in freed memory. Passing a
// returned text to free() is therefore wrong.
//
// A pointer whose tag does not match (a text released a second time, or a
// pointer this library did not return) is never trusted for a length: the
// release writes one line to standard error and aborts the process, as the
// allocator does for a double free, rather than wipe an unknown extent of
// the heap.
//
// NUL bytes inside converted text become spaces, so the only NUL of a
// returned text is its terminator and the host sees the whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace krovel::ffi {

// A new returned text of `length` bytes, uninitialised, followed by its
// terminator (already written). Null only when memory is exhausted.
char* allocate_text(size_t length) noexcept;

// Wipes and frees a text made by allocate_text; null and the fixed
// out-of-memory text (ffi/last_error.hpp) are ignored. Aborts, wiping and
// freeing nothing, on a text that is not live (see above).
void release_text(char* text) noexcept;

// A new text of text.size() + 1 bytes: the input with every NUL byte written
// as a space, then the terminator. Null only when memory is exhausted.
char* into_c_string(std::string_view text) noexcept;

// As above, for an owned input (the JSON writer's output), which is released
// once copied.
char* into_c_string(std::string&& text) noexcept;

namespace detail {

// release_text with its last step, handing the block back to the allocator,
// passed in: tests watch the block arrive wiped.
void release_text_with(char* text, void (*deallocate)(void*)) noexcept;

// The block a text lives in, as the allocator gave it (for measuring the
// release against a plain free of the same block).
void* text_block(char* text) noexcept;

}  // namespace detail

}  // namespace krovel::ffi
