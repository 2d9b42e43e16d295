#include "json/writer.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace krovel::json {

namespace {

// For each byte: 0 when written as it is, else the letter after the
// backslash ('u' for the \u00XX form).
struct EscapeTable {
    char esc[256];
    constexpr EscapeTable() : esc() {
        for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
        esc[0x08] = 'b';
        esc[0x09] = 't';
        esc[0x0A] = 'n';
        esc[0x0C] = 'f';
        esc[0x0D] = 'r';
        esc[static_cast<unsigned char>('"')] = '"';
        esc[static_cast<unsigned char>('\\')] = '\\';
    }
};
constexpr EscapeTable kEscape;

// Index of the first byte at or after `i` that needs an escape, or `n`.
// Eight bytes are tested at a time; in a word with a flagged byte, the
// lowest flagged byte is always one to escape (a false flag can only sit
// above a true one), so it is found without a byte loop.
inline size_t next_special(const unsigned char* p, size_t i, size_t n) {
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
    while (i < n && kEscape.esc[p[i]] == 0) ++i;
    return i;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t run = 0;
    for (size_t i = next_special(p, 0, n); i < n; i = next_special(p, i, n)) {
        const unsigned char c = p[i];
        const char escape[6] = {'\\', kEscape.esc[c], '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(text.data() + run, i - run);
        out.append(escape, escape[1] == 'u' ? 6 : 2);
        run = ++i;
    }
    out.append(text.data() + run, n - run);
    out += '"';
}

void write_u64(std::string& out, uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace krovel::json
