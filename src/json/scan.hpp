// The scan shared by the reader and the writer: the next byte inside a JSON
// string's content that is not plain (a quotation mark, a backslash or a
// byte below 0x20).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krovel::json::detail {

// Index of the first quotation mark, backslash or control byte at or after
// `i`, or `n`. Eight bytes are tested at a time; in a word with a flagged
// byte the lowest flag is always a real one (a false flag can only sit above
// a true one), so the position comes straight from the flag.
inline size_t next_special(const unsigned char* p, size_t i, size_t n) noexcept {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t quote = w ^ (ones * '"');
        const uint64_t slash = w ^ (ones * '\\');
        const uint64_t t =
            (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & (ones * 0x80);
        if (t != 0) return i + static_cast<size_t>(std::countr_zero(t)) / 8;
        i += 8;
    }
    while (i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') ++i;
    return i;
}

}  // namespace krovel::json::detail
