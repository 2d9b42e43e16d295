// Enumerations: closed sets of values written as fixed JSON strings.
//
// An enumeration is an `enum class` whose values are 0..N-1 in declaration
// order, described by a specialisation of `EnumTable`:
//
//   template <> struct json::EnumTable<ArtifactProfile> {
//       static constexpr std::string_view strings[] = {"tdf", "envelope", "detached_signature"};
//   };
//
// A value reads from its string (compared byte for byte after escapes are
// resolved) or from an object with that string as its single member holding
// null; it is always written as its string. Any other string fails with
// "unknown variant `x`, expected ..." (Reader::unknown_variant, which
// withholds the string when the reader withholds strings).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace krovel::json {

template <class E>
struct EnumTable;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { EnumTable<E>::strings; };

// The JSON string of a value.
template <JsonEnum E>
constexpr std::string_view enum_string(E value) {
    return EnumTable<E>::strings[static_cast<size_t>(value)];
}

namespace detail {

// Accepted strings as messages list them: "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`".
inline std::string expected_list(const std::string_view* names, size_t n) {
    std::string s;
    if (n >= 3) s += "one of ";
    for (size_t k = 0; k < n; ++k) {
        if (k > 0) s += (n == 2) ? " or " : ", ";
        s += '`';
        s += names[k];
        s += '`';
    }
    return s;
}

}  // namespace detail

// The accepted strings of an enumeration as messages list them.
template <JsonEnum E>
const std::string& enum_expected() {
    static const std::string text =
        detail::expected_list(std::data(EnumTable<E>::strings), std::size(EnumTable<E>::strings));
    return text;
}

namespace detail {

template <JsonEnum E, size_t... I>
bool find_enum(std::string_view text, E& out, std::index_sequence<I...>) {
    const auto is = [&]<size_t K>(std::integral_constant<size_t, K>) {
        constexpr std::string_view name = EnumTable<E>::strings[K];
        if (text.size() != name.size() || !equal_text<name.size()>(text.data(), name.data())) return false;
        out = static_cast<E>(K);
        return true;
    };
    return (is(std::integral_constant<size_t, I>{}) || ...);
}

template <JsonEnum E>
bool match_enum(Reader& r, std::string_view text, E& out) {
    if (find_enum(text, out, std::make_index_sequence<std::size(EnumTable<E>::strings)>{})) return true;
    return r.unknown_variant(text, enum_expected<E>());
}

}  // namespace detail

template <JsonEnum E>
struct Codec<E> {
    static bool read(Reader& r, E& out) {
        int c = r.peek_ws();
        if (c < 0) return detail::eof_value(r);
        if (c == '"') {
            r.bump();
            std::string_view text;
            if (!r.read_key_after_quote(text)) return false;
            return detail::match_enum(r, text, out);
        }
        if (c != '{') return r.fail_peek("expected value");

        // Object form: one member naming the value, holding null.
        if (!r.enter()) return false;
        c = r.peek_ws();
        if (c < 0) return detail::eof_value(r);
        if (c != '"') return r.invalid_type("variant identifier");
        r.bump();
        std::string_view text;
        if (!r.read_key_after_quote(text)) return false;
        if (!detail::match_enum(r, text, out)) return false;
        if (!r.parse_colon()) return false;
        c = r.peek_ws();
        if (c < 0) return detail::eof_value(r);
        if (c == 'n') {
            r.bump();
            if (!r.parse_ident("ull")) return false;
        } else {
            return r.invalid_type("unit");
        }
        c = r.peek_ws();
        if (c == '}') {
            r.bump();
            r.leave();
            return true;
        }
        if (c < 0) return r.fail_peek("EOF while parsing an object");
        return r.fail_peek("expected value");
    }
    static void write(std::string& out, E value) {
        const std::string& text = quoted()[static_cast<size_t>(value)];
        out.append(text.data(), text.size());
    }

private:
    // Each value's JSON string with its quotes, made once.
    static const std::vector<std::string>& quoted() {
        static const std::vector<std::string> texts = [] {
            std::vector<std::string> v;
            for (const std::string_view s : EnumTable<E>::strings) {
                std::string text;
                text.reserve(s.size() + 2);
                text += '"';
                text.append(s.data(), s.size());
                text += '"';
                v.push_back(std::move(text));
            }
            return v;
        }();
        return texts;
    }
};

}  // namespace krovel::json
