/*
 * Turns response bytes into UTF-8 text. `valid_length` checks one sequence at a time against the
 * well-formed byte ranges. `utf8_lossy` copies each valid sequence and, for each maximal
 * ill-formed prefix, writes one U+FFFD and skips that prefix's bytes. The overload for an owned
 * body asks the JSON reader's validator first and returns valid input as it is.
 */
#include "client/response_text.hpp"

#include "json/reader.hpp"

namespace krovel::client {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) noexcept { return c >= lo && c <= hi; }

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes of the maximal ill-formed prefix.
size_t valid_length(std::string_view s, size_t i, size_t& bad) noexcept {
    const size_t n = s.size();
    // Reading past the end gives -1, so a sequence cut short by the end of the input fails.
    auto at = [&](size_t k) -> int { return i + k < n ? static_cast<unsigned char>(s[i + k]) : -1; };
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t width = 0;
    // The second byte's range is narrowed below so that overlong forms, surrogates (ED A0 and
    // above) and anything above U+10FFFF (F4 90 and above) are rejected.
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
        width = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
        width = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        width = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    int b1 = at(1);
    if (b1 < 0 || !in(static_cast<unsigned char>(b1), lo, hi)) return 0;
    for (size_t k = 2; k < width; ++k) {
        int b = at(k);
        if (b < 0 || !in(static_cast<unsigned char>(b), 0x80, 0xBF)) {
            // For E2 82 41, `bad` is 2: E2 82 becomes one U+FFFD and 41 is read next.
            bad = k;
            return 0;
        }
    }
    return width;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t len = valid_length(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

std::string utf8_lossy(std::string&& bytes) {
    if (json::is_valid_utf8(bytes)) return std::move(bytes);
    return utf8_lossy(std::string_view(bytes));
}

}  // namespace krovel::client
