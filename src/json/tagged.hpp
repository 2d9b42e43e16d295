// Records chosen by a tag member: a value that is one of several records,
// named by a tag key inside the object ("internally tagged").
//
//   struct FfiSymmetricKeySource {
//       struct Inline { ... static constexpr std::string_view json_name = "Inline"; json_fields ... };
//       struct ManagedReference { ... };
//       std::variant<Inline, ManagedReference> value;
//
//       static constexpr std::string_view json_name = "FfiSymmetricKeySource";
//       static constexpr std::string_view json_tag = "kind";
//       static constexpr auto json_variants() {
//           return std::make_tuple(json::variant<Inline>("inline"),
//                                  json::variant<ManagedReference>("managed_reference"));
//       }
//   };
//
// The variants' table follows the order of the std::variant's alternatives;
// each alternative is a record with its own field table. Reading only:
//
// Object form: the tag member (in any position) names the variant; it must
// be a string among the tags ("unknown variant `x`, expected ...", the name
// withheld when the reader withholds strings), given once. Every other
// member is set aside until the object ends, then read as the variant's
// fields; members the variant does not declare are ignored. A
// variant field's fault stands where a record would put it: a repeated field
// right after its key, a wrong type at its value, a missing field at the
// closing brace.
//
// Array form: [tag, field values in table order...]. Too few elements fail
// with "invalid length {given}, expected struct variant {Name}::{Variant}
// with N elements"; too many with "invalid length {given}, expected N
// elements in sequence".
//
// Any other value: "invalid type: ..., expected internally tagged enum
// {Name}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.hpp"
#include "json/enum.hpp"
#include "json/record.hpp"

namespace krovel::json {

template <JsonRecord V>
struct Variant {
    using record = V;
    std::string_view tag;
};

template <JsonRecord V>
constexpr Variant<V> variant(std::string_view tag) {
    return Variant<V>{tag};
}

template <class T>
concept JsonTagged = requires {
    T::json_name;
    T::json_tag;
    T::json_variants();
};

template <JsonTagged T>
struct Codec<T> {
    static bool read(Reader& r, T& out) {
        const int c = r.peek_ws();
        if (c == '{' || c == '[') {
            if (!r.enter()) return false;
            if (!(c == '{' ? read_object(r, out) : read_array(r, out))) return false;
            r.leave();
            return true;
        }
        if (c < 0) return detail::eof_value(r);
        return r.invalid_type(expecting());
    }

private:
    using Variants = decltype(T::json_variants());
    static constexpr Variants kVariants = T::json_variants();
    static constexpr size_t kCount = std::tuple_size_v<Variants>;

    static const std::string& expecting() {
        static const std::string text = "internally tagged enum " + std::string(T::json_name);
        return text;
    }

    static const std::string& tags_expected() {
        static const std::string text = [] {
            std::string_view tags[kCount];
            size_t k = 0;
            std::apply([&](const auto&... v) { ((tags[k++] = v.tag), ...); }, kVariants);
            return detail::expected_list(tags, kCount);
        }();
        return text;
    }

    // Reads the tag's value (a string naming a variant) into `index`.
    static bool read_tag(Reader& r, size_t& index) {
        const int c = r.peek_ws();
        if (c < 0) return detail::eof_value(r);
        if (c != '"') return r.invalid_type("variant identifier");
        r.bump();
        std::string_view name;
        if (!r.read_key_after_quote(name)) return false;
        size_t k = 0;
        bool found = false;
        std::apply(
            [&](const auto&... v) {
                ((found = found || (v.tag == name ? (index = k, true) : false), ++k), ...);
            },
            kVariants);
        if (found) return true;
        return r.unknown_variant(name, tags_expected());
    }

    // Runs `f(std::integral_constant<size_t, I>)` for the variant at `index`.
    template <class F>
    static bool with_variant(size_t index, F&& f) {
        return [&]<size_t... I>(std::index_sequence<I...>) {
            bool result = false;
            (void)((index == I ? (result = f(std::integral_constant<size_t, I>{}), true) : false) || ...);
            return result;
        }(std::make_index_sequence<kCount>{});
    }

    template <size_t I>
    using VariantRecord = typename std::tuple_element_t<I, Variants>::record;

    // A member other than the tag, kept by position until the variant is
    // known.
    struct SetAside {
        std::string key;
        size_t after_key;  // just past the key and the whitespace after it
    };

    static bool read_object(Reader& r, T& out) {
        bool have_tag = false;
        size_t index = 0;
        std::vector<SetAside> entries;
        bool first = true;
        std::string_view key;
        for (;;) {
            const Next s = r.next_key(first, key);
            if (s == Next::Failed) return false;
            if (s == Next::End) break;
            if (key == T::json_tag) {
                if (have_tag) return r.duplicate_field(T::json_tag);
                if (!r.parse_colon() || !read_tag(r, index)) return false;
                have_tag = true;
                continue;
            }
            SetAside entry{std::string(key), 0};
            r.peek_ws();
            entry.after_key = r.pos();
            if (!r.parse_colon() || !r.skip_value()) return false;
            entries.push_back(std::move(entry));
        }
        r.bump();  // the closing brace counts toward a missing-field position
        const size_t end = r.pos();
        if (!have_tag) return r.missing_field(T::json_tag);

        return with_variant(index, [&](auto i) {
            using V = VariantRecord<decltype(i)::value>;
            V& fields = out.value.template emplace<decltype(i)::value>();
            uint64_t seen = 0;
            for (const auto& entry : entries) {
                // Read again from just past its key: a repeated field is
                // reported there, any other from its value on.
                r.seek(entry.after_key);
                bool ok = true;
                if (!Codec<V>::read_member(r, fields, entry.key, seen, ok)) continue;  // not this variant's
                if (!ok) return false;
            }
            r.seek(end);
            return Codec<V>::finish_object(r, fields, seen);
        });
    }

    static bool read_array(Reader& r, T& out) {
        bool first = true;
        const Next s = r.next_element(first);
        if (s == Next::Failed) return false;
        if (s == Next::End) {
            r.bump();
            return r.missing_field(T::json_tag);
        }
        size_t index = 0;
        if (!read_tag(r, index)) return false;

        return with_variant(index, [&](auto i) {
            using V = VariantRecord<decltype(i)::value>;
            V& fields = out.value.template emplace<decltype(i)::value>();
            static const std::string short_text =
                "struct variant " + std::string(T::json_name) + "::" + std::string(V::json_name) + " with " +
                std::to_string(Codec<V>::kFieldCount) + (Codec<V>::kFieldCount == 1 ? " element" : " elements");
            if (!Codec<V>::read_elements(r, fields, first, short_text)) return false;
            // Count what stands after the variant's fields, up to the closing
            // bracket (consumed).
            size_t count = Codec<V>::kFieldCount;
            for (;;) {
                const Next n = r.next_element(first);
                if (n == Next::Failed) return false;
                if (n == Next::End) break;
                if (!r.skip_value()) return false;
                ++count;
            }
            r.bump();
            if (count == Codec<V>::kFieldCount) return true;
            std::string message = "invalid length " + std::to_string(count) + ", expected " +
                                  std::to_string(Codec<V>::kFieldCount) +
                                  (Codec<V>::kFieldCount == 1 ? " element in sequence" : " elements in sequence");
            return r.fail_here(std::move(message));
        });
    }
};

}  // namespace krovel::json
