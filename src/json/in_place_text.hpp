// A text field read in place: a view of the input's own bytes, so that a
// large text (a base64 payload) is never copied before it is used.
//
// A JSON string without escapes (a base64 text never has one) is its own
// bytes in the input; the view points there and is valid while the input
// is, which the caller keeps alive and unchanged for as long as it uses the
// record. A string with escapes has no such bytes: its resolved text is
// copied into an `Owned` string that the field holds (a wiping string where
// the text is secret). Either way `view()` is the text as read. Written, it
// is that text as a JSON string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace krovel::json {

template <class Owned>
class InPlaceText {
public:
    std::string_view view() const noexcept { return resolved_ ? std::string_view(*resolved_) : borrowed_; }

    // The input bytes themselves (`text` lies in the input).
    void borrow(std::string_view text) noexcept {
        borrowed_ = text;
        resolved_.reset();
    }
    // A text with escapes, resolved into storage of its own.
    void keep(std::string_view text) { resolved_.emplace(text.data(), text.size()); }

private:
    std::string_view borrowed_;
    std::optional<Owned> resolved_;
};

template <class Owned>
struct Codec<InPlaceText<Owned>, void> {
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, InPlaceText<Owned>& out) {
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
    static void write(std::string& out, const InPlaceText<Owned>& value) { write_string(out, value.view()); }
};

}  // namespace krovel::json
