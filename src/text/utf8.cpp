#include "text/utf8.hpp"

#include "text/internal/utf8_blocks.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace krovel::utf8 {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the first byte at or after `i` that is not ASCII, or `n`.
std::size_t next_non_ascii(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
    // Sixty-four bytes per step while the text is plain, then sixteen.
    while (i + 64 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
        i += 64;
    }
    while (i + 16 <= n) {
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
#endif
    while (i + 8 <= n) {
        const std::uint64_t high = load64(s + i) & kHighBits;
        if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
        i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

bool is_white_space(uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point of valid UTF-8 that starts at `i`; returns its length.
size_t code_point_at(std::string_view s, size_t i, uint32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

}  // namespace

std::string Utf8Error::description() const {
    if (error_len == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    }
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

std::optional<Utf8Error> check(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Plain ASCII up to the first other byte; from there, where the
    // processor allows, a test of the rest a vector block at a time, which
    // answers for valid text. Faults are found and described one sequence
    // at a time.
    std::size_t i = next_non_ascii(s, 0, n);
    if (i >= n) return std::nullopt;
    if (detail::check_blocks(s + i, n - i) == detail::BlockCheck::Valid) return std::nullopt;

    while (i < n) {
        // ASCII is skipped a block at a time, straight to the next byte that
        // is not ASCII: base64 fields can be megabytes, and text with an
        // accent here and there is mostly ASCII too.
        i = next_non_ascii(s, i, n);
        if (i >= n) break;

        // The sequence length and the allowed range of its second byte, which
        // excludes overlong forms, surrogates and code points above U+10FFFF.
        const unsigned char b = s[i];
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

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto fault = check(bytes);
        if (!fault) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // An incomplete sequence at the end is one ill-formed subsequence.
        const size_t skip = fault->error_len == 0 ? bytes.size() - fault->valid_up_to : fault->error_len;
        bytes.remove_prefix(fault->valid_up_to + skip);
    }
    return out;
}

std::string lossy(std::string&& bytes) {
    if (is_valid(bytes)) return std::move(bytes);
    return lossy(std::string_view(bytes));
}

void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim_white_space(std::string_view text) noexcept {
    size_t start = 0;
    while (start < text.size()) {
        uint32_t cp = 0;
        const size_t len = code_point_at(text, start, cp);
        if (!is_white_space(cp)) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        size_t first = end - 1;
        while (first > start && is_continuation(static_cast<unsigned char>(text[first]))) --first;
        uint32_t cp = 0;
        code_point_at(text, first, cp);
        if (!is_white_space(cp)) break;
        end = first;
    }
    return text.substr(start, end - start);
}

}  // namespace krovel::utf8
