#include "json/writer.hpp"

#include <charconv>
#include <cstring>

#include "json/internal/scan.hpp"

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

// Appends the escaped form of text[from, to), quotes not included.
inline void write_escaped(std::string& out, std::string_view text, size_t from, size_t to) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t run = from;
    for (size_t i = detail::next_special(p, from, to); i < to; i = detail::next_special(p, i, to)) {
        const unsigned char c = p[i];
        const char escape[6] = {'\\', kEscape.esc[c], '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(text.data() + run, i - run);
        out.append(escape, escape[1] == 'u' ? 6 : 2);
        run = ++i;
    }
    out.append(text.data() + run, to - run);
}

// The length of the escape of special byte `c`.
inline size_t escape_size(unsigned char c) noexcept { return kEscape.esc[c] == 'u' ? 6 : 2; }

}  // namespace

size_t string_size(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t size = n + 2;
    for (size_t i = detail::next_special(p, 0, n); i < n; i = detail::next_special(p, i + 1, n)) {
        size += escape_size(p[i]) - 1;
    }
    return size;
}

char* write_string_to(char* out, std::string_view text) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    *out++ = '"';
    size_t run = 0;
    for (size_t i = detail::next_special(p, 0, n); i < n; i = detail::next_special(p, i, n)) {
        const unsigned char c = p[i];
        const char escape[6] = {'\\', kEscape.esc[c], '0', '0', hex[c >> 4], hex[c & 0xF]};
        std::memcpy(out, text.data() + run, i - run);
        out += i - run;
        std::memcpy(out, escape, escape_size(c));
        out += escape_size(c);
        run = ++i;
    }
    if (n > run) std::memcpy(out, text.data() + run, n - run);
    out += n - run;
    *out++ = '"';
    return out;
}

void write_string(std::string& out, std::string_view text) {
    const size_t n = text.size();
    if (out.capacity() - out.size() < n + 2) out.reserve(out.size() + n + 2);
    out += '"';
    // A long text goes a block at a time, each block copied out right after
    // its scan, while it is still in cache: the text is read from memory
    // once rather than twice.
    constexpr size_t kBlock = 4096;
    if (n <= kBlock) {
        write_escaped(out, text, 0, n);
    } else {
        for (size_t from = 0; from < n; from += kBlock) {
            write_escaped(out, text, from, n - from > kBlock ? from + kBlock : n);
        }
    }
    out += '"';
}

void write_u64(std::string& out, uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace krovel::json
