#include "json/writer.hpp"

#include <charconv>
#include <cstring>

#include "json/scan.hpp"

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
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t run = 0;
    for (size_t i = detail::next_special(p, 0, n); i < n; i = detail::next_special(p, i, n)) {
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
