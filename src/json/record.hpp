// Records: plain structs whose JSON form is declared as a table of fields.
//
//   struct RequestContext {
//       std::string tenant_id;
//       ...
//       std::vector<std::string> scopes;
//
//       static constexpr std::string_view json_name = "RequestContext";
//       static constexpr auto json_fields() {
//           return std::make_tuple(
//               json::required("tenant_id", &RequestContext::tenant_id),
//               ...
//               json::defaulted("scopes", &RequestContext::scopes));
//       }
//   };
//
// The table's order is the write order and the order of the array form.
// Field classes:
//   required            absent: "missing field"; null refused
//   optional            std::optional member; absent or null: none
//   defaulted           absent: the default (the third argument, else T{});
//                       null refused; may be left off the end of the array form
//   optional_defaulted  optional whose default is none: reads like optional,
//                       and may be left off the end of the array form
//   optional_omitted    reads like optional_defaulted; when none, the member
//                       is left out of the object form, key and all
// A field may name its codec where the messages differ from its type's
// (`json::required<json::AsUsize>("label_count", ...)`).
//
// Reading accepts the object form (keys in any order, unknown keys skipped,
// a repeated known key refused) and the array form (field values in table
// order). Writing gives the object form, every field in table order but an
// optional_omitted one that holds none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.hpp"
#include "json/enum.hpp"

namespace krovel::json {

enum class FieldClass { Required, Optional, Defaulted, OptionalDefaulted, OptionalOmitted };

struct NoDefault {};

template <FieldClass K, class Owner, class M, class C, class D = NoDefault>
struct Field {
    static constexpr FieldClass kind = K;
    using codec = C;
    using owner = Owner;
    using value_type = M;
    std::string_view key;
    M Owner::*member;
    D default_value{};

    static constexpr bool has_default =
        K == FieldClass::Defaulted || K == FieldClass::OptionalDefaulted || K == FieldClass::OptionalOmitted;

    void apply_default(Owner& out) const {
        if constexpr (std::is_same_v<D, NoDefault>) {
            out.*member = M{};
        } else {
            out.*member = M(default_value);
        }
    }
};

template <class T>
concept JsonRecord = requires {
    T::json_fields();
    T::json_name;
};

namespace detail {
template <class C, class M>
using codec_or = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
}  // namespace detail

template <class C = void, class Owner, class M>
constexpr auto required(std::string_view key, M Owner::*member) {
    return Field<FieldClass::Required, Owner, M, detail::codec_or<C, M>>{key, member};
}

template <class C = void, class Owner, class V>
constexpr auto optional(std::string_view key, std::optional<V> Owner::*member) {
    return Field<FieldClass::Optional, Owner, std::optional<V>, OptionalCodec<V, detail::codec_or<C, V>>>{key,
                                                                                                          member};
}

template <class C = void, class Owner, class M>
constexpr auto defaulted(std::string_view key, M Owner::*member) {
    return Field<FieldClass::Defaulted, Owner, M, detail::codec_or<C, M>>{key, member};
}

template <class C = void, class Owner, class M, class D>
constexpr auto defaulted(std::string_view key, M Owner::*member, D value) {
    return Field<FieldClass::Defaulted, Owner, M, detail::codec_or<C, M>, D>{key, member, value};
}

template <class C = void, class Owner, class V>
constexpr auto optional_defaulted(std::string_view key, std::optional<V> Owner::*member) {
    return Field<FieldClass::OptionalDefaulted, Owner, std::optional<V>,
                 OptionalCodec<V, detail::codec_or<C, V>>>{key, member};
}

template <class C = void, class Owner, class V>
constexpr auto optional_omitted(std::string_view key, std::optional<V> Owner::*member) {
    return Field<FieldClass::OptionalOmitted, Owner, std::optional<V>, OptionalCodec<V, detail::codec_or<C, V>>>{
        key, member};
}

// Texts a record supplies to messages.
template <JsonRecord T>
const std::string& record_expecting() {
    static const std::string text = "struct " + std::string(T::json_name);
    return text;
}

template <JsonRecord T>
const std::string& record_array_text() {
    static const std::string text = [] {
        constexpr size_t n = std::tuple_size_v<decltype(T::json_fields())>;
        return "struct " + std::string(T::json_name) + " with " + std::to_string(n) +
               (n == 1 ? " element" : " elements");
    }();
    return text;
}

template <JsonRecord T>
struct Codec<T> {
    static bool read(Reader& r, T& out) {
        const int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return false;
            if (!read_object(r, out)) return false;
            r.leave();
            return true;
        }
        if (c == '[') {
            if (!r.enter()) return false;
            if (!read_array(r, out)) return false;
            r.leave();
            return true;
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(record_expecting<T>());
    }

    static void write(std::string& out, const T& value) { write_leading<kFieldCount>(out, value); }

    // The object form of the first `N` fields of the table only: a record
    // whose canonical bytes leave out its trailing fields (a digest of the
    // rest, say) derives them from this same writer.
    template <size_t N>
    static void write_leading(std::string& out, const T& value) {
        static_assert(N <= kFieldCount);
        out += '{';
        bool first = true;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (write_member<I>(out, value, first), ...);
        }(std::make_index_sequence<N>{});
        out += '}';
    }

    // Building blocks for other forms of the same table (records chosen by
    // a tag member read their fields with these).

    // Reads the member whose key has just been read into the field named
    // `key`, if the table has one: true when a field matched, with `ok`
    // telling whether its value was read (a second time is "duplicate
    // field"). `seen` keeps one bit per field.
    static bool read_member(Reader& r, T& out, std::string_view key, uint64_t& seen, bool& ok) {
        return read_matching(r, out, key, seen, ok, std::make_index_sequence<kFieldCount>{});
    }

    // After the object form: the first required field not in `seen` is
    // "missing field"; absent optional fields are none, absent defaulted
    // ones take their defaults.
    static bool finish_object(Reader& r, T& out, uint64_t seen) {
        size_t index = 0;
        return std::apply([&](const auto&... field) { return (finish_field(r, out, field, index++, seen) && ...); },
                          T::json_fields());
    }

    // The fields' values as array elements in table order, the opening
    // bracket consumed (and `first` telling whether an element was read
    // before them). An element missing for a field with a default gives the
    // default; for any other field it fails with "invalid length {position},
    // expected {short_text}". Stops after the last field, or at the closing
    // bracket (not consumed) when the array ended early.
    static bool read_elements(Reader& r, T& out, bool& first, std::string_view short_text) {
        bool ended = false;
        size_t index = 0;
        return std::apply(
            [&](const auto&... field) {
                return (read_element(r, out, field, index++, first, ended, short_text) && ...);
            },
            T::json_fields());
    }

    static constexpr size_t kFieldCount = std::tuple_size_v<decltype(T::json_fields())>;

private:
    static_assert(kFieldCount <= 64, "a record has at most 64 fields");

    // The text before field I's value, `,"key":`, made once at compile
    // time so that a member's key goes out in one append (the first member
    // of an object leaves out the comma).
    template <size_t I>
    static constexpr auto kMemberText = [] {
        constexpr std::string_view key = std::get<I>(T::json_fields()).key;
        std::array<char, key.size() + 4> text{};
        text[0] = ',';
        text[1] = '"';
        for (size_t k = 0; k < key.size(); ++k) text[k + 2] = key[k];
        text[key.size() + 2] = '"';
        text[key.size() + 3] = ':';
        return text;
    }();

    template <size_t I>
    static void write_member(std::string& out, const T& value, bool& first) {
        constexpr const auto& field = std::get<I>(kFields);
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (F::kind == FieldClass::OptionalOmitted) {
            if (!(value.*field.member)) return;
        }
        constexpr const auto& text = kMemberText<I>;
        if (first) {
            out.append(text.data() + 1, text.size() - 1);
            first = false;
        } else {
            out.append(text.data(), text.size());
        }
        F::codec::write(out, value.*field.member);
    }

    // The field table as a constant, so that each key comparison is against
    // a known text of known length.
    static constexpr auto kFields = T::json_fields();

    static bool read_object(Reader& r, T& out) {
        uint64_t seen = 0;
        bool first = true;
        std::string_view key;
        for (;;) {
            const Next s = r.next_key(first, key);
            if (s == Next::Failed) return false;
            if (s == Next::End) break;
            bool ok = true;
            if (!read_member(r, out, key, seen, ok)) {
                if (!r.parse_colon() || !r.skip_value()) return false;
            } else if (!ok) {
                return false;
            }
        }
        r.bump();  // the closing brace counts toward a missing-field position
        return finish_object(r, out, seen);
    }

    // Reads the member into the field named `key`, if any: true when a field
    // matched, with `ok` telling whether its value was read.
    template <size_t... I>
    static bool read_matching(Reader& r, T& out, std::string_view key, uint64_t& seen, bool& ok,
                              std::index_sequence<I...>) {
        return (read_if_key<I>(r, out, key, seen, ok) || ...);
    }

    template <size_t I>
    static bool read_if_key(Reader& r, T& out, std::string_view key, uint64_t& seen, bool& ok) {
        constexpr const auto& field = std::get<I>(kFields);
        constexpr std::string_view name = field.key;
        if (key.size() != name.size() || !detail::equal_text<name.size()>(key.data(), name.data())) return false;
        using F = std::remove_cvref_t<decltype(field)>;
        constexpr uint64_t bit = uint64_t{1} << I;
        if (seen & bit) {
            ok = r.duplicate_field(name);
            return true;
        }
        seen |= bit;
        ok = r.parse_colon() && F::codec::read(r, out.*field.member);
        return true;
    }

    template <class F>
    static bool finish_field(Reader& r, T& out, const F& field, size_t index, uint64_t seen) {
        if (seen & (uint64_t{1} << index)) return true;
        if constexpr (F::kind == FieldClass::Required) {
            return r.missing_field(field.key);
        } else if constexpr (F::kind == FieldClass::Optional) {
            (out.*field.member).reset();
            return true;
        } else {
            field.apply_default(out);
            return true;
        }
    }

    static bool read_array(Reader& r, T& out) {
        bool first = true;
        if (!read_elements(r, out, first, record_array_text<T>())) return false;
        const int c = r.peek_ws();
        if (c == ']') {
            r.bump();
            return true;
        }
        if (c == ',') {
            // Past the last field a comma can only close the form badly: the
            // end of input right after it counts as trailing characters too.
            r.bump();
            return r.fail_peek(r.peek_ws() == ']' ? "trailing comma" : "trailing characters");
        }
        if (c < 0) return r.fail_peek("EOF while parsing a list");
        return r.fail_peek("trailing characters");
    }

    template <class F>
    static bool read_element(Reader& r, T& out, const F& field, size_t index, bool& first, bool& ended,
                             std::string_view short_text) {
        if (!ended) {
            const Next s = r.next_element(first);
            if (s == Next::Failed) return false;
            if (s == Next::End) ended = true;
        }
        if (!ended) return F::codec::read(r, out.*field.member);
        if constexpr (F::has_default) {
            field.apply_default(out);
            return true;
        } else {
            r.bump();  // the closing bracket counts toward the position
            std::string message = "invalid length ";
            message += std::to_string(index);
            message += ", expected ";
            message += short_text;
            return r.fail_here(std::move(message));
        }
    }
};

}  // namespace krovel::json
