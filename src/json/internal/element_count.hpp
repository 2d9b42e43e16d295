// Counting the elements of an array before reading them, so that a list is
// allocated once at its final size. Engine-internal: only src/json includes
// it.
#pragma once

#include <cstddef>

namespace krovel::json::detail {

// The number of elements of the array whose opening bracket ends just before
// p[i]: the commas that stand outside strings and outside nested arrays and
// objects, up to the closing bracket, plus one (zero for an empty array). It
// looks at nothing else, so for malformed input the figure is only a guess,
// at most the bytes left; it serves to reserve room, never to judge the
// input.
std::size_t count_elements(const unsigned char* p, std::size_t i, std::size_t n) noexcept;

}  // namespace krovel::json::detail
