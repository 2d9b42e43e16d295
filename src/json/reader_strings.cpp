// Strings: content up to the closing quote, escapes resolved, UTF-8 checked
// when the input is bytes. A string with escapes is decoded by the fast path
// (internal/string_decode.hpp); when that declines, the exact reader below
// reads it again and words the failure.
#include "json/internal/reader.hpp"

#include "text/utf8.hpp"
#include "json/internal/scan.hpp"
#include "json/internal/reader_texts.hpp"
#include "json/internal/string_decode.hpp"

namespace krovel::json {

using namespace detail;

// The first text that needs more than the inline test has the whole input
// checked instead, once: when all of it is UTF-8, so is every text read from
// it (quotes and escapes are ASCII, which never stands inside a sequence, and
// an escape decodes to whole characters), and no text is checked again.
// Otherwise each text is checked on its own, as it comes, and the first bad
// one is reported where it stands.
bool Reader::check_utf8_slow(std::string_view text) {
    if (!input_checked_) {
        input_checked_ = true;
        if (utf8::is_valid(std::string_view(reinterpret_cast<const char*>(p_), n_))) {
            check_utf8_ = false;
            return true;
        }
    }
    if (utf8::is_valid(text)) return true;
    return fail_here("invalid unicode code point");
}

bool Reader::decode_hex4(uint16_t& value) {
    if (n_ - i_ < 4) {
        i_ = n_;
        return fail_here(kEofString);
    }
    const int a = hex_value(p_[i_]), b = hex_value(p_[i_ + 1]), c = hex_value(p_[i_ + 2]),
              d = hex_value(p_[i_ + 3]);
    i_ += 4;
    if (a < 0 || b < 0 || c < 0 || d < 0) return fail_here(kInvalidEscape);
    value = static_cast<uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
    uint16_t n = 0;
    if (!decode_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        utf8::append_code_point(out, n);
        return true;
    }
    // A leading surrogate must be followed directly by a trailing one.
    if (i_ >= n_) return fail_here(kEofString);
    if (p_[i_] != '\\') {
        ++i_;
        return fail_here("unexpected end of hex escape");
    }
    ++i_;
    if (i_ >= n_) return fail_here(kEofString);
    if (p_[i_] != 'u') {
        ++i_;
        return fail_here("unexpected end of hex escape");
    }
    ++i_;
    uint16_t n2 = 0;
    if (!decode_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    const uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    utf8::append_code_point(out, cp);
    return true;
}

bool Reader::parse_escape(std::string& out) {
    if (i_ >= n_) return fail_here(kEofString);
    const unsigned char c = p_[i_++];
    switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': return parse_unicode_escape(out);
        default: return fail_here(kInvalidEscape);
    }
}

// Reads string content up to and including the closing quote, the scan
// having already found the first special byte at `special`. When the string
// holds no escape, `borrowed` is set and [start, start+len) is the content
// inside the input; otherwise the resolved text is in `out`.
bool Reader::read_str_impl(std::string& out, bool& borrowed, const unsigned char*& start, size_t& len,
                           size_t special) {
    size_t run = i_;
    bool copied = false;
    i_ = special;
    for (;;) {
        if (i_ >= n_) return fail_here(kEofString);
        const unsigned char c = p_[i_];
        if (c == '"') {
            if (!copied) {
                borrowed = true;
                start = p_ + run;
                len = i_ - run;
            } else {
                borrowed = false;
                out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
            }
            ++i_;
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                out.clear();
                copied = true;
            }
            out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
            ++i_;
            if (!parse_escape(out)) return false;
            run = i_;
            i_ = detail::next_special(p_, i_, n_);
            continue;
        }
        ++i_;
        return fail_here(kControl);
    }
}

bool Reader::read_string_escaped(std::string& out, size_t special) {
    if (special < n_ && p_[special] == '\\') {
        size_t length = 0;
        const size_t end = decode_escaped(p_, i_, special, n_, text_scratch_, length);
        if (end != kDeclined) {
            assign_exact(out, text_scratch_.data(), length);
            i_ = end + 1;
            return !check_utf8_ || check_utf8(out);
        }
    }
    return read_string_slow(out, special);
}

bool Reader::read_key_escaped(std::string_view& key, size_t special) {
    if (special < n_ && p_[special] == '\\') {
        size_t length = 0;
        const size_t end = decode_escaped(p_, i_, special, n_, key_scratch_, length);
        if (end != kDeclined) {
            key = std::string_view(key_scratch_.data(), length);
            i_ = end + 1;
            return !check_utf8_ || check_utf8(key);
        }
    }
    return read_key_slow(key, special);
}

bool Reader::read_string_slow(std::string& out, size_t special) {
    bool borrowed = false;
    const unsigned char* start = nullptr;
    size_t len = 0;
    if (!read_str_impl(out, borrowed, start, len, special)) return false;
    if (borrowed) out.assign(reinterpret_cast<const char*>(start), len);
    return !check_utf8_ || check_utf8(out);
}

bool Reader::read_key_slow(std::string_view& key, size_t special) {
    bool borrowed = false;
    const unsigned char* start = nullptr;
    size_t len = 0;
    if (!read_str_impl(scratch_, borrowed, start, len, special)) return false;
    key = borrowed ? std::string_view(reinterpret_cast<const char*>(start), len) : std::string_view(scratch_);
    return !check_utf8_ || check_utf8(key);
}

}  // namespace krovel::json
