// libFuzzer target for the JSON engine.
//
// The first input byte picks a record type; the rest is read as that record
// from bytes, and from text when it is valid UTF-8. Every outcome is checked:
//   - a failed read gives one message ending in " at line L column C" with a
//     position inside the input;
//   - text and byte input give the same outcome for valid UTF-8;
//   - a successful read writes valid UTF-8 that reads again and writes the
//     same bytes, in object form and in array form.
// Any broken rule prints the details and aborts.
//
// Built with -DKROVEL_FUZZ_SEEDS instead, the same file is a small program
// that writes a seed corpus and a libFuzzer dictionary (scripts/fuzz).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "text/utf8.hpp"
#include "json/json.hpp"
#include "models/models.hpp"

namespace fuzz {

namespace json = krovel::json;

// Test-only records covering every field class and value type.
enum class Shade { Light, Dark, Clear };
enum class Single { Only };

// A one-field record with a required "text". Everything holds it as a required field ("leaf") and
// also as an optional_omitted one ("omitted").
struct Leaf {
    std::string text;

    static constexpr std::string_view json_name = "Leaf";
    static constexpr auto json_fields() { return std::make_tuple(json::required("text", &Leaf::text)); }
};

// Mixes required, optional and defaulted fields in one nested record. The "shade" entry names Dark
// as the value passed to json::defaulted. Everything uses Inner as a required field, an optional
// field, vector elements and a defaulted field.
struct Inner {
    std::string name;
    uint64_t size = 0;
    bool flag = false;
    std::optional<std::string> note;
    Shade shade = Shade::Light;

    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("name", &Inner::name), json::required("size", &Inner::size),
                               json::required("flag", &Inner::flag), json::optional("note", &Inner::note),
                               json::defaulted("shade", &Inner::shade, Shade::Dark));
    }
};

// Holds one field for each field class the table supports: required, optional, defaulted,
// optional_defaulted and optional_omitted. Their values cover every shape fill knows: string,
// integer, uint8_t, bool, enum, string map, vector, optional and nested record.
struct Everything {
    std::string text;
    uint64_t number = 0;
    uint64_t count = 0;
    uint8_t small = 0;
    bool flag = false;
    Shade shade = Shade::Light;
    Single single = Single::Only;
    Inner inner;
    std::optional<std::string> maybe_text;
    std::optional<uint64_t> maybe_number;
    std::optional<bool> maybe_flag;
    std::optional<Shade> maybe_shade;
    std::optional<Inner> maybe_inner;
    std::vector<std::string> texts;
    std::vector<Inner> inners;
    std::vector<Shade> shades;
    std::map<std::string, std::string> attributes;
    std::vector<std::vector<uint64_t>> grid;
    std::optional<std::vector<std::string>> maybe_texts;
    std::vector<std::optional<std::string>> holes;
    Leaf leaf;
    uint64_t defaulted_number = 1;
    std::string defaulted_text;
    Inner defaulted_inner;
    std::map<std::string, std::string> defaulted_map;
    std::optional<std::string> trailing;
    std::optional<Leaf> omitted;

    static constexpr std::string_view json_name = "Everything";
    // The tuple order is the order to_array_form writes values in, so moving an entry changes
    // every array-form seed. "count" goes through the json::AsUsize codec rather than the one
    // "number" gets.
    static constexpr auto json_fields() {
        using E = Everything;
        return std::make_tuple(
            json::required("text", &E::text), json::required("number", &E::number),
            json::required<json::AsUsize>("count", &E::count), json::required("small", &E::small),
            json::required("flag", &E::flag), json::required("shade", &E::shade),
            json::required("single", &E::single), json::required("inner", &E::inner),
            json::optional("maybe_text", &E::maybe_text), json::optional("maybe_number", &E::maybe_number),
            json::optional("maybe_flag", &E::maybe_flag), json::optional("maybe_shade", &E::maybe_shade),
            json::optional("maybe_inner", &E::maybe_inner), json::required("texts", &E::texts),
            json::required("inners", &E::inners), json::required("shades", &E::shades),
            json::required("attributes", &E::attributes), json::required("grid", &E::grid),
            json::optional("maybe_texts", &E::maybe_texts), json::required("holes", &E::holes),
            json::required("leaf", &E::leaf), json::defaulted("defaulted_number", &E::defaulted_number, 1u),
            json::defaulted("defaulted_text", &E::defaulted_text),
            json::defaulted("defaulted_inner", &E::defaulted_inner),
            json::defaulted("defaulted_map", &E::defaulted_map),
            json::optional_defaulted("trailing", &E::trailing), json::optional_omitted("omitted", &E::omitted));
    }
};

}  // namespace fuzz

// The strings must follow the enumerator order. fill picks a value by index (n - 1), so for Shade,
// n = 3 gives Clear, written as "clear".
template <>
struct krovel::json::EnumTable<fuzz::Shade> {
    static constexpr std::string_view strings[] = {"light", "dark", "clear"};
};

template <>
struct krovel::json::EnumTable<fuzz::Single> {
    static constexpr std::string_view strings[] = {"only"};
};

namespace fuzz {
namespace {

// Aborting, rather than returning, makes libFuzzer keep the input as a crash. The detail text
// shows which rule broke.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "json fuzz: %s\n  input (%zu bytes): %.*s\n  detail: %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The message must end with " at line L column C", L >= 1, C and L inside
// the input.
void check_message(std::string_view input, const std::string& message) {
    // rfind takes the last " at line ", so the position must close the message. at == 0 is
    // rejected because a message needs some text before its position.
    const size_t at = message.rfind(" at line ");
    if (at == std::string::npos || at == 0) fail("message without position", input, message);
    // 9 is the length of " at line ", and 8 below is the length of " column ".
    const std::string_view tail = std::string_view(message).substr(at + 9);
    const size_t col = tail.find(" column ");
    if (col == std::string_view::npos) fail("message without column", input, message);
    const std::string_view line_text = tail.substr(0, col);
    const std::string_view col_text = tail.substr(col + 8);
    auto parse = [&](std::string_view s) {
        // Accepts only plain decimal digits with no leading zero. For example, "0" and "17" pass,
        // while "", "07" and "1a" fail.
        if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) fail("bad position number", input, message);
        uint64_t v = 0;
        for (const char ch : s) {
            if (ch < '0' || ch > '9') fail("bad position number", input, message);
            v = v * 10 + static_cast<uint64_t>(ch - '0');
        }
        return v;
    };
    const uint64_t line = parse(line_text);
    const uint64_t column = parse(col_text);
    uint64_t line_feeds = 0;
    for (const char ch : input) line_feeds += ch == '\n';
    if (line < 1 || line > line_feeds + 1 || column > input.size()) fail("position outside the input", input, message);
}

// The array form of a record: its field values in table order.
template <class T>
std::string to_array_form(const T& value) {
    // Writes "[" followed by each field's value through that field's own codec, separated by
    // commas, with no keys. An Inner therefore becomes five values in the order name, size, flag,
    // note, shade.
    std::string out = "[";
    bool first = true;
    // The fold runs over the comma operator, so fields are written left to right. The first flag
    // keeps the comma off the first value.
    std::apply(
        [&](const auto&... field) {
            ((out += first ? "" : ",", first = false,
              std::decay_t<decltype(field)>::codec::write(out, value.*field.member)),
             ...);
        },
        T::json_fields());
    out += ']';
    return out;
}

// The byte read always runs. The text read runs only on valid UTF-8, and there it must match the
// byte read in success, message and written record. Records are compared through to_json output.
template <class T>
void check(std::string_view input) {
    const auto bytes = json::read_bytes<T>(input);
    if (krovel::utf8::is_valid(input)) {
        const auto text = json::read_text<T>(input);
        if (text.ok() != bytes.ok()) fail("text and byte input disagree", input, text.ok() ? "text read" : "byte read");
        if (!text.ok() && text.error().message != bytes.error().message)
            fail("text and byte input give other messages", input, text.error().message + " | " + bytes.error().message);
        if (text.ok() && json::to_json(*text) != json::to_json(*bytes))
            fail("text and byte input give other records", input, json::to_json(*text));
    }
    // A failed read needs only a well-formed position. Nothing is written back from it.
    if (!bytes.ok()) {
        check_message(input, bytes.error().message);
        return;
    }
    const std::string written = json::to_json(*bytes);
    if (!krovel::utf8::is_valid(written)) fail("written form is not UTF-8", input, written);
    // The object form and the array form must each read back and write the same bytes as the first
    // write. So one write must already reach a fixed point.
    for (const std::string& form : {written, to_array_form(*bytes)}) {
        const auto again = json::read_bytes<T>(form);
        if (!again.ok()) fail("written form does not read", input, form + " | " + again.error().message);
        const std::string rewritten = json::to_json(*again);
        if (rewritten != written) fail("written form changes on a second round", input, written + " | " + rewritten);
    }
}

using Check = void (*)(std::string_view);

// An empty tag that only carries a pack of types. make_checks and seed_all take it to expand over
// the targets.
template <class... T>
struct TypeList {};

using Targets = TypeList<Everything, Inner, Leaf, krovel::SdkCapabilitiesResponse, krovel::CallerIdentityResponse,
                         krovel::SdkBootstrapResponse, krovel::SdkPolicyResolveRequest,
                         krovel::SdkPolicyResolveResponse, krovel::SdkKeyAccessPlanRequest,
                         krovel::SdkKeyAccessPlanResponse, krovel::SdkProtectionPlanRequest,
                         krovel::SdkProtectionPlanResponse, krovel::SdkArtifactRegisterRequest,
                         krovel::SdkArtifactRegisterResponse, krovel::SdkEvidenceIngestRequest,
                         krovel::SdkEvidenceIngestResponse>;

// Makes one check<T> for each target, at the index of T in Targets. The 16 targets mean a first
// byte of 17 selects index 1, which is Inner.
template <class... T>
constexpr auto make_checks(TypeList<T...>) {
    return std::array<Check, sizeof...(T)>{&check<T>...};
}

constexpr auto kChecks = make_checks(Targets{});

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A one-byte input still runs a check, on empty input.
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::kChecks[data[0] % fuzz::kChecks.size()](input);
    return 0;
}

#ifdef KROVEL_FUZZ_SEEDS
#include "seed_files.hpp"

// Seed corpus and dictionary: for every target, its default value and a
// value with every field filled, in object and array form; a dictionary of
// every key and enumeration string met.
namespace fuzz {
namespace {

// Type traits that let fill tell vectors and optionals apart from records at compile time.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// words becomes the dictionary. visited holds each record's json_name, so its keys are added only
// once, however often it nests.
struct Collector {
    std::set<std::string> words;
    std::set<std::string> visited;
};

template <class T>
void fill(T& value, Collector& c, int depth);

// Fills every field one level deeper first, then adds the record's keys in double quotes to the
// dictionary.
template <class T>
void fill_record(T& value, Collector& c, int depth) {
    std::apply([&](const auto&... field) { (fill(value.*field.member, c, depth + 1), ...); }, T::json_fields());
    if (c.visited.insert(std::string(T::json_name)).second) {
        std::apply([&](const auto&... field) { ((c.words.insert("\"" + std::string(field.key) + "\"")), ...); },
                   T::json_fields());
    }
}

// The branch order matters. bool and uint8_t are integral types, so they are tested before the
// general integral branch, giving true and 255 instead of a value near UINT64_MAX.
template <class T>
void fill(T& value, Collector& c, int depth) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Puts a non-ASCII letter, a line feed, a quote, a backslash, a slash and a control byte
        // in every string to exercise escaping. The depth suffix makes nested strings differ;
        // depth 2 ends in " x2".
        value = "t\u00e9\n\"\\/\x01 x" + std::to_string(depth);
    } else if constexpr (std::is_same_v<T, bool>) {
        value = true;
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        value = 255;
    } else if constexpr (std::is_integral_v<T>) {
        // Depth 0 gives UINT64_MAX and depth 1 gives 18446744073709551614, converted to T.
        value = UINT64_MAX - static_cast<T>(depth);
    } else if constexpr (json::JsonEnum<T>) {
        constexpr size_t n = std::size(json::EnumTable<T>::strings);
        value = static_cast<T>(n - 1);
        for (const auto s : json::EnumTable<T>::strings) c.words.insert("\"" + std::string(s) + "\"");
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        // std::map keeps its keys sorted, so "a\tkey" is written before "b", whatever order they
        // are inserted in.
        value["b"] = "2";
        value["a\tkey"] = "1";
    } else if constexpr (is_vector<T>::value) {
        // Two elements per vector. A grid is therefore two rows of two numbers each.
        value.resize(2);
        for (auto& v : value) fill(v, c, depth);
    } else if constexpr (is_optional<T>::value) {
        // Engages the optional so that the contained value is written too.
        value.emplace();
        fill(*value, c, depth);
    } else {
        fill_record(value, c, depth);
    }
}

// Writes four seeds per target: default and full, each in object and array form. Each seed starts
// with the target's index byte, so the fuzzer sends it to the same check<T>.
template <class T>
void seed(const std::string& dir, size_t index, Collector& c) {
    const std::string prefix(1, static_cast<char>(index));
    T empty{};
    T full{};
    fill(full, c, 0);
    const std::string name = dir + "/" + std::string(T::json_name);
    write_file(name + "-default-object", prefix + json::to_json(empty));
    write_file(name + "-default-array", prefix + to_array_form(empty));
    write_file(name + "-full-object", prefix + json::to_json(full));
    write_file(name + "-full-array", prefix + to_array_form(full));
    // Each seed must itself pass the checks.
    for (const auto& s : {json::to_json(empty), to_array_form(empty), json::to_json(full), to_array_form(full)}) {
        // Only the read is checked here; the full round trip is left to the fuzzer.
        if (!json::read_bytes<T>(s).ok()) fail("seed does not read", s, json::read_bytes<T>(s).error().message);
    }
}

// The comma fold runs left to right, so index follows the order of Targets. Each seed's first byte
// therefore matches the position of its check in kChecks.
template <class... T>
void seed_all(const std::string& dir, Collector& c, TypeList<T...>) {
    size_t index = 0;
    (seed<T>(dir, index++, c), ...);
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus dir> <dictionary file>\n", argv[0]);
        return 2;
    }
    fuzz::Collector c;
    fuzz::seed_all(argv[1], c, fuzz::Targets{});
    std::string dict = fuzz::dictionary_text(c.words);
    // These words already carry their quotes and escapes, so they are appended directly. Passing
    // them through dictionary_text would quote them a second time. "18446744073709551616" is
    // UINT64_MAX plus one.
    for (const char* w : {"\"null\"", "\"true\"", "\"false\"", "\"\\\\u\"", "\"\\\\ud800\\\\udc00\"", "\"1e400\"",
                          "\"18446744073709551616\"", "\"-0\""}) {
        dict += w;
        dict += '\n';
    }
    fuzz::write_file(argv[2], dict);
    return 0;
}
#endif
