// The fast path of the UTF-8 check (text/utf8.cpp): a yes-or-no test of a
// whole byte string, thirty-two or sixteen bytes at a time, where the
// processor allows it (cpu/kernels.hpp).
// It never describes a fault; on any doubt the exact check decides.
// Internal to src/text.
#pragma once

#include <cstddef>

namespace krovel::utf8::detail {

enum class BlockCheck {
    Valid,        // every byte is part of a well-formed sequence
    Invalid,      // some sequence is ill-formed or cut short at the end
    Unavailable,  // no kernel for this processor (or the tests' cap): nothing was tested
};

// Tests the `n` bytes at `s`, which begin a sequence (the bytes before them,
// if any, are taken to end one).
BlockCheck check_blocks(const unsigned char* s, std::size_t n) noexcept;

}  // namespace krovel::utf8::detail
