// A text field of a JSON argument read in place: a view of the host's own
// argument bytes, so that a large base64 field is never copied before it is
// decoded.
//
// A JSON string without escapes (a base64 text never has one) is its own
// bytes in the argument; the view points there and is valid for the export
// call, during which the host keeps its argument alive and unchanged. A
// string with escapes has no such bytes: its resolved text is copied into a
// wiping string that the field owns. Either way `view()` is the text as
// read. Only read, never written.
#pragma once

#include <optional>
#include <string_view>

#include "json/codec.hpp"
#include "json/internal/reader.hpp"
#include "local/primitives/secure_buffer.hpp"

namespace krovel::ffi {

class ArgumentText {
public:
    std::string_view view() const noexcept { return resolved_ ? std::string_view(*resolved_) : borrowed_; }

    // The argument bytes themselves (`text` is in the input).
    void borrow(std::string_view text) noexcept {
        borrowed_ = text;
        resolved_.reset();
    }
    // A text with escapes, resolved into storage of its own.
    void keep(std::string_view text) { resolved_.emplace(text); }

private:
    std::string_view borrowed_;
    std::optional<local::SecretString> resolved_;
};

}  // namespace krovel::ffi

namespace krovel::json {

template <>
struct Codec<ffi::ArgumentText> {
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, ffi::ArgumentText& out) {
        const int c = r.peek_ws();
        if (c == '"') {
            r.bump();
            const size_t start = r.pos();
            std::string_view text;
            if (!r.read_key_after_quote(text)) return false;
            // Every escape is longer than what it stands for, so the text is
            // the input's own bytes exactly when it is as long as they are.
            if (r.pos() - 1 - start == text.size()) {
                out.borrow(text);
            } else {
                out.keep(text);
            }
            return true;
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(expected);
    }
};

}  // namespace krovel::json
