/*
 * Tests how a symmetric key source is read from JSON and then turned into a key. The reader takes
 * either an object whose "kind" may stand anywhere and whose unknown keys are skipped, or an array
 * holding the kind followed by its fields in order. Its errors carry a message ending in a line
 * and column. Holder shows the source as an optional field of a larger request.
 * decode_symmetric_key_source then prefers a source over the plain base64 text, passes managed
 * references through, and requires inline or plain text to decode to exactly 32 bytes, naming the
 * given argument in its errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ffi/key_source.hpp"
#include "json/json.hpp"

namespace {

using krovel::ffi::FfiSymmetricKeySource;
using krovel::ffi::decode_base64_key_arg;
using krovel::ffi::decode_symmetric_key_source;

// Base64 of the bytes 0..31.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A request record holding an optional key source, as the exports have.
struct Holder {
    // Absent and null both leave this empty, as OptionalFieldOfARequest checks.
    std::optional<FfiSymmetricKeySource> key_source;
    static constexpr std::string_view json_name = "Holder";
    static constexpr auto json_fields() {
        return std::make_tuple(krovel::json::optional("key_source", &Holder::key_source));
    }
};

// Returns "<ok>" in place of a message, so a case that wrongly succeeds fails the comparison with
// a readable value.
std::string read_error(std::string_view text) {
    auto r = krovel::json::read_text<FfiSymmetricKeySource>(text);
    return r.ok() ? std::string("<ok>") : r.error().message;
}

// When kind is inline, a provider_name of 5 is skipped unchecked, while for managed_reference a
// non-string provider_name is an error (see Messages); an empty key_reference is accepted.
TEST(KeySourceReader, AcceptedForms) {
    struct Case {
        const char* name;
        const char* json;
        bool is_inline;
        std::string first;                  // key_b64 or key_reference
        std::optional<std::string> second;  // provider_name
    } cases[] = {
        {"inline", R"({"kind":"inline","key_b64":"abc"})", true, "abc", std::nullopt},
        {"kind after the field", R"({"key_b64":"abc","kind":"inline"})", true, "abc", std::nullopt},
        {"extra keys ignored", R"({"kind":"inline","provider_name":5,"key_b64":"abc","x":{"y":[1]}})", true, "abc",
         std::nullopt},
        {"managed with provider", R"({"kind":"managed_reference","key_reference":"k","provider_name":"p"})", false,
         "k", "p"},
        {"managed, provider absent", R"({"kind":"managed_reference","key_reference":""})", false, "", std::nullopt},
        {"managed, provider null", R"({"provider_name":null,"key_reference":"k","kind":"managed_reference"})", false,
         "k", std::nullopt},
        {"inline array", R"(["inline","abc"])", true, "abc", std::nullopt},
        {"managed array with null", R"(["managed_reference","k",null])", false, "k", std::nullopt},
        {"managed array with provider", R"( [ "managed_reference" , "k" , "p" ] )", false, "k", "p"},
    };
    for (const auto& c : cases) {
        auto r = krovel::json::read_text<FfiSymmetricKeySource>(c.json);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        if (c.is_inline) {
            // Index 0 is the Inline alternative of the variant, index 1 the ManagedReference one.
            ASSERT_EQ(r->value.index(), 0u) << c.name;
            EXPECT_EQ(std::string_view(std::get<0>(r->value).key_b64), c.first) << c.name;
        } else {
            ASSERT_EQ(r->value.index(), 1u) << c.name;
            EXPECT_EQ(std::get<1>(r->value).key_reference, c.first) << c.name;
            EXPECT_EQ(std::get<1>(r->value).provider_name, c.second) << c.name;
        }
    }
}

// Columns count from 1 and point at the last character read when the error was found. In
// {"kind":1}, column 9 is the 1. A duplicate key is reported at its closing quote. A missing field
// is reported at the object's closing brace or the array's closing bracket, as with column 2 for
// []. A value is type-checked even before kind is known, and the syntax inside skipped values is
// still checked.
TEST(KeySourceReader, Messages) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    } cases[] = {
        {"unknown kind", R"({"kind":"Inline","key_b64":"a"})",
         "unknown variant `Inline`, expected `inline` or `managed_reference` at line 1 column 16"},
        {"kind not a string", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {"array name not a string", R"([true,"a"])",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        {"second kind", R"({"kind":"inline","kind":"inline"})", "duplicate field `kind` at line 1 column 23"},
        {"no kind", R"({"key_b64":"a"})", "missing field `kind` at line 1 column 15"},
        {"empty array", "[]", "missing field `kind` at line 1 column 2"},
        {"key_b64 twice", R"({"kind":"inline","key_b64":"a","key_b64":"b"})",
         "duplicate field `key_b64` at line 1 column 40"},
        {"provider_name twice",
         R"({"kind":"managed_reference","key_reference":"k","provider_name":null,"provider_name":"p"})",
         "duplicate field `provider_name` at line 1 column 84"},
        {"inline without key_b64", R"({"kind":"inline","key_reference":"k"})",
         "missing field `key_b64` at line 1 column 37"},
        {"managed without key_reference", R"({"kind":"managed_reference","provider_name":"p"})",
         "missing field `key_reference` at line 1 column 48"},
        {"key_b64 not a string", R"({"key_b64":32,"kind":"inline"})",
         "invalid type: integer `32`, expected a string at line 1 column 13"},
        {"provider_name not a string", R"({"kind":"managed_reference","key_reference":"k","provider_name":[1]})",
         "invalid type: sequence, expected a string at line 1 column 64"},
        {"inline array, no field", R"(["inline"])",
         "invalid length 0, expected struct variant FfiSymmetricKeySource::Inline with 1 element at line 1 column 10"},
        {"inline array, two fields", R"(["inline","a","b"])",
         "invalid length 2, expected 1 element in sequence at line 1 column 18"},
        {"managed array, one field", R"(["managed_reference","k"])",
         "invalid length 1, expected struct variant FfiSymmetricKeySource::ManagedReference with 2 elements at line 1 "
         "column 25"},
        {"managed array, no field", R"(["managed_reference"])",
         "invalid length 0, expected struct variant FfiSymmetricKeySource::ManagedReference with 2 elements at line 1 "
         "column 21"},
        {"managed array, three fields", R"(["managed_reference","k",null,1])",
         "invalid length 3, expected 2 elements in sequence at line 1 column 32"},
        {"array field of the wrong type", R"(["inline",7])",
         "invalid type: integer `7`, expected a string at line 1 column 11"},
        {"a string", R"("inline")",
         "invalid type: string \"inline\", expected internally tagged enum FfiSymmetricKeySource at line 1 column 8"},
        {"a number", "12", "invalid type: integer `12`, expected internally tagged enum FfiSymmetricKeySource at line 1 "
                           "column 2"},
        {"syntax in a skipped value", R"({"kind":"inline","x":[1,}])", "expected value at line 1 column 25"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.name;
}

// The nested error's column counts from the start of the whole request: column 25 is the closing
// quote of "x".
TEST(KeySourceReader, OptionalFieldOfARequest) {
    auto absent = krovel::json::read_text<Holder>("{}");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->key_source.has_value());
    auto null = krovel::json::read_text<Holder>(R"({"key_source":null})");
    ASSERT_TRUE(null.ok());
    EXPECT_FALSE(null->key_source.has_value());
    auto bad = krovel::json::read_text<Holder>(R"({"key_source":{"kind":"x"}})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "unknown variant `x`, expected `inline` or `managed_reference` at line 1 column 25");
}

FfiSymmetricKeySource inline_source(std::string text) {
    return FfiSymmetricKeySource{FfiSymmetricKeySource::Inline(std::move(text))};
}

// kKey decodes to the bytes 0 to 31, so byte 31 is 31 and byte 1 is 1. The third argument is only
// the name used in error messages.
TEST(DecodeSymmetricKeySource, RulesInOrder) {
    // An inline source wins; the plain text is not looked at.
    auto a = decode_symmetric_key_source(inline_source(kKey), std::string("not base64!"), "key_b64");
    ASSERT_TRUE(a.ok()) << a.error().fmt();
    ASSERT_TRUE(a->is_inline());
    EXPECT_EQ(a->inline_key()->data()[31], 31);

    // A managed source moves over unchanged, empty reference included.
    auto b = decode_symmetric_key_source(
        FfiSymmetricKeySource{FfiSymmetricKeySource::ManagedReference{"", std::string("p")}}, kKey, "key_b64");
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->is_managed());
    EXPECT_EQ(*b->managed_reference(), (krovel::providers::ManagedSymmetricKeyReference{"", std::string("p")}));

    // No source: the plain text.
    auto c = decode_symmetric_key_source(std::nullopt, kKey, "key_b64");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->inline_key()->data()[1], 1);
}

// Each message starts with "Invalid input:" and names the given argument. Base64 errors come
// before the length check: 43 characters lacks the final pad, and "a b=" has a space at offset 1.
// Empty text decodes to zero bytes, so it fails as a wrong length rather than as missing input.
TEST(DecodeSymmetricKeySource, Failures) {
    struct Case {
        const char* name;
        std::optional<FfiSymmetricKeySource> source;
        std::optional<std::string> plain;
        const char* arg;
        const char* message;
    };
    Case cases[] = {
        {"neither", std::nullopt, std::nullopt, "key_b64",
         "Invalid input: missing symmetric key input: provide either key_source or key_b64"},
        {"neither, rewrap pair", std::nullopt, std::nullopt, "new_key_b64",
         "Invalid input: missing symmetric key input: provide either key_source or new_key_b64"},
        {"plain key missing final pad", std::nullopt, kKey.substr(0, 43), "current_key_b64",
         "Invalid input: invalid base64 for current_key_b64: Invalid padding"},
        {"inline source not base64", inline_source("a b="), std::nullopt, "key_b64",
         "Invalid input: invalid base64 for key_b64: Invalid symbol 32, offset 1."},
        {"31 bytes", std::nullopt, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "key_b64",
         "Invalid input: key_b64 must decode to exactly 32 bytes"},
        {"33 bytes", inline_source("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), std::nullopt, "key_b64",
         "Invalid input: key_b64 must decode to exactly 32 bytes"},
        {"empty text", std::nullopt, "", "managed_symmetric_key_provider.keys",
         "Invalid input: managed_symmetric_key_provider.keys must decode to exactly 32 bytes"},
    };
    // cases is not const, so each source can be moved into the call.
    for (auto& c : cases) {
        auto r = decode_symmetric_key_source(std::move(c.source), c.plain, c.arg);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().fmt(), c.message) << c.name;
    }
}

// Move construction and move assignment must both leave key_b64 empty; the assigned-to object
// starts default-constructed.
TEST(DecodeSymmetricKeySource, MovedFromInlineSourceHoldsNoKeyText) {
    FfiSymmetricKeySource::Inline src(kKey);
    FfiSymmetricKeySource::Inline moved(std::move(src));
    EXPECT_TRUE(src.key_b64.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::string_view(moved.key_b64), kKey);
    FfiSymmetricKeySource::Inline assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.key_b64.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::string_view(assigned.key_b64), kKey);
}

}  // namespace
