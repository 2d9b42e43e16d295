#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "error/quote.hpp"
#include "error/utf8.hpp"
#include "json/scan.hpp"

namespace krovel::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Reader::~Reader() {
    scratch_.resize(scratch_.capacity());
    explicit_bzero(scratch_.data(), scratch_.size());
}

bool Reader::fail_peek(std::string message) {
    return fail_at(std::move(message), i_ + 1 < n_ ? i_ + 1 : n_);
}

bool Reader::fail_here(std::string message) { return fail_at(std::move(message), i_ < n_ ? i_ : n_); }

bool Reader::fail_at(std::string message, size_t pos) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        error_pos_ = pos;
    }
    return false;
}

Error Reader::error() const {
    size_t start_of_line = 0;
    size_t line = 1;
    for (size_t k = 0; k < error_pos_; ++k) {
        if (p_[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    Error e;
    e.message = message_;
    e.message += " at line ";
    e.message += std::to_string(line);
    e.message += " column ";
    e.message += std::to_string(error_pos_ - start_of_line);
    return e;
}

int Reader::skip_ws() noexcept {
    while (i_ < n_) {
        const unsigned char c = p_[i_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i_;
            continue;
        }
        return c;
    }
    return -1;
}

bool Reader::depth_exceeded() { return fail_peek("recursion limit exceeded"); }

bool Reader::check_utf8(std::string_view text) {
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

bool Reader::parse_ident_slow(std::string_view rest) {
    for (const char expected : rest) {
        if (i_ >= n_) return fail_here(kEofValue);
        if (p_[i_++] != static_cast<unsigned char>(expected)) return fail_here("expected ident");
    }
    return true;
}

bool Reader::parse_number(bool positive, Number& out) {
    const size_t start = i_;
    if (i_ >= n_) return fail_here(kEofValue);
    unsigned char c = p_[i_++];
    uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
        if (i_ < n_ && is_digit(p_[i_])) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        sig = c - '0';
        while (i_ < n_ && is_digit(p_[i_])) {
            const uint64_t d = p_[i_] - '0';
            if (!overflow) {
                if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                    overflow = true;
                } else {
                    sig = sig * 10 + d;
                }
            }
            ++i_;
        }
    } else {
        return fail_here(kInvalidNumber);
    }
    bool is_float = overflow;
    if (i_ < n_ && p_[i_] == '.') {
        ++i_;
        const size_t digits = i_;
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        if (i_ == digits) return fail_peek(i_ < n_ ? kInvalidNumber : kEofValue);
        is_float = true;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
        if (i_ >= n_) return fail_here(kEofValue);
        c = p_[i_++];
        if (!is_digit(c)) return fail_here(kInvalidNumber);
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        is_float = true;
    }
    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::U64;
            out.u = sig;
        } else if (sig == 0 || sig > (uint64_t{1} << 63)) {
            // -0 and integers below the signed range read as floats.
            out.kind = Number::Kind::F64;
            out.f = -static_cast<double>(sig);
        } else {
            out.kind = Number::Kind::I64;
            out.i = static_cast<int64_t>(0 - sig);
        }
        return true;
    }
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + i_);
    double value = 0.0;
    const auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range either way: overflow is an error, underflow reads as
        // zero. The decimal magnitude of the first significant digit decides.
        long long exp10 = 0;
        const char* p = first;
        long long mag = 0;
        bool found = false;
        long long int_digits = 0;
        while (p < last && is_digit(static_cast<unsigned char>(*p))) {
            if (!found && *p != '0') {
                found = true;
                mag = -int_digits;
            }
            ++int_digits;
            ++p;
        }
        if (found) mag += int_digits - 1;
        if (p < last && *p == '.') {
            ++p;
            long long k = 0;
            while (p < last && is_digit(static_cast<unsigned char>(*p))) {
                if (!found && *p != '0') {
                    found = true;
                    mag = -(k + 1);
                }
                ++k;
                ++p;
            }
        }
        if (p < last && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg = false;
            if (*p == '+' || *p == '-') neg = (*p++ == '-');
            while (p < last) {
                if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (*p - '0');
                ++p;
            }
            if (neg) exp10 = -exp10;
        }
        if (found && mag + exp10 >= 0) return fail_here("number out of range");
        value = 0.0;
    } else if (res.ec != std::errc()) {
        return fail_here(kInvalidNumber);
    }
    out.kind = Number::Kind::F64;
    out.f = positive ? value : -value;
    return true;
}

bool Reader::skip_string() {
    for (;;) {
        i_ = detail::next_special(p_, i_, n_);
        if (i_ >= n_) return fail_here(kEofString);
        const unsigned char c = p_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= n_) return fail_here(kEofString);
            const unsigned char e = p_[i_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    break;
                case 'u': {
                    uint16_t ignored = 0;
                    if (!decode_hex4(ignored)) return false;
                    break;
                }
                default:
                    return fail_here(kInvalidEscape);
            }
            continue;
        }
        // A control byte inside a skipped string is reported before it.
        return fail_here(kControl);
    }
}

bool Reader::skip_number() {
    if (i_ >= n_) return fail_here(kInvalidNumber);
    const unsigned char c = p_[i_++];
    if (c == '0') {
        if (i_ < n_ && is_digit(p_[i_])) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
    } else {
        return fail_here(kInvalidNumber);
    }
    if (i_ < n_ && p_[i_] == '.') {
        ++i_;
        const size_t digits = i_;
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        if (i_ == digits) return fail_peek(kInvalidNumber);
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
        if (i_ >= n_) return fail_here(kInvalidNumber);
        if (!is_digit(p_[i_++])) return fail_here(kInvalidNumber);
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    return true;
}

// Skips a value with an explicit stack of open containers, so that depth
// costs heap bytes rather than stack frames.
bool Reader::skip_value() {
    std::vector<unsigned char> stack;
    for (;;) {
        // A value is expected here.
        int c = peek_ws();
        bool opened = false;
        switch (c) {
            case -1: return fail_peek(kEofValue);
            case 'n': ++i_; if (!parse_ident("ull")) return false; break;
            case 't': ++i_; if (!parse_ident("rue")) return false; break;
            case 'f': ++i_; if (!parse_ident("alse")) return false; break;
            case '-': ++i_; if (!skip_number()) return false; break;
            case '"': ++i_; if (!skip_string()) return false; break;
            case '[':
            case '{':
                ++i_;
                stack.push_back(static_cast<unsigned char>(c));
                opened = true;
                break;
            default:
                if (c >= '0' && c <= '9') {
                    if (!skip_number()) return false;
                    break;
                }
                return fail_peek("expected value");
        }
        if (stack.empty()) return true;

        // After a value (or an opening bracket): close containers, or find
        // the comma before the next element or member.
        bool accept_comma = !opened;
        for (;;) {
            const unsigned char frame = stack.back();
            c = peek_ws();
            if (c == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++i_;
                stack.pop_back();
                if (stack.empty()) return true;
                accept_comma = true;
                continue;
            }
            if (c < 0) return fail_peek(frame == '[' ? kEofList : kEofObject);
            if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;  // first element or member of a new container
        }
        if (stack.back() == '{') {
            c = peek_ws();
            if (c < 0) return fail_peek(kEofObject);
            if (c != '"') return fail_peek("key must be a string");
            ++i_;
            if (!skip_string()) return false;
            c = peek_ws();
            if (c < 0) return fail_peek(kEofObject);
            if (c != ':') return fail_peek("expected `:`");
            ++i_;
        }
    }
}

std::string Reader::describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: return "floating point `" + format_float(n.f) + "`";
    }
    return {};
}

bool Reader::invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
        case 'n': ++i_; if (!parse_ident("ull")) return false; found = "null"; break;
        case 't': ++i_; if (!parse_ident("rue")) return false; found = "boolean `true`"; break;
        case 'f': ++i_; if (!parse_ident("alse")) return false; found = "boolean `false`"; break;
        case '"': {
            ++i_;
            std::string text;
            if (!read_string_after_quote(text)) return false;
            if (redact_strings_) {
                found = "string (value not shown)";
            } else {
                found = "string ";
                append_quoted(found, text);
            }
            explicit_bzero(text.data(), text.size());
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            Number n;
            if (c == '-') {
                ++i_;
                if (!parse_number(false, n)) return false;
            } else if (c >= '0' && c <= '9') {
                if (!parse_number(true, n)) return false;
            } else {
                return fail_peek("expected value");
            }
            found = describe(n);
        }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return fail_here(std::move(message));
}

bool Reader::duplicate_field(std::string_view key) {
    peek_ws();
    std::string message = "duplicate field `";
    message += key;
    message += '`';
    return fail_here(std::move(message));
}

bool Reader::missing_field(std::string_view key) {
    std::string message = "missing field `";
    message += key;
    message += '`';
    return fail_here(std::move(message));
}

bool Reader::invalid_value(const Number& found, std::string_view expected) {
    std::string message = "invalid value: ";
    message += describe(found);
    message += ", expected ";
    message += expected;
    return fail_here(std::move(message));
}

int Reader::element_after_comma_failed(int c) {
    fail_peek(c == ']' ? "trailing comma" : kEofValue);
    return -1;
}

int Reader::element_failed(int c) {
    fail_peek(c < 0 ? kEofList : "expected `,` or `]`");
    return -1;
}

int Reader::member_after_comma_failed(int c) {
    if (c == '}') {
        fail_peek("trailing comma");
    } else if (c < 0) {
        fail_peek(kEofValue);
    } else {
        fail_peek("key must be a string");
    }
    return -1;
}

int Reader::member_failed(int c, bool first) {
    if (c < 0) {
        fail_peek(kEofObject);
    } else if (first) {
        fail_peek("key must be a string");
    } else {
        fail_peek("expected `,` or `}`");
    }
    return -1;
}

bool Reader::colon_failed(int c) { return fail_peek(c < 0 ? kEofObject : "expected `:`"); }

std::string format_float(double value) {
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    const bool negative = value < 0;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    // sci is "d[.ddd]e±XX": split into digits and exponent.
    const size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e)) {
        if (ch != '.') digits += ch;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    const int k = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            if (k <= exponent + 1) {
                out += digits;
                out.append(static_cast<size_t>(exponent + 1 - k), '0');
                out += ".0";
            } else {
                out += digits.substr(0, static_cast<size_t>(exponent + 1));
                out += '.';
                out += digits.substr(static_cast<size_t>(exponent + 1));
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (k > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
}

}  // namespace krovel::json
