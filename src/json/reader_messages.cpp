// The mapping messages (wrong type, wrong value, unknown variant, missing and
// repeated fields) and the position suffix every message ends with.
#include "json/internal/reader.hpp"

#include <cstring>

#include "text/quote.hpp"
#include "json/internal/reader_texts.hpp"

namespace krovel::json {

using namespace detail;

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

bool Reader::unknown_variant(std::string_view found, std::string_view expected) {
    std::string message = "unknown variant ";
    if (redact_strings_) {
        message += "(value not shown)";
    } else {
        message += '`';
        message += found;  // as read, escapes resolved: neither quoted nor escaped again
        message += '`';
    }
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

}  // namespace krovel::json
