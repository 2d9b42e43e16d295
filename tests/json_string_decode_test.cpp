// Strings with escapes decode to the same text however they are read: as a
// text value or as a map key, from text or from bytes, with the escape at
// every offset against the reader's sixteen- and thirty-two-byte steps (on
// each kernel path). Each case is one escape; a wrong table entry or a
// misplaced copy shows as a wrong text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "json/json.hpp"
#include "support/kernel_paths.hpp"

namespace {

namespace json = krovel::json;

struct Case {
    const char* name;
    std::string escaped;  // as it stands inside the quotes
    std::string decoded;
};

const Case kCases[] = {
    {"quotation mark", "\\\"", "\""},
    {"reverse solidus", "\\\\", "\\"},
    {"solidus", "\\/", "/"},
    {"backspace", "\\b", "\b"},
    {"form feed", "\\f", "\f"},
    {"line feed", "\\n", "\n"},
    {"carriage return", "\\r", "\r"},
    {"tab", "\\t", "\t"},
    {"control byte", "\\u0001", "\x01"},
    {"nul", "\\u0000", std::string(1, '\0')},
    {"two-byte code point", "\\u00e9", "\xc3\xa9"},
    {"three-byte code point", "\\u20AC", "\xe2\x82\xac"},
    {"surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
};

void every_escape_at_every_offset() {
    for (const Case& c : kCases) {
        for (size_t before = 0; before < 40; ++before) {
            const std::string prefix(before, 'a');
            const std::string suffix(40 - before, 'z');
            const std::string text = prefix + c.escaped + suffix;
            const std::string expected = prefix + c.decoded + suffix;
            const std::string value = "\"" + text + "\"";
            const std::string map = "{\"" + text + "\":\"" + text + "\"}";
            for (const bool bytes : {false, true}) {
                const auto as_value = bytes ? json::read_bytes<std::string>(value) : json::read_text<std::string>(value);
                ASSERT_TRUE(as_value.ok()) << c.name << " at " << before;
                EXPECT_EQ(*as_value, expected) << c.name << " at " << before;
                using Map = std::map<std::string, std::string>;
                const auto as_map = bytes ? json::read_bytes<Map>(map) : json::read_text<Map>(map);
                ASSERT_TRUE(as_map.ok()) << c.name << " at " << before;
                EXPECT_EQ(*as_map, (Map{{expected, expected}})) << c.name << " at " << before;
            }
        }
    }
}

TEST(JsonStringDecode, EveryEscapeAtEveryOffset) {
    krovel::testing::on_each_kernel_path(every_escape_at_every_offset);
}

}  // namespace
