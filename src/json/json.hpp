// The JSON engine's entry points: read a whole input into a value, write a
// value as compact JSON.
//
// Reading returns the value or a `json::Error` whose message ends with the
// position suffix; callers wrap it into an SdkError behind their own phrase.
// Writing cannot fail. Both are pure functions: any thread, any time.
#pragma once

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "json/codec.hpp"
#include "json/enum.hpp"
#include "json/internal/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace krovel::json {

struct ReadOptions {
    bool check_utf8 = false;      // input as bytes rather than known UTF-8 text
    bool redact_strings = false;  // the input may carry secrets: never quote its strings
};

// Reads exactly one value followed only by whitespace.
template <class T, class C = Codec<T>>
Result<T, Error> read(std::string_view input, ReadOptions options) {
    Reader r(input, options.check_utf8);
    r.set_redact_strings(options.redact_strings);
    // Read straight into the result's own value, so that the finished value
    // is never moved.
    Result<T, Error> result{T{}};
    if (!C::read(r, result.value())) {
        result = r.error();
        return result;
    }
    if (r.peek_ws() >= 0) {
        r.fail_peek("trailing characters");
        result = r.error();
    }
    return result;
}

// Input known to be valid UTF-8 (a C argument already checked, a response
// body already repaired).
template <class T, class C = Codec<T>>
Result<T, Error> read_text(std::string_view text) {
    return read<T, C>(text, ReadOptions{false, false});
}

// Input as raw bytes: every string that is read is checked for UTF-8.
template <class T, class C = Codec<T>>
Result<T, Error> read_bytes(std::string_view bytes) {
    return read<T, C>(bytes, ReadOptions{true, false});
}

template <class T, class C = Codec<T>>
void write(std::string& out, const T& value) {
    C::write(out, value);
}

// The object form of a record's first `N` fields only (see
// `Codec<T>::write_leading`).
template <size_t N, JsonRecord T>
void write_leading(std::string& out, const T& value) {
    Codec<T>::template write_leading<N>(out, value);
}

template <class T, class C = Codec<T>>
std::string to_json(const T& value) {
    std::string out;
    out.reserve(512);
    C::write(out, value);
    return out;
}

}  // namespace krovel::json
