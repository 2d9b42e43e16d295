#include "ffi/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace krovel::ffi {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Error::description() const {
    if (error_len == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    }
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;

    while (i < n) {
        // Long ASCII runs (base64 fields can be megabytes) are skipped 32 bytes
        // at a time.
        while (i + 32 <= n &&
               ((load64(s + i) | load64(s + i + 8) | load64(s + i + 16) | load64(s + i + 24)) & kHighBits) == 0) {
            i += 32;
        }
        while (i + 8 <= n && (load64(s + i) & kHighBits) == 0) i += 8;
        if (i >= n) break;

        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }

        // The sequence length and the allowed range of its second byte, which
        // excludes overlong forms, surrogates and code points above U+10FFFF.
        std::size_t width;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return Utf8Error{i, 1};
        }

        // Bytes are examined in order: a bad byte that is present decides the
        // error length before the end of the input is considered.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Error{i, 0};
            const unsigned char c = s[i + k];
            const bool good = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
            if (!good) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace krovel::ffi
