// Numbers: integers kept exact, floats read and shown without the locale.
#include "json/internal/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include "json/internal/reader_texts.hpp"

namespace krovel::json {

using namespace detail;

namespace {

// Whether a decimal number that from_chars found out of range overflows
// rather than underflowing to zero: the decimal magnitude of its first
// significant digit, plus its exponent, decides.
bool overflows(const char* first, const char* last) {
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
    return found && mag + exp10 >= 0;
}

// An integer without fraction or exponent: u64 when positive, i64 when it
// fits the signed range; -0 and integers below it read as floats.
Number integer_number(bool positive, uint64_t sig) {
    Number out;
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = sig;
    } else if (sig == 0 || sig > (uint64_t{1} << 63)) {
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(sig);
    } else {
        out.kind = Number::Kind::I64;
        out.i = static_cast<int64_t>(0 - sig);
    }
    return out;
}

}  // namespace

// Inlined into parse_number, which every number of every input runs.
[[gnu::always_inline]] inline bool Reader::scan_integer_digits(uint64_t& sig, bool& overflow) {
    if (i_ >= n_) return fail_here(kEofValue);
    const unsigned char c = p_[i_++];
    if (c == '0') {
        if (i_ < n_ && is_digit(p_[i_])) return fail_peek(kInvalidNumber);
        return true;
    }
    if (c < '1' || c > '9') return fail_here(kInvalidNumber);
    sig = c - '0';
    // Nineteen digits stay below 2^64: the first eighteen after the leading
    // one need no overflow test.
    const size_t unchecked_end = n_ - i_ > 18 ? i_ + 18 : n_;
    while (i_ < unchecked_end && is_digit(p_[i_])) {
        sig = sig * 10 + static_cast<uint64_t>(p_[i_] - '0');
        ++i_;
    }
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
    return true;
}

[[gnu::always_inline]] inline bool Reader::scan_fraction_and_exponent(bool& is_float) {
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
        const unsigned char c = p_[i_++];
        if (!is_digit(c)) return fail_here(kInvalidNumber);
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        is_float = true;
    }
    return true;
}

bool Reader::parse_number(bool positive, Number& out) {
    const size_t start = i_;
    uint64_t sig = 0;
    bool overflow = false;
    if (!scan_integer_digits(sig, overflow)) return false;
    bool is_float = overflow;
    if (!scan_fraction_and_exponent(is_float)) return false;
    if (is_float) return read_float(start, positive, out);
    out = integer_number(positive, sig);
    return true;
}

bool Reader::read_float(size_t start, bool positive, Number& out) {
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + i_);
    double value = 0.0;
    const auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range either way: overflow is an error, underflow reads as
        // zero.
        if (overflows(first, last)) return fail_here("number out of range");
        value = 0.0;
    } else if (res.ec != std::errc()) {
        return fail_here(kInvalidNumber);
    }
    out.kind = Number::Kind::F64;
    out.f = positive ? value : -value;
    return true;
}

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
