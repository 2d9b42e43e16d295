// JSON shapes of declared records, for the host developer's reference: each
// record's keys in order with their types, whether they are required,
// optional or defaulted (and the default, written by the record's own
// writer), the accepted strings of enumerations, and every nested record
// described once. Everything comes from the same field tables the reader and
// the writer use, so the text cannot drift from what the library accepts.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "crypto/secure_buffer.hpp"
#include "ffi/large_result.hpp"
#include "json/in_place_text.hpp"
#include "json/json.hpp"
#include "json/tagged.hpp"
#include "local/envelope_artifact.hpp"
#include "local/tdf_artifact.hpp"

namespace krovel::reference {

// The records described so far, by name, each with its section text.
struct Sections {
    std::vector<std::string> order;
    std::map<std::string, std::string> text;
    std::set<std::string> meanings_used;  // "record.key" of each absent meaning shown
};

// Optional fields that the code reading the record gives a value of its own
// when the field is absent or null, where the field table can only say
// "none". Each entry must name an optional field of a described record
// (`unused_absent_meanings` lists those that named none).
struct AbsentMeaning {
    std::string_view record;
    std::string_view key;
    std::string_view meaning;
};
inline constexpr AbsentMeaning kAbsentMeanings[] = {
    // The client options build an in-memory provider from a config
    // without a kind.
    {"FfiManagedSymmetricKeyProviderConfig", "kind", "`\"in_memory\"`"},
};

inline const AbsentMeaning* absent_meaning(std::string_view record, std::string_view key) {
    for (const AbsentMeaning& m : kAbsentMeanings) {
        if (m.record == record && m.key == key) return &m;
    }
    return nullptr;
}

// The entries of kAbsentMeanings that matched no optional field.
inline std::vector<std::string> unused_absent_meanings(const Sections& out) {
    std::vector<std::string> unused;
    for (const AbsentMeaning& m : kAbsentMeanings) {
        std::string name = std::string(m.record) + "." + std::string(m.key);
        if (out.meanings_used.count(name) == 0) unused.push_back(std::move(name));
    }
    return unused;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
    using inner = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {
    using inner = V;
};

template <class T>
void describe_record(Sections& out);

template <class T>
struct IsInPlaceText : std::false_type {};
template <class O>
struct IsInPlaceText<json::InPlaceText<O>> : std::true_type {};

template <class T>
struct IsRecordWithLargeField : std::false_type {};
template <class R, size_t I>
struct IsRecordWithLargeField<ffi::RecordWithLargeField<R, I>> : std::true_type {
    using record = R;
};

template <class M, class C = json::Codec<M>>
std::string type_text(Sections& out);

// A result's large text shows an artifact record under the artifact's own
// key ("tdf", "envelope": the artifact bytes are that record's JSON) and a
// base64 text under every other key.
inline std::string large_text_type(Sections& out, std::string_view key) {
    if (key == "tdf") return type_text<local::LocalTdfArtifact>(out);
    if (key == "envelope") return type_text<local::LocalEnvelopeArtifact>(out);
    return "string";
}

// The type of a value of type `M` read through codec `C`, as the reference
// names it; nested records are described in `out` as a side effect.
template <class M, class C>
std::string type_text(Sections& out) {
    if constexpr (IsRecordWithLargeField<M>::value) {
        return type_text<typename IsRecordWithLargeField<M>::record>(out);
    } else if constexpr (std::is_same_v<C, json::AsUsize>) {
        return "integer (0 to 18446744073709551615)";
    } else if constexpr (IsOptional<M>::value) {
        return type_text<typename IsOptional<M>::inner>(out);
    } else if constexpr (std::is_same_v<M, std::string> ||
                         std::is_base_of_v<
                             std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>, M>) {
        return "string";
    } else if constexpr (IsInPlaceText<M>::value) {
        return "string";
    } else if constexpr (std::is_same_v<M, bool>) {
        return "boolean";
    } else if constexpr (std::is_same_v<M, uint64_t>) {
        return "integer (0 to 18446744073709551615)";
    } else if constexpr (std::is_same_v<M, uint8_t>) {
        return "integer (0 to 255)";
    } else if constexpr (std::is_same_v<M, json::RawSpan>) {
        return "any JSON value";
    } else if constexpr (json::JsonEnum<M>) {
        return "string: " + json::enum_expected<M>();
    } else if constexpr (IsVector<M>::value) {
        const std::string inner = type_text<typename IsVector<M>::inner>(out);
        if (inner.rfind("string: ", 0) == 0) return "array of strings, each " + inner.substr(8);
        if (inner.front() == '`') return "array of " + inner;
        return "array of " + inner + "s";
    } else if constexpr (IsMap<M>::value) {
        return "object of " + type_text<typename IsMap<M>::inner>(out) + " values";
    } else if constexpr (json::JsonTagged<M> || json::JsonRecord<M>) {
        describe_record<M>(out);
        return "`" + std::string(M::json_name) + "`";
    } else {
        static_assert(sizeof(M) == 0, "no reference text for this type");
    }
}

template <class F>
std::string presence_text(Sections& out, const F& field) {
    using M = typename F::value_type;
    if constexpr (F::kind == json::FieldClass::Defaulted) {
        // The default, written by the record's own writer.
        typename F::owner probe{};
        field.apply_default(probe);
        return "absent: `" + json::to_json<M, typename F::codec>(probe.*field.member) + "`; null refused";
    } else if constexpr (F::kind == json::FieldClass::Required) {
        return "required";
    } else {
        std::string text = "optional: null or absent means ";
        const std::string_view record = F::owner::json_name;
        if (const AbsentMeaning* m = absent_meaning(record, field.key)) {
            text += m->meaning;
            out.meanings_used.insert(std::string(record) + "." + std::string(field.key));
        } else {
            text += "none";
        }
        // Only a field without a default must have its element in the
        // array form.
        if constexpr (F::kind != json::FieldClass::Optional) text += "; an array may end before it";
        if constexpr (F::kind == json::FieldClass::OptionalOmitted) text += "; left out when written without a value";
        return text;
    }
}

template <class F>
std::string field_type_text(Sections& out, const F& field) {
    using M = typename F::value_type;
    if constexpr (std::is_same_v<M, ffi::LargeText>) {
        return large_text_type(out, field.key);
    } else {
        return type_text<M, typename F::codec>(out);
    }
}

template <class T>
void describe_fields(Sections& out, std::string& text) {
    text += "| key | type | presence |\n|---|---|---|\n";
    std::apply(
        [&](const auto&... field) {
            ((text += "| `" + std::string(field.key) + "` | " + field_type_text(out, field) + " | " +
                      presence_text(out, field) + " |\n"),
             ...);
        },
        T::json_fields());
}

template <class T>
void describe_record(Sections& out) {
    const std::string name(T::json_name);
    if (out.text.count(name) != 0) return;
    // Claimed before the nested records, which follow it and may refer back.
    out.text[name];
    out.order.push_back(name);
    std::string text = "### `" + name + "`\n\n";
    if constexpr (json::JsonTagged<T>) {
        text += "An object whose `" + std::string(T::json_tag) +
                "` member names one of the forms below (the other members are that form's), or an array of the "
                "form's name followed by its values in order, as for a record.\n\n";
        std::apply(
            [&](const auto&... v) {
                (([&] {
                     using V = typename std::remove_cvref_t<decltype(v)>::record;
                     text += "`\"" + std::string(T::json_tag) + "\": \"" + std::string(v.tag) + "\"`:\n\n";
                     describe_fields<V>(out, text);
                     text += "\n";
                 }()),
                 ...);
            },
            T::json_variants());
    } else {
        describe_fields<T>(out, text);
        text += "\n";
    }
    out.text[name] = std::move(text);
}

}  // namespace krovel::reference
