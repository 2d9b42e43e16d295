// The JSON engine's messages, positions and written bytes, on test-only
// records that exercise every field class and value type.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/tagged.hpp"

namespace krovel {

// The three enumerators are paired, in order, with the names in EnumTable<Profile> below. Pair and
// Single have two names and one name, so that the enumeration messages can be checked in their
// "one of", "`a` or `b`" and single-name forms.
enum class Profile { Tdf, Envelope, DetachedSignature };
enum class Pair { Mtls, Dpop };
enum class Single { Only };

template <>
struct json::EnumTable<Profile> {
    // The wire names for Profile. Messages list them in this order, as in "expected one of `tdf`,
    // `envelope`, `detached_signature`". Matching is on every byte and is case-sensitive.
    static constexpr std::string_view strings[] = {"tdf", "envelope", "detached_signature"};
};
template <>
struct json::EnumTable<Pair> {
    // With two names, an unknown variant is reported as "expected `mtls` or `dpop`". Scalars
    // writes its Pair::Mtls default as "mtls", which shows that the first name stands for the
    // first enumerator.
    static constexpr std::string_view strings[] = {"mtls", "dpop"};
};
template <>
struct json::EnumTable<Single> {
    // With one name, the message is "expected `only`", with no "one of" and no "or".
    static constexpr std::string_view strings[] = {"only"};
};

namespace {

// A non-default allocator, as a wiping one would be.
template <class T>
struct TrackingAllocator : std::allocator<T> {
    // Rebinding is declared here so that a container rebinding this allocator to its node or
    // element type gets TrackingAllocator<U>, and not any rebind inherited from std::allocator<T>.
    template <class U>
    struct rebind {
        using other = TrackingAllocator<U>;
    };
    TrackingAllocator() = default;
    // The converting constructor lets a container build a rebound allocator from the one it was
    // given. It carries no state, so any two copies are interchangeable.
    template <class U>
    TrackingAllocator(const TrackingAllocator<U>&) {}
};

// A map whose values are strings using a non-default allocator. It checks that the reader and
// writer handle string types other than std::string, both as values and inside a map.
struct Keys {
    std::map<std::string, std::basic_string<char, std::char_traits<char>, TrackingAllocator<char>>> keys;
    static constexpr std::string_view json_name = "Keys";
    // Defaulted: an absent "keys" member leaves the map empty, and no error is raised.
    static constexpr auto json_fields() { return std::make_tuple(json::defaulted("keys", &Keys::keys)); }
};

// A small nested record. "a" must be present, and "b" is written as null when none, as in
// {"a":"p","b":null}. In array form it reads from two elements, such as ["p",null].
struct Inner {
    std::string a;
    std::optional<std::string> b;
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("a", &Inner::a), json::optional("b", &Inner::b));
    }
};

// One field of each field class: required (s, n), optional (o, e), defaulted (l, m) and optional
// with default (i). Array form therefore expects 7 elements, and absent or null optional fields
// are still written, as null.
struct Probe {
    std::string s;
    uint64_t n = 0;
    std::optional<std::string> o;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    std::optional<Profile> e;
    std::optional<Inner> i;
    static constexpr std::string_view json_name = "Probe";
    static constexpr auto json_fields() {
        // The tuple order fixes both the order in which fields are written, whatever order the
        // keys arrive in, and the position of each field in the array form.
        return std::make_tuple(json::required("s", &Probe::s), json::required("n", &Probe::n),
                               json::optional("o", &Probe::o), json::defaulted("l", &Probe::l),
                               json::defaulted("m", &Probe::m), json::optional("e", &Probe::e),
                               json::optional_defaulted("i", &Probe::i));
    }
};

// Scalar defaults, word-sized counts, u8 and required enumerations.
struct Scalars {
    // The member initialiser 0 is not what an absent "version" reads as. The descriptor's third
    // argument makes it 1, as the "defaults" case shows.
    uint64_t version = 0;
    std::string hash;
    uint64_t count = 0;
    uint8_t small = 0;
    Pair pair = Pair::Mtls;
    Single single = Single::Only;
    static constexpr std::string_view json_name = "Scalars";
    static constexpr auto json_fields() {
        // AsUsize only changes the type named in messages ("expected usize" rather than u64).
        // "small" is bounded to 0..255 and reported as u8.
        return std::make_tuple(json::defaulted("version", &Scalars::version, 1),
                               json::defaulted("hash", &Scalars::hash), json::defaulted<json::AsUsize>("count", &Scalars::count),
                               json::defaulted("small", &Scalars::small),
                               json::defaulted("pair", &Scalars::pair), json::defaulted("single", &Scalars::single));
    }
};

// One required enumeration. It is used to check every accepted and refused form of an enumeration
// value, and the singular "1 element" in array-form length messages.
struct One {
    Profile p = Profile::Tdf;
    static constexpr std::string_view json_name = "One";
    static constexpr auto json_fields() { return std::make_tuple(json::required("p", &One::p)); }
};

// A record chosen by its "kind" member, as key sources are.
struct Shape {
    // The "kind" member picks which alternative is read. In the array form the tag comes first, as
    // in ["square","1"]. An unknown tag is reported like an unknown enumeration name.
    struct Square {
        std::string side;
        static constexpr std::string_view json_name = "Square";
        static constexpr auto json_fields() { return std::make_tuple(json::required("side", &Square::side)); }
    };
    struct Circle {
        std::string radius;
        static constexpr std::string_view json_name = "Circle";
        static constexpr auto json_fields() { return std::make_tuple(json::required("radius", &Circle::radius)); }
    };
    // Holds whichever alternative the tag named.
    std::variant<Square, Circle> value;

    static constexpr std::string_view json_name = "Shape";
    // In object form the tag member may come after the alternative's own members, as in
    // {"side":"1","kind":...}.
    static constexpr std::string_view json_tag = "kind";
    static constexpr auto json_variants() {
        // The tag strings, listed in messages as "expected `square` or `circle`".
        return std::make_tuple(json::variant<Square>("square"), json::variant<Circle>("circle"));
    }
};

// The key has 19 bytes, so {"<key>":1} is 25 bytes long. A key with one byte changed is skipped as
// unknown, and the missing field is reported at the closing brace, column 25.
struct LongKey {
    uint64_t v = 0;
    static constexpr std::string_view json_name = "LongKey";
    static constexpr auto json_fields() { return std::make_tuple(json::required("a_longer_field_name", &LongKey::v)); }
};

// Optional members left out of the object form when none, around a
// required one, so that the separators on either side are exercised.
struct Sparse {
    // optional_omitted fields are left out of the written object when none, and null reads as
    // none. With head, mid and tail each present or absent, the commas before, between and after
    // "s" are all exercised.
    std::optional<std::string> head;
    std::string s;
    std::optional<Inner> mid;
    std::optional<std::string> tail;
    static constexpr std::string_view json_name = "Sparse";
    static constexpr auto json_fields() {
        // In array form an omitted-optional field may be left off. Yet an empty array reports
        // "invalid length 1", because head counts as given and the read stops at the required "s".
        return std::make_tuple(json::optional_omitted("head", &Sparse::head), json::required("s", &Sparse::s),
                               json::optional_omitted("mid", &Sparse::mid),
                               json::optional_omitted("tail", &Sparse::tail));
    }
};

// A record holding a list of itself. In array form each Deep adds one bracket and each list
// another, so nested brackets alternate between the two.
struct Deep {
    std::vector<Deep> d;
    static constexpr std::string_view json_name = "Deep";
    static constexpr auto json_fields() { return std::make_tuple(json::defaulted("d", &Deep::d)); }
};

// "=" and the written form on success, the reader's message on failure.
template <class T>
std::string read_outcome(std::string_view input, bool bytes = true) {
    // bytes picks read_bytes, which checks UTF-8 in the strings it reads into values or keys.
    // Otherwise read_text is used. A failed read converts to false.
    auto r = bytes ? json::read_bytes<T>(input) : json::read_text<T>(input);
    // The message is returned whole, position included, so every case compares the exact wording
    // and the line and column.
    if (!r) return r.error().message;
    // The "=" prefix marks success, so a written form can never be mistaken for a message. Writing
    // with to_json also checks normalisation: declared field order, defaults filled in, unknown
    // keys dropped.
    return "=" + json::to_json(*r);
}

struct Case {
    const char* name;
    std::string input;
    // Compared whole, against read_outcome's result.
    std::string expected;  // "=" and the written form on success, the message on failure
};

// The written form of the smallest Probe that reads: s "x" and n 1. Optional fields come out as
// null and defaulted ones as empty, never left out.
const char* const kProbeOut = R"(={"s":"x","n":1,"o":null,"l":[],"m":{},"e":null,"i":null})";

TEST(JsonEngineTest, SyntaxMessagesAndPositions) {
    // Columns count bytes on the line. An error at a byte reports that byte's column: in
    // `{"s":"x","n":1} x` the x is byte 17. At end of input the column is the number of bytes
    // read: `{"s":"x"` reports 8, and empty input reports 0. A leading byte-order mark is not
    // skipped.
    const Case cases[] = {
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"only whitespace", " \t\r", "EOF while parsing a value at line 1 column 3"},
        {"trailing whitespace reads", "{\"s\":\"x\",\"n\":1} \n", kProbeOut},
        {"trailing byte", "{\"s\":\"x\",\"n\":1} x", "trailing characters at line 1 column 17"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"eof in object", "{\"s\":\"x\"", "EOF while parsing an object at line 1 column 8"},
        {"eof after comma in read object", "{\"s\":\"x\",", "EOF while parsing a value at line 1 column 9"},
        {"eof after comma in skipped object", "{\"z\":{\"a\":1,", "EOF while parsing an object at line 1 column 12"},
        {"eof between key and colon", "{\"s\"", "EOF while parsing an object at line 1 column 4"},
        {"missing colon", "{\"s\" \"x\"}", "expected `:` at line 1 column 6"},
        {"missing comma in object", "{\"s\":\"x\" \"n\":1}", "expected `,` or `}` at line 1 column 10"},
        {"trailing comma in read object", "{\"s\":\"x\",}", "trailing comma at line 1 column 10"},
        {"comma before key", "{,}", "key must be a string at line 1 column 2"},
        {"non-string key", "{1:2}", "key must be a string at line 1 column 2"},
        {"missing comma in list", "{\"l\":[\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 11"},
        {"trailing comma in read list", "{\"l\":[\"a\",]}", "trailing comma at line 1 column 11"},
        {"eof in list", "{\"l\":[\"a\"", "EOF while parsing a list at line 1 column 9"},
        {"eof after comma in list", "{\"l\":[\"a\",", "EOF while parsing a value at line 1 column 10"},
        {"eof after comma in skipped list", "{\"z\":[1,", "EOF while parsing a value at line 1 column 8"},
        {"trailing comma in skipped list", "{\"z\":[1,]}", "expected value at line 1 column 9"},
        {"trailing comma in skipped object", "{\"z\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
        {"eof in string", "{\"s\":\"x", "EOF while parsing a string at line 1 column 7"},
        {"eof in escape", "{\"s\":\"\\", "EOF while parsing a string at line 1 column 7"},
        {"bad escape letter", "{\"s\":\"\\x\"}", "invalid escape at line 1 column 8"},
        {"bad hex digit counts to the fourth", "{\"s\":\"\\u1G34\"}", "invalid escape at line 1 column 12"},
        {"hex escape cut by end", "{\"s\":\"\\u12", "EOF while parsing a string at line 1 column 10"},
        {"lone trailing surrogate", "{\"s\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
        {"leading surrogate then quote", "{\"s\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 13"},
        {"leading surrogate then other escape", "{\"s\":\"\\uD800\\n\"}",
         "unexpected end of hex escape at line 1 column 14"},
        {"leading surrogate then non-trailing", "{\"s\":\"\\uD800\\u0041\"}",
         "lone leading surrogate in hex escape at line 1 column 18"},
        {"lone surrogates pass in skipped strings", "{\"z\":\"\\uDC00\\uD800\",\"s\":\"x\",\"n\":1}", kProbeOut},
        {"control byte in read string", std::string("{\"s\":\"a\x01\"}"),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"control byte in skipped string", std::string("{\"z\":\"a\x01\"}"),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"leading zero", "{\"n\":01}", "invalid number at line 1 column 7"},
        {"minus without digit", "{\"n\":-}", "invalid number at line 1 column 7"},
        {"point without digit", "{\"n\":1.}", "invalid number at line 1 column 8"},
        {"exponent without digit", "{\"n\":1e}", "invalid number at line 1 column 8"},
        {"read number cut after point", "{\"n\":1.", "EOF while parsing a value at line 1 column 7"},
        {"read number cut after minus", "{\"n\":-", "EOF while parsing a value at line 1 column 6"},
        {"skipped number cut after minus", "{\"z\":-", "invalid number at line 1 column 6"},
        {"skipped number cut after point", "{\"z\":1.", "invalid number at line 1 column 7"},
        {"overflow", "{\"n\":1e400}", "number out of range at line 1 column 10"},
        {"negative overflow", "{\"n\":-1e400}", "number out of range at line 1 column 11"},
        {"overflow passes when skipped", "{\"z\":1e400,\"s\":\"x\",\"n\":1}", kProbeOut},
        {"bad literal", "{\"s\":nul}", "expected ident at line 1 column 9"},
        {"bad literal in skipped value", "{\"x\":tru}", "expected ident at line 1 column 9"},
        {"literal cut by end", "{\"s\":nu", "EOF while parsing a value at line 1 column 7"},
        {"byte that begins no value", "{\"s\":x}", "expected value at line 1 column 6"},
        {"position after line feeds", "{\n\"s\":\"x\",\n\"n\":-1}",
         "invalid value: integer `-1`, expected u64 at line 3 column 6"},
    };
    // Reading a value and skipping one under an unknown key ("z", "x") are checked apart. They
    // differ in messages and strictness: a trailing comma in a skipped object reports "key must be
    // a string". Numbers cut after minus or point report "invalid number" rather than EOF.
    // Overflow and lone surrogates pass when skipped.
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<Probe>(c.input), c.expected) << c.name;
    }
}

TEST(JsonEngineTest, MappingMessagesAndPositions) {
    // A number with a fraction or exponent is floating point even when integral, so 1e3 reports
    // `1000.0`. Past the u64 range an integer reads as a float. Arrays and objects are refused at
    // the column before their opening byte, and a duplicate key is refused at its closing quote,
    // before its colon.
    const Case cases[] = {
        {"largest u64", "{\"s\":\"x\",\"n\":18446744073709551615}",
         R"(={"s":"x","n":18446744073709551615,"o":null,"l":[],"m":{},"e":null,"i":null})"},
        {"u64 plus one", "{\"n\":18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 25"},
        {"negative", "{\"n\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {"exponent", "{\"n\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
        {"fraction", "{\"n\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
        {"minus zero", "{\"n\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
        {"underflow reads as zero", "{\"n\":1e-400}",
         "invalid type: floating point `0.0`, expected u64 at line 1 column 11"},
        {"below signed range", "{\"n\":-9223372036854775809}",
         "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 25"},
        {"string for number", "{\"n\":\"5\"}", "invalid type: string \"5\", expected u64 at line 1 column 8"},
        {"boolean for number", "{\"n\":true}", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
        {"array for number, before the bracket", "{\"n\":[1]}",
         "invalid type: sequence, expected u64 at line 1 column 5"},
        {"object for number, before the brace", "{\"n\":{}}", "invalid type: map, expected u64 at line 1 column 5"},
        {"null for required text", "{\"s\":null}", "invalid type: null, expected a string at line 1 column 9"},
        {"escaped string description", "{\"s\":1,\"z\":0}", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {"string description escapes", "{\"n\":\"a\\\"\\\\\\t\\u0000\\u001f\xc3\xa9\"}",
         "invalid type: string \"a\\\"\\\\\\t\\0\\u{1f}\xc3\xa9\", expected u64 at line 1 column 28"},
        {"bad optional literal", "{\"o\":nul}", "expected ident at line 1 column 9"},
        {"null in defaulted list", "{\"l\":null}", "invalid type: null, expected a sequence at line 1 column 9"},
        {"object for list", "{\"l\":{}}", "invalid type: map, expected a sequence at line 1 column 5"},
        {"array for map", "{\"m\":[]}", "invalid type: sequence, expected a map at line 1 column 5"},
        {"number in map", "{\"m\":{\"a\":1}}", "invalid type: integer `1`, expected a string at line 1 column 11"},
        {"wrong type for record", "{\"i\":5}", "invalid type: integer `5`, expected struct Inner at line 1 column 6"},
        {"null for nested record", "{\"s\":\"x\",\"n\":1,\"i\":null}", kProbeOut},
        {"error inside nested record", "{\"i\":{}}", "missing field `a` at line 1 column 7"},
        {"missing field at the closing brace", "{\"s\":\"x\"}", "missing field `n` at line 1 column 9"},
        {"first missing field is named", "{\"n\":1}", "missing field `s` at line 1 column 7"},
        {"duplicate before the colon", "{\"s\":\"x\",\"s\" :\"y\"}", "duplicate field `s` at line 1 column 13"},
        {"duplicate after null", "{\"o\":null,\"o\":\"x\"}", "duplicate field `o` at line 1 column 13"},
        {"duplicate before closing brace", "{\"s\":\"t\",\"s\"}", "duplicate field `s` at line 1 column 12"},
        {"duplicate at end of input", "{\"s\":\"t\",\"s\" ", "duplicate field `s` at line 1 column 13"},
        {"duplicate reported before missing", "{\"s\":\"x\",\"s\":\"y\"}", "duplicate field `s` at line 1 column 12"},
        {"escaped key matches", "{\"\\u0073\":\"x\",\"n\":1}", kProbeOut},
        {"key differing in case is skipped", "{\"S\":1,\"s\":\"x\",\"n\":1}", kProbeOut},
        {"unknown keys dropped, order normalised",
         "{\"i\":{\"b\":\"q\",\"a\":\"p\"},\"z\":[{\"y\":[1,{}]}],\"n\":2,\"s\":\"x\"}",
         R"(={"s":"x","n":2,"o":null,"l":[],"m":{},"e":null,"i":{"a":"p","b":"q"}})"},
        {"map keeps later value, writes in byte order", "{\"s\":\"x\",\"n\":1,\"m\":{\"b\":\"1\",\"B\":\"2\",\"a\":\"3\",\"b\":\"4\"}}",
         R"(={"s":"x","n":1,"o":null,"l":[],"m":{"B":"2","a":"3","b":"4"},"e":null,"i":null})"},
        {"nul from escape keeps its length", "{\"s\":\"a\\u0000b\",\"n\":1}",
         R"(={"s":"a\u0000b","n":1,"o":null,"l":[],"m":{},"e":null,"i":null})"},
        {"surrogate pair", "{\"s\":\"\\uD83D\\uDE00\",\"n\":1}",
         "={\"s\":\"\xF0\x9F\x98\x80\",\"n\":1,\"o\":null,\"l\":[],\"m\":{},\"e\":null,\"i\":null}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<Probe>(c.input), c.expected) << c.name;
    }
}

TEST(JsonEngineTest, ArrayForm) {
    // In array form reading stops after the last field. For `["x",1,null,[],{},null,null,1]` the
    // seven fields end at byte 27, byte 28 is a comma and the extra 1 at byte 29 is reported as
    // trailing characters. A comma then end of input reports the comma, column 28.
    const Case cases[] = {
        {"stops before a required field", "[\"x\"]",
         "invalid length 1, expected struct Probe with 7 elements at line 1 column 5"},
        {"optional field needs its element", "[\"x\",1]",
         "invalid length 2, expected struct Probe with 7 elements at line 1 column 7"},
        {"defaulted fields shift the number", "[\"x\",1,null]",
         "invalid length 5, expected struct Probe with 7 elements at line 1 column 12"},
        {"optional with default may be left off", "[\"x\",1,null,[],{},null]", kProbeOut},
        {"all elements", "[\"x\",1,\"o\",[\"a\"],{\"k\":\"v\"},\"tdf\",[\"p\",null]]",
         R"(={"s":"x","n":1,"o":"o","l":["a"],"m":{"k":"v"},"e":"tdf","i":{"a":"p","b":null}})"},
        {"one element too many", "[\"x\",1,null,[],{},null,null,1]", "trailing characters at line 1 column 29"},
        {"comma then closing bracket", "[\"x\",1,null,[],{},null,null,]", "trailing comma at line 1 column 29"},
        {"end of input after a comma past the last field", "[\"x\",1,null,[],{},null,null,",
         "trailing characters at line 1 column 28"},
        {"same, with whitespace after the comma", "[\"x\",1,null,[],{},null,null, \n",
         "trailing characters at line 2 column 0"},
        {"end of input after a comma before the last field", "[\"x\",1,null,[],{},null,",
         "EOF while parsing a value at line 1 column 23"},
        {"end of input after last field", "[\"x\",1,null,[],{},null,null", "EOF while parsing a list at line 1 column 27"},
        {"other byte after last field", "[\"x\",1,null,[],{},null,null}", "trailing characters at line 1 column 28"},
        {"empty array", "[]", "invalid length 0, expected struct Probe with 7 elements at line 1 column 2"},
        {"missing comma", "[\"x\" 1]", "expected `,` or `]` at line 1 column 6"},
        {"trailing comma inside", "[\"x\",]", "trailing comma at line 1 column 6"},
    };
    // The invalid-length count includes defaulted fields left off. Three elements report length 5,
    // because l and m were passed over as defaulted and the read then stopped at the optional "e",
    // which needs its element.
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<Probe>(c.input), c.expected) << c.name;
    }
    // With one field the message uses the singular "element".
    EXPECT_EQ(read_outcome<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonEngineTest, OmittedOptionalFields) {
    // Omitted members leave no stray commas. Present members are written in declaration order, so
    // "head" is written before "s" even when the input had it after. Nested "mid" may be given in
    // Inner's array form.
    const Case cases[] = {
        {"all absent: no member and no stray comma", R"({"s":"x"})", R"(={"s":"x"})"},
        {"null reads as none and is left out", R"({"head":null,"s":"x","mid":null,"tail":null})", R"(={"s":"x"})"},
        {"first member present", R"({"s":"x","head":"h"})", R"(={"head":"h","s":"x"})"},
        {"middle member present", R"({"s":"x","mid":{"a":"1"}})", R"(={"s":"x","mid":{"a":"1","b":null}})"},
        {"last member present", R"({"tail":"t","s":"x"})", R"(={"s":"x","tail":"t"})"},
        {"all present", R"({"head":"h","s":"x","mid":["1",null],"tail":"t"})",
         R"(={"head":"h","s":"x","mid":{"a":"1","b":null},"tail":"t"})"},
        {"array form may stop after the required field", R"([null,"x"])", R"(={"s":"x"})"},
        {"array form with every element", R"(["h","x",null,"t"])", R"(={"head":"h","s":"x","tail":"t"})"},
        {"empty array stops at the required field", "[]",
         "invalid length 1, expected struct Sparse with 4 elements at line 1 column 2"},
        {"repeated omitted key", R"({"tail":null,"tail":"t"})", "duplicate field `tail` at line 1 column 19"},
        {"wrong type", R"({"s":"x","tail":1})", "invalid type: integer `1`, expected a string at line 1 column 17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<Sparse>(c.input), c.expected) << c.name;
    }
}

TEST(JsonEngineTest, ScalarDefaultsAndNumberNames) {
    // Defaulted scalars take their default when absent, in object and array form alike, but refuse
    // an explicit null. u8 accepts 0 to 255. Enumeration messages name two choices with "or" and
    // one choice alone.
    const Case cases[] = {
        {"defaults", "{}", R"(={"version":1,"hash":"","count":0,"small":0,"pair":"mtls","single":"only"})"},
        {"defaults in array form", "[]", R"(={"version":1,"hash":"","count":0,"small":0,"pair":"mtls","single":"only"})"},
        {"null refused in defaulted scalar", "{\"version\":null}",
         "invalid type: null, expected u64 at line 1 column 15"},
        {"usize name", "{\"count\":-2}", "invalid value: integer `-2`, expected usize at line 1 column 11"},
        {"usize float", "{\"count\":2.5}", "invalid type: floating point `2.5`, expected usize at line 1 column 12"},
        {"u8 max", "{\"small\":255}", R"(={"version":1,"hash":"","count":0,"small":255,"pair":"mtls","single":"only"})"},
        {"u8 above range", "{\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
        {"u8 negative", "{\"small\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
        {"two-value enumeration message", "{\"pair\":\"DPoP\"}",
         "unknown variant `DPoP`, expected `mtls` or `dpop` at line 1 column 14"},
        {"one-value enumeration message", "{\"single\":\"x\"}",
         "unknown variant `x`, expected `only` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<Scalars>(c.input), c.expected) << c.name;
    }
}

TEST(JsonEngineTest, Enumerations) {
    // The enumeration-message tail for Profile's three names, reused by the failing cases below.
    const std::string expected_list = "expected one of `tdf`, `envelope`, `detached_signature`";
    // A Profile reads from a string, or from an object with exactly one member whose value is
    // null. Escapes are decoded before matching, and the unknown name is shown decoded, with no
    // escaping. Numbers, null, arrays and booleans are refused as "expected value" at their first
    // byte, column 6.
    const Case cases[] = {
        {"string form", R"({"p":"detached_signature"})", R"(={"p":"detached_signature"})"},
        {"escaped letter", R"({"p":"t\u0064f"})", R"(={"p":"tdf"})"},
        {"case counts", R"({"p":"TDF"})", "unknown variant `TDF`, " + expected_list + " at line 1 column 10"},
        {"spaces count", R"({"p":" tdf"})", "unknown variant ` tdf`, " + expected_list + " at line 1 column 11"},
        {"empty string", R"({"p":""})", "unknown variant ``, " + expected_list + " at line 1 column 7"},
        {"shown unescaped", R"({"p":"a`\"b"})", "unknown variant `a`\"b`, " + expected_list + " at line 1 column 12"},
        {"object form", R"({"p":{"tdf":null}})", R"(={"p":"tdf"})"},
        {"object form with whitespace", "{\"p\": { \"tdf\" : null } }", R"(={"p":"tdf"})"},
        {"object form holding a number", R"({"p":{"tdf":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 13"},
        {"object form holding nul", R"({"p":{"tdf":nul}})", "expected ident at line 1 column 16"},
        {"empty object", R"({"p":{}})", "expected value at line 1 column 7"},
        {"two members", R"({"p":{"tdf":null,"envelope":null}})", "expected value at line 1 column 17"},
        {"object form unknown name", R"({"p":{"bogus":null}})",
         "unknown variant `bogus`, " + expected_list + " at line 1 column 13"},
        {"number as member name", R"({"p":{1:null}})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        {"object form cut after value", R"({"p":{"tdf":null)", "EOF while parsing an object at line 1 column 16"},
        {"object form cut after name", R"({"p":{"tdf")", "EOF while parsing an object at line 1 column 11"},
        {"object form cut after brace", R"({"p":{)", "EOF while parsing a value at line 1 column 6"},
        {"object form cut after colon", R"({"p":{"tdf":)", "EOF while parsing a value at line 1 column 12"},
        {"object form holding a sequence", R"({"p":{"tdf":[]}})",
         "invalid type: sequence, expected unit at line 1 column 12"},
        {"object form holding no value", R"({"p":{"tdf":}})", "expected value at line 1 column 13"},
        {"object form missing colon", R"({"p":{"tdf" null}})", "expected `:` at line 1 column 13"},
        {"number", R"({"p":5})", "expected value at line 1 column 6"},
        {"null in required enumeration", R"({"p":null})", "expected value at line 1 column 6"},
        {"array holding the string", R"({"p":["tdf"]})", "expected value at line 1 column 6"},
        {"boolean", R"({"p":true})", "expected value at line 1 column 6"},
    };
    // In the one-member object form an empty object is refused at its closing brace, column 7. A
    // second member is refused at the comma before it, column 17 of
    // `{"p":{"tdf":null,"envelope":null}}`.
    for (const auto& c : cases) {
        EXPECT_EQ(read_outcome<One>(c.input), c.expected) << c.name;
    }
    // Probe's "e" is optional, so there null reads as none. In One's required field, null is
    // refused as "expected value".
    EXPECT_EQ(read_outcome<Probe>(R"({"s":"x","n":1,"e":null})"), kProbeOut);
}

TEST(JsonEngineTest, ByteInputChecksUtf8OnlyInReadStrings) {
    // Each of the three inputs puts the byte 0xff, never valid in UTF-8, into a string: a read
    // value, a key and a skipped value.
    const std::string bad_value = "{\"s\":\"\xff\",\"n\":1}";
    const std::string bad_key = "{\"\xff\":1}";
    const std::string bad_skipped = "{\"z\":\"\xff\",\"s\":\"x\",\"n\":1}";
    // An invalid string is reported at its closing quote: in {"s":"\xff" the quote is byte 8, and
    // in the key case byte 4. The check runs on the decoded string, so a lone lead byte followed
    // by an escape is refused at its closing quote, column 14.
    EXPECT_EQ(read_outcome<Probe>(bad_value), "invalid unicode code point at line 1 column 8");
    EXPECT_EQ(read_outcome<Probe>(bad_key), "invalid unicode code point at line 1 column 4");
    // Strings under unknown keys are skipped without the UTF-8 check, so this input reads.
    EXPECT_EQ(read_outcome<Probe>(bad_skipped), kProbeOut);
    // Escapes split around a lone lead byte still make an invalid string.
    EXPECT_EQ(read_outcome<Probe>("{\"s\":\"\xc3\\u00a9\"}"), "invalid unicode code point at line 1 column 14");
}

TEST(JsonEngineTest, RedactedInputsNeverQuoteTheirStrings) {
    // With redact_strings, a string given where a number is expected is described as "(value not
    // shown)" rather than quoted. The position is still that of the string's closing quote, column
    // 15.
    const auto r = json::read<Probe>("{\"n\":\"c2VjcmV0\"}", json::ReadOptions{.check_utf8 = true, .redact_strings = true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid type: string (value not shown), expected u64 at line 1 column 15");
}

// An unknown variant is named, unless the input's strings are withheld: then
// its text shows nowhere, whichever form of enumeration or tag held it, and
// the rest of the message and its position stay as they were.
TEST(JsonEngineTest, RedactedInputsWithholdUnknownVariants) {
    // The text that must not appear in any redacted message.
    const std::string secret = "c2JirjT5O6L7ATAq";
    const std::string profiles = ", expected one of `tdf`, `envelope`, `detached_signature` at line 1 column ";
    const std::string shapes = ", expected `square` or `circle` at line 1 column ";
    // Generic over the record type, so the same lambda reads One or Shape. A successful read
    // yields "read", which fails each comparison below.
    const auto outcome = []<class T>(std::string_view input, bool redact) {
        const auto r = json::read<T>(input, json::ReadOptions{.check_utf8 = true, .redact_strings = redact});
        return r.ok() ? std::string("read") : r.error().message;
    };
    struct VariantCase {
        const char* name;
        std::string input;
        // Differs from the input only where an escape was decoded, as \/ becomes /.
        std::string shown;  // the variant as the message names it
        std::string rest;   // the message after the variant, position included
        bool tagged;
    };
    // Positions point at the closing quote of the unknown name. In {"p":"<16 bytes>"} the opening
    // quote is byte 6, so the closing quote is byte 23. The escape adds two input bytes and the
    // "c2Vj" prefix four more, giving 29.
    const VariantCase cases[] = {
        {"enumeration string", R"({"p":")" + secret + R"("})", secret, profiles + "23", false},
        {"enumeration object form", R"({"p":{")" + secret + R"(":null}})", secret, profiles + "24", false},
        {"enumeration string with an escape", R"({"p":"c2Vj\/)" + secret + R"("})", "c2Vj/" + secret,
         profiles + "29", false},
        {"tag member", R"({"side":"1","kind":")" + secret + R"("})", secret, shapes + "37", true},
        {"tag of the array form", R"([")" + secret + R"(","1"])", secret, shapes + "19", true},
    };
    for (const auto& c : cases) {
        const auto read = [&](bool redact) {
            // Tagged cases read as Shape and the rest as One, so both the enumeration path and the
            // tag path are covered.
            return c.tagged ? outcome.operator()<Shape>(c.input, redact) : outcome.operator()<One>(c.input, redact);
        };
        EXPECT_EQ(read(false), "unknown variant `" + c.shown + "`" + c.rest) << c.name;
        const std::string withheld = read(true);
        // Redacting replaces only the backquoted name. The expected choices and the position stay
        // byte for byte the same.
        EXPECT_EQ(withheld, "unknown variant (value not shown)" + c.rest) << c.name;
        // The withheld text must appear nowhere in the message, not just outside the name's slot.
        EXPECT_EQ(withheld.find(secret), std::string::npos) << c.name;
    }
}

TEST(JsonEngineTest, StringsInAnotherAllocatorAndMapsOfThem) {
    // The later "b" wins, the keys are written in byte order, and the escaped quote is escaped
    // again on writing.
    const auto r = json::read_text<Keys>(R"({"keys":{"b":"2","a":"x\"y","b":"3"}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::to_json(*r), R"({"keys":{"a":"x\"y","b":"3"}})");
}

TEST(JsonEngineTest, NestingLimit) {
    // Each Deep in array form and each list opens a level: 127 are accepted.
    const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // With 127 brackets the outermost is a Deep in array form, the next its list, and so on. All
    // are accepted and read back, so the output starts with "=".
    EXPECT_EQ(read_outcome<Deep>(nested(127)).front(), '=');
    // The 128th bracket, at column 128, is the one that exceeds the limit.
    EXPECT_EQ(read_outcome<Deep>(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonEngineTest, DeepSkippedValuesDoNotRecurse) {
    // A million levels, far beyond the 127 allowed for read values. Skipping under the unknown key
    // "z" has no such limit and uses no stack per level.
    const size_t depth = 1000000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(read_outcome<Probe>("{\"z\":" + deep + ",\"s\":\"x\",\"n\":1}"), kProbeOut);
    const std::string cut = "{\"z\":" + std::string(depth, '[');
    // Cut inside the brackets, the skip reaches the end of input and reports its full length as
    // the column.
    EXPECT_EQ(read_outcome<Probe>(cut),
              "EOF while parsing a list at line 1 column " + std::to_string(cut.size()));
    std::string objects;
    for (size_t k = 0; k < depth / 10; ++k) objects += "{\"a\":";
    // 100,000 nested objects, each cut after its colon. The 5 is the length of the leading {"z":,
    // so the column again equals the full input length.
    EXPECT_EQ(read_outcome<Probe>("{\"z\":" + objects),
              "EOF while parsing a value at line 1 column " + std::to_string(objects.size() + 5));
}

TEST(JsonEngineTest, WriterEscapes) {
    Probe p;
    p.s = "q\" b\\ \x08\x09\x0a\x0c\x0d \x01\x1f / \x7f \xc3\xa9";
    p.n = 0;
    EXPECT_EQ(json::to_json(p),
              "{\"s\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xc3\xa9\",\"n\":0,\"o\":null,\"l\":[],\"m\":{},"
              "\"e\":null,\"i\":null}");
}

// Strings are scanned many bytes at a time, the last bytes of an input with
// one overlapping load: a special byte at any offset, early or late in the
// input, must be found, and bytes from 0x20 up (UTF-8 included) must not.
TEST(JsonEngineTest, SpecialBytesAtEveryOffset) {
    // Units of one, two and three bytes, so that the special byte falls at many byte offsets, not
    // only at multiples of the unit count.
    const std::string units[] = {"a", " ", "~", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "z"};
    const struct {
        std::string raw;
        std::string escaped;
    } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}};
    // For each string length up to 24 units, the special byte is placed before each unit and at
    // the end: count + 1 positions per length.
    for (size_t count = 1; count <= 24; ++count) {
        for (size_t at = 0; at <= count; ++at) {
            std::string before, after;
            for (size_t k = 0; k < count; ++k) (k < at ? before : after) += units[k % std::size(units)];
            const std::string where = std::to_string(count) + "/" + std::to_string(at);
            for (const auto& sp : specials) {
                const std::string value = before + sp.raw + after;
                const std::string text = "\"" + before + sp.escaped + after + "\"";
                EXPECT_EQ(json::to_json(value), text) << where;
                // Written into memory sized ahead: the same bytes, and exactly that many.
                std::string sized(json::string_size(value), '#');
                EXPECT_EQ(json::write_string_to(sized.data(), value), sized.data() + sized.size()) << where;
                EXPECT_EQ(sized, text) << where;
                const auto as_text = json::read_text<std::string>(text);
                ASSERT_TRUE(as_text.ok()) << where << " " << as_text.error().message;
                EXPECT_EQ(*as_text, value) << where;
                const auto as_bytes = json::read_bytes<std::string>(text);
                ASSERT_TRUE(as_bytes.ok()) << where << " " << as_bytes.error().message;
                EXPECT_EQ(*as_bytes, value) << where;
            }
            // A raw control byte ends the read right after it, in a value or a key.
            const std::string column = std::to_string(before.size() + 2);
            EXPECT_EQ(read_outcome<std::string>("\"" + before + "\x01" + after + "\""),
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column)
                << where;
            EXPECT_EQ(read_outcome<Probe>("{\"" + before + "\x1f" + after + "\":1}"),
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                          std::to_string(before.size() + 3))
                << where;
            // Unterminated: the end of the input is found wherever it falls.
            EXPECT_EQ(read_outcome<std::string>("\"" + before + after),
                      "EOF while parsing a string at line 1 column " + std::to_string(before.size() + after.size() + 1))
                << where;
        }
    }
}

// Long texts are written a block at a time: escapes just before, on and
// after the block boundaries come out where they stand.
TEST(JsonEngineTest, LongTextsEscapeAcrossBlocks) {
    // Offsets at, just before and just after each multiple of 4096 in a 12300-byte text (three
    // blocks and 12 bytes), plus the first and last byte.
    for (const size_t at : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8191}, size_t{8192},
                            size_t{12287}, size_t{12299}}) {
        std::string value(12300, 'b');
        value[at] = '"';
        // The clamp keeps the control byte in range. At 12299 it overwrites the quote just placed,
        // so that case holds only the control byte.
        value[std::min<size_t>(at + 1, value.size() - 1)] = '\x02';
        std::string expected = "\"";
        for (const char c : value) {
            if (c == '"') expected += "\\\"";
            else if (c == '\x02') expected += "\\u0002";
            else expected += c;
        }
        expected += '"';
        EXPECT_EQ(json::to_json(value), expected) << at;
    }
    // Three full blocks and 5 bytes with nothing to escape must come out unchanged between the
    // quotes.
    const std::string clean(3 * 4096 + 5, 'c');
    EXPECT_EQ(json::to_json(clean), "\"" + clean + "\"");
}

// Keys and variants are matched on every byte: one differing byte anywhere
// makes an unknown key (skipped) or an unknown variant.
TEST(JsonEngineTest, KeysAndVariantsMatchEveryByte) {
    const std::string key = "a_longer_field_name";
    const std::string variant = "detached_signature";
    for (size_t at = 0; at < key.size(); ++at) {
        std::string near = key;
        // Flipping the lowest bit changes exactly one byte to another printable one, so each
        // position in turn is the only mismatch.
        near[at] ^= 0x01;
        EXPECT_EQ(read_outcome<LongKey>("{\"" + near + "\":1}"), "missing field `" + key + "` at line 1 column 25")
            << at;
    }
    // The exact key still matches, so the failures above come from the single changed byte.
    EXPECT_EQ(read_outcome<LongKey>("{\"" + key + "\":1}"), "={\"" + key + "\":1}");
    for (size_t at = 0; at < variant.size(); ++at) {
        std::string near = variant;
        near[at] ^= 0x01;
        // In {"p":"<18 bytes>"} the closing quote is column 25. The changed name is shown as
        // given.
        EXPECT_EQ(read_outcome<One>("{\"p\":\"" + near + "\"}"),
                  "unknown variant `" + near + "`, expected one of `tdf`, `envelope`, `detached_signature` at line 1 column 25")
            << at;
    }
}

TEST(JsonEngineTest, FloatText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},         {100.0, "100.0"},          {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},      {0.00001, "0.00001"},     {1e-6, "1e-6"},
        {1.8446744073709552e19, "1.8446744073709552e+19"}, {-0.0, "-0.0"},
        {0.0, "0.0"},         {123.456, "123.456"},      {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},   {-2.5e-7, "-2.5e-7"},      {0.1, "0.1"},
    };
    // Integral values keep ".0" up to 1e15, and 1e16 switches to an exponent with "+". Small
    // values go to a negative exponent below 0.00001, as 1e-6 does. Minus zero keeps its sign, and
    // 5e-324 and 1.5e300 come out in short exponent form.
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_float(c.value), c.text);
    }
}

}  // namespace
}  // namespace krovel
