// The JSON reader: a cursor over one complete input with the primitives that
// the record codecs are built from.
//
// Engine-internal: only src/json includes this header. Every other folder
// declares its records as tables (json/record.hpp, json/tagged.hpp) and
// reads and writes through json/json.hpp.
//
// Ownership: the reader borrows the input for its lifetime and copies only
// the values a codec asks for. It keeps no state beyond one read.
//
// Failure: every primitive returns false after recording exactly one error
// (the first one met); the caller stops and returns false too. `error()`
// then gives the message with its " at line L column C" suffix. Line and
// column are computed only then, from the recorded byte count.
//
// Positions follow two rules. Syntax errors count the bytes up to and
// including the offending byte (`fail_peek`); errors found while mapping a
// value onto a field count the bytes consumed so far (`fail_here`).
//
// Input as text is known to be UTF-8; input as bytes has every string that
// is read (keys and text values, not skipped values) checked for UTF-8: the
// whole input at once when the first string that needs it comes, and string
// by string only when the input as a whole is not UTF-8.
//
// Allocation: a text value is allocated once, at its final length (a string
// with escapes is decoded into the reader's scratch first), and a list
// reserves room for all its elements, counted before they are read. The
// scratch buffers are the reader's, kept for one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/internal/element_count.hpp"
#include "json/internal/scan.hpp"
#include "json/internal/scratch.hpp"

namespace krovel::json {

struct Error {
    std::string message;  // ends with " at line L column C"
};

// A JSON number as read: an unsigned or negative integer, or a double.
struct Number {
    enum class Kind { U64, I64, F64 };
    Kind kind = Kind::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
};

// What follows in a list or an object, as the reader's `next_*` steps see it.
enum class Next {
    Item,    // an element or member follows; the cursor stands at it
    End,     // the closing bracket or brace follows (not consumed)
    Failed,  // the input is malformed there; the error is recorded
};

class Reader {
public:
    static constexpr int kDepthLimit = 128;

    Reader(std::string_view input, bool check_utf8) noexcept
        : p_(reinterpret_cast<const unsigned char*>(input.data())), n_(input.size()), check_utf8_(check_utf8) {}

    // The scratch space may have held a secret's escaped text.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips whitespace (space, tab, line feed, carriage return) and returns
    // the next byte (0-255) without consuming it, or -1 at the end.
    [[gnu::always_inline]] int peek_ws() noexcept {
        // Every whitespace byte is at most a space.
        if (i_ < n_ && p_[i_] > ' ') return p_[i_];
        return skip_ws();
    }
    int peek() const noexcept { return i_ < n_ ? p_[i_] : -1; }
    void bump() noexcept { ++i_; }
    size_t pos() const noexcept { return i_; }
    void seek(size_t pos) noexcept { i_ = pos; }
    size_t size() const noexcept { return n_; }
    bool at_end() const noexcept { return i_ >= n_; }

    // Describe strings found in place of another type, and unknown variant
    // names, without their text, for inputs that may carry secrets.
    void set_redact_strings(bool redact) noexcept { redact_strings_ = redact; }

    // Error positioned through the next byte (the offending one).
    bool fail_peek(std::string message);
    // Error positioned at the bytes consumed so far.
    bool fail_here(std::string message);
    bool failed() const noexcept { return failed_; }
    Error error() const;

    // Opens one nesting level at the `[` or `{` under the cursor and consumes
    // it; fails with "recursion limit exceeded" at the limit.
    bool enter() {
        if (remaining_depth_ > 1) {
            --remaining_depth_;
            ++i_;
            return true;
        }
        return depth_exceeded();
    }
    void leave() noexcept { ++remaining_depth_; }

    // Reads a string whose opening quote has been consumed, resolving
    // escapes into `out` (replacing its content).
    bool read_string_after_quote(std::string& out) {
        const size_t end = detail::scan_string(p_, i_, n_);
        if (end < n_ && p_[end] == '"') {
            assign_exact(out, p_ + i_, end - i_);
            i_ = end + 1;
            return !check_utf8_ || check_utf8(out);
        }
        return read_string_escaped(out, end);
    }
    // Reads an object key whose opening quote has been consumed. The view
    // points into the input, or into the reader's scratch when the key holds
    // escapes; it stays valid until the next key is read.
    bool read_key_after_quote(std::string_view& key) {
        const size_t end = detail::scan_string(p_, i_, n_);
        if (end < n_ && p_[end] == '"') {
            key = std::string_view(reinterpret_cast<const char*>(p_ + i_), end - i_);
            i_ = end + 1;
            return !check_utf8_ || check_utf8(key);
        }
        return read_key_escaped(key, end);
    }

    // The number of elements of the array whose opening bracket has just
    // been consumed, counted ahead for reserving room for them (see
    // detail::count_elements), but never more than would take
    // kReserveBytesPerInputByte bytes of `element_size` per byte left: a
    // malformed input cannot make the reader reserve much more than reading
    // a well-formed one of its size allocates.
    size_t elements_ahead(size_t element_size) const noexcept {
        const size_t count = detail::count_elements(p_, i_, n_);
        const size_t cap = (n_ - i_) * kReserveBytesPerInputByte / element_size;
        return count < cap ? count : cap;
    }

    // Reads the literal's remaining letters after its first one.
    bool parse_ident(std::string_view rest) {
        if (n_ - i_ >= rest.size() && std::memcmp(p_ + i_, rest.data(), rest.size()) == 0) {
            i_ += rest.size();
            return true;
        }
        return parse_ident_slow(rest);
    }

    // Reads a number at the cursor: `positive` is false when the minus sign
    // has already been consumed.
    bool parse_number(bool positive, Number& out);

    // Skips one well-formed JSON value of any kind and depth, without
    // recursion; skipped values take no nesting levels.
    bool skip_value();

    // At a value of the wrong type (whitespace already skipped): reads it and
    // fails with "invalid type: <found>, expected <expected>".
    bool invalid_type(std::string_view expected);
    // "duplicate field `key`", reported right after the repeated key and the
    // whitespace that follows it (the reader stands just past the key).
    bool duplicate_field(std::string_view key);
    // "missing field `key`", at the bytes consumed so far (the closing brace
    // included).
    bool missing_field(std::string_view key);

    // Mapping error positioned at the bytes consumed so far.
    bool invalid_value(const Number& found, std::string_view expected);

    // "unknown variant `found`, expected <expected>" for a string that names
    // none of an enumeration's values or a tagged record's variants, at the
    // bytes consumed so far (the string's closing quote included). When
    // strings are withheld, the variant is shown as "(value not shown)":
    // a key pasted where a variant name belongs must not reach a message.
    bool unknown_variant(std::string_view found, std::string_view expected);

    // Describes a number as the mapping messages show it.
    static std::string describe(const Number& n);

    // Helpers shared by the list, map and record codecs: after the first
    // element/member, `next_*` consumes the separating comma and says what
    // follows: an element/member (the cursor at it), the closing bracket/brace
    // (not consumed), or a failure (recorded).
    Next next_element(bool& first) {
        int c = peek_ws();
        if (c == ',' && !first) {
            ++i_;
            c = peek_ws();
            if (c >= 0 && c != ']') return Next::Item;
            return element_after_comma_failed(c);
        }
        if (c == ']') return Next::End;
        if (c >= 0 && first) {
            first = false;
            return Next::Item;
        }
        return element_failed(c);
    }
    Next next_member(bool& first) {
        int c = peek_ws();
        if (c == ',' && !first) {
            ++i_;
            c = peek_ws();
            if (c == '"') return Next::Item;
            return member_after_comma_failed(c);
        }
        if (c == '"' && first) {
            first = false;
            return Next::Item;
        }
        if (c == '}') return Next::End;
        return member_failed(c, first);
    }
    // `next_member` followed by the member's key (see `read_key_after_quote`
    // for how long the view lives): Item with `key` read, End at the closing
    // brace (not consumed), or Failed.
    Next next_key(bool& first, std::string_view& key) {
        const Next s = next_member(first);
        if (s != Next::Item) return s;
        ++i_;
        return read_key_after_quote(key) ? Next::Item : Next::Failed;
    }
    // Expects the colon after an object key.
    bool parse_colon() {
        const int c = peek_ws();
        if (c == ':') {
            ++i_;
            return true;
        }
        return colon_failed(c);
    }

private:
    static constexpr size_t kReserveBytesPerInputByte = 16;

    // The parts of parse_number (reader_numbers.cpp): the integer digits
    // into `sig` (`overflow` once it passes 2^64 - 1), then a fraction and an
    // exponent (`is_float` once either is there), then the float value of the
    // text from `start`.
    bool scan_integer_digits(uint64_t& sig, bool& overflow);
    bool scan_fraction_and_exponent(bool& is_float);
    bool read_float(size_t start, bool positive, Number& out);

    // A text of `n` bytes at `p` into `out`, in one allocation of its size
    // when `out` has no room for it.
    static void assign_exact(std::string& out, const void* p, size_t n) {
        if (n <= out.capacity()) {
            out.assign(static_cast<const char*>(p), n);
        } else {
            out = std::string(static_cast<const char*>(p), n);
        }
    }

    // UTF-8 check of a text read from byte input; short ASCII texts (most
    // keys) pass without a call.
    bool check_utf8(std::string_view text) {
        if (text.size() <= 16 && short_ascii(text.data(), text.size())) return true;
        return check_utf8_slow(text);
    }
    // Whether `n` (at most 16) bytes are ASCII, read as two overlapping
    // words straight from the text (a partial copy into a word first would
    // stall the load that follows it).
    static bool short_ascii(const char* s, size_t n) noexcept {
        if (n >= 8) {
            uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            return ((a | b) & 0x8080808080808080ULL) == 0;
        }
        if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            return ((a | b) & 0x80808080U) == 0;
        }
        unsigned char a = 0;
        for (size_t k = 0; k < n; ++k) a |= static_cast<unsigned char>(s[k]);
        return a < 0x80;
    }

    // The rare paths of the inline primitives above.
    int skip_ws() noexcept;
    bool depth_exceeded();
    bool check_utf8_slow(std::string_view text);
    bool read_string_escaped(std::string& out, size_t special);
    bool read_key_escaped(std::string_view& key, size_t special);
    bool read_string_slow(std::string& out, size_t special);
    bool read_key_slow(std::string_view& key, size_t special);
    bool parse_ident_slow(std::string_view rest);
    Next element_after_comma_failed(int c);
    Next element_failed(int c);
    Next member_after_comma_failed(int c);
    Next member_failed(int c, bool first);
    bool colon_failed(int c);

    bool fail_at(std::string message, size_t pos);
    bool read_str_impl(std::string& out, bool& borrowed, const unsigned char*& start, size_t& len, size_t special);
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex4(uint16_t& value);
    bool skip_string();
    bool skip_number();

    const unsigned char* p_;
    size_t n_;
    size_t i_ = 0;
    int remaining_depth_ = kDepthLimit;
    bool check_utf8_;
    bool input_checked_ = false;  // the whole input has had its one UTF-8 check
    bool redact_strings_ = false;
    bool failed_ = false;
    std::string message_;
    size_t error_pos_ = 0;
    detail::Scratch key_scratch_;   // keys with escapes
    detail::Scratch text_scratch_;  // text values with escapes
    std::string scratch_;           // the exact (slow) path's keys
};

// Shortest round-trip text of a double as the reader's messages show it
// (1.5, 100.0, 1e+16, 1e-6, -0.0).
std::string format_float(double value);

}  // namespace krovel::json
