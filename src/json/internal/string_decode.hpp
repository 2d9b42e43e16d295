// Decoding a well-formed JSON string that holds escapes, in one pass, into
// a scratch buffer: the reader then knows the text's length before it
// allocates the string that keeps it. Engine-internal: only src/json
// includes it.
//
// This is the fast path only. Anything it does not expect (a control byte,
// an escape that is malformed or cut short, a lone surrogate, the end of the
// input) makes it decline without a word; the reader's exact string reader
// then reads the string again from its start and words the failure, so
// every message and position stays that reader's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/internal/scratch.hpp"

namespace krovel::json::detail {

inline constexpr std::size_t kDeclined = SIZE_MAX;

// Decodes the string whose content starts at p[start] and whose first
// escape's backslash is at p[first_escape] (no special byte before it) into
// `out`, from the start of `out`. Returns the index of the closing quote and
// sets `length` to the decoded length, or returns kDeclined.
std::size_t decode_escaped(const unsigned char* p, std::size_t start, std::size_t first_escape, std::size_t n,
                           Scratch& out, std::size_t& length);

}  // namespace krovel::json::detail
