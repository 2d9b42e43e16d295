// Value codecs: how each value type is read from and written to JSON.
//
// A codec is a type with
//   static bool read(Reader&, T&);              // false after recording an error
//   static void write(std::string&, const T&);  // never fails
// `Codec<T>` selects the codec of a type; a field may name another codec
// where the JSON form is the same but the messages differ (`AsUsize`).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/internal/reader.hpp"
#include "json/writer.hpp"

namespace krovel::json {

template <class T, class Enable = void>
struct Codec;  // specialised per value type

namespace detail {

// Whether the `N` bytes at `a` equal those of the constant text at `b`,
// compared a word at a time with no call, for key and variant matching.
template <size_t N>
inline bool equal_text(const char* a, const char* b) noexcept {
    if constexpr (N < 8) {
        return std::memcmp(a, b, N) == 0;
    } else {
        uint64_t diff = 0;
        for (size_t k = 0; k + 8 <= N; k += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            diff |= x ^ y;
        }
        if constexpr (N % 8 != 0) {
            uint64_t x, y;
            std::memcpy(&x, a + N - 8, 8);
            std::memcpy(&y, b + N - 8, 8);
            diff |= x ^ y;
        }
        return diff == 0;
    }
}

inline bool eof_value(Reader& r) { return r.fail_peek("EOF while parsing a value"); }

// Reads an unsigned integer no larger than `max`, named `expected` in
// messages.
inline bool read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view expected) {
    const int c = r.peek_ws();
    if (c < 0) return eof_value(r);
    Number n;
    if (c == '-') {
        r.bump();
        if (!r.parse_number(false, n)) return false;
    } else if (c >= '0' && c <= '9') {
        if (!r.parse_number(true, n)) return false;
    } else {
        return r.invalid_type(expected);
    }
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u > max) return r.invalid_value(n, expected);
            out = n.u;
            return true;
        case Number::Kind::I64:
            return r.invalid_value(n, expected);
        case Number::Kind::F64: {
            std::string message = "invalid type: ";
            message += Reader::describe(n);
            message += ", expected ";
            message += expected;
            return r.fail_here(std::move(message));
        }
    }
    return false;
}

}  // namespace detail

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, std::string& out) {
        const int c = r.peek_ws();
        if (c == '"') {
            r.bump();
            return r.read_string_after_quote(out);
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(expected);
    }
    static void write(std::string& out, const std::string& value) { write_string(out, value); }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool read(Reader& r, bool& out) {
        const int c = r.peek_ws();
        if (c == 't') {
            r.bump();
            out = true;
            return r.parse_ident("rue");
        }
        if (c == 'f') {
            r.bump();
            out = false;
            return r.parse_ident("alse");
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(expected);
    }
    static void write(std::string& out, bool value) { write_bool(out, value); }
};

// Unsigned 64-bit integer, named "u64" in messages.
template <>
struct Codec<uint64_t> {
    static constexpr std::string_view expected = "u64";
    static bool read(Reader& r, uint64_t& out) { return detail::read_unsigned(r, out, UINT64_MAX, expected); }
    static void write(std::string& out, uint64_t value) { write_u64(out, value); }
};

// Unsigned word-sized count: the same JSON form, named "usize" in messages.
struct AsUsize {
    static constexpr std::string_view expected = "usize";
    static bool read(Reader& r, uint64_t& out) { return detail::read_unsigned(r, out, UINT64_MAX, expected); }
    static void write(std::string& out, uint64_t value) { write_u64(out, value); }
};

// Unsigned 8-bit integer, named "u8" in messages.
template <>
struct Codec<uint8_t> {
    static constexpr std::string_view expected = "u8";
    static bool read(Reader& r, uint8_t& out) {
        uint64_t v = 0;
        if (!detail::read_unsigned(r, v, 255, expected)) return false;
        out = static_cast<uint8_t>(v);
        return true;
    }
    static void write(std::string& out, uint8_t value) { write_u64(out, value); }
};

// Optional value: `null` is none; anything else is read by the inner codec.
template <class T, class Inner = Codec<T>>
struct OptionalCodec {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.bump();
            out.reset();
            return r.parse_ident("ull");
        }
        if (!out) out.emplace();
        return Inner::read(r, *out);
    }
    static void write(std::string& out, const std::optional<T>& value) {
        if (value) {
            Inner::write(out, *value);
        } else {
            out.append("null", 4);
        }
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// List: a JSON array read element by element; the first bad one fails.
template <class T, class Inner = Codec<T>>
struct ListCodec {
    static constexpr std::string_view expected = "a sequence";
    static bool read(Reader& r, std::vector<T>& out) {
        const int c = r.peek_ws();
        if (c != '[') {
            if (c < 0) return detail::eof_value(r);
            return r.invalid_type(expected);
        }
        if (!r.enter()) return false;
        out.clear();
        // Room for every element at once: the list is allocated at its size.
        const size_t expected = r.elements_ahead(sizeof(T));
        if (expected > out.capacity()) out.reserve(expected);
        bool first = true;
        for (;;) {
            const Next s = r.next_element(first);
            if (s == Next::Failed) return false;
            if (s == Next::End) break;
            out.emplace_back();
            if (!Inner::read(r, out.back())) return false;
        }
        r.bump();
        r.leave();
        return true;
    }
    static void write(std::string& out, const std::vector<T>& values) {
        out += '[';
        bool first = true;
        for (const auto& v : values) {
            if (!first) out += ',';
            first = false;
            Inner::write(out, v);
        }
        out += ']';
    }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// One JSON value of any kind kept as the span of the input it occupies (byte
// offsets), for a caller that keeps a value's text as it stands. Read only.
struct RawSpan {
    size_t begin = 0;
    size_t end = 0;
};

template <>
struct Codec<RawSpan> {
    static bool read(Reader& r, RawSpan& out) {
        if (r.peek_ws() < 0) return detail::eof_value(r);
        out.begin = r.pos();
        if (!r.skip_value()) return false;
        out.end = r.pos();
        return true;
    }
};

// Strings held in another allocator (for example one that wipes freed
// memory), or types built on such strings: read through a view of the input,
// assigned in one allocation.
template <class S>
concept OtherAllocatorText = requires { typename S::allocator_type; } &&
                             !std::is_same_v<typename S::allocator_type, std::allocator<char>> &&
                             std::is_base_of_v<std::basic_string<char, std::char_traits<char>, typename S::allocator_type>, S>;

template <OtherAllocatorText String>
struct Codec<String, void> {
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, String& out) {
        const int c = r.peek_ws();
        if (c == '"') {
            r.bump();
            std::string_view view;
            if (!r.read_key_after_quote(view)) return false;
            out.assign(view.data(), view.size());
            return true;
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(expected);
    }
    static void write(std::string& out, const String& value) {
        write_string(out, std::string_view(value.data(), value.size()));
    }
};

// Map from text to a string value, kept and written in byte order of its
// keys; a repeated key keeps its later value.
template <class V>
struct MapCodec {
    using Map = std::map<std::string, V>;
    static constexpr std::string_view expected = "a map";
    static bool read(Reader& r, Map& out) {
        const int c = r.peek_ws();
        if (c != '{') {
            if (c < 0) return detail::eof_value(r);
            return r.invalid_type(expected);
        }
        if (!r.enter()) return false;
        out.clear();
        bool first = true;
        std::string key;
        for (;;) {
            const Next s = r.next_member(first);
            if (s == Next::Failed) return false;
            if (s == Next::End) break;
            r.bump();
            if (!r.read_string_after_quote(key)) return false;
            if (!r.parse_colon()) return false;
            V value;
            if (!Codec<V>::read(r, value)) return false;
            out.insert_or_assign(std::move(key), std::move(value));
            key.clear();
        }
        r.bump();
        r.leave();
        return true;
    }
    static void write(std::string& out, const Map& map) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : map) {
            if (!first) out += ',';
            first = false;
            write_string(out, k);
            out += ':';
            Codec<V>::write(out, v);
        }
        out += '}';
    }
};

template <class String>
    requires std::is_same_v<String, std::string> || OtherAllocatorText<String>
struct Codec<std::map<std::string, String>, void> : MapCodec<String> {};

}  // namespace krovel::json
