#include "json/writer.hpp"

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

}  // namespace

void write_string(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
        // Skip plain bytes eight at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            constexpr uint64_t ones = 0x0101010101010101ULL;
            const uint64_t quote = w ^ (ones * '"');
            const uint64_t slash = w ^ (ones * '\\');
            const uint64_t t = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
            if ((t & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const char e = kEscape.esc[p[i]];
        if (e == 0) {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        out += '\\';
        out += e;
        if (e == 'u') {
            static const char hex[] = "0123456789abcdef";
            out += "00";
            out += hex[p[i] >> 4];
            out += hex[p[i] & 0xF];
        }
        ++i;
        run = i;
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
