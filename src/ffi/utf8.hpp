// UTF-8 check of the JSON arguments that hosts pass in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace krovel::ffi {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
    // Number of valid bytes before the first bad sequence.
    std::size_t valid_up_to = 0;
    // Length (1 to 3) of the maximal invalid prefix of that sequence, or 0
    // when the input ends inside a sequence that is otherwise well begun.
    std::size_t error_len = 0;

    // "invalid utf-8 sequence of {len} bytes from index {i}", or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string description() const;
};

// The first UTF-8 fault of `bytes`, or nothing when all of it is UTF-8.
// Overlong forms, surrogates and code points above U+10FFFF are faults.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace krovel::ffi
