// Bytes read as JSON: a text value or a key that is not UTF-8 is refused
// whatever its length and wherever the bad byte stands (short texts are
// tested a word at a time, long ones a block at a time, on each kernel
// path), and one that is UTF-8 is kept as it is.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/kernel_paths.hpp"

namespace {

namespace json = krovel::json;

struct Keyed {
    std::string v;
    static constexpr std::string_view json_name = "Keyed";
    static constexpr auto json_fields() { return std::make_tuple(json::defaulted("v", &Keyed::v)); }
};

void bad_byte_anywhere_in_any_length() {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } kinds[] = {
        {"two-byte letter", "\xc3\xa9", true},
        {"lone continuation", "\x80", false},
        {"byte never in UTF-8", "\xff", false},
        {"lead cut short", "\xc3", false},
        {"surrogate", "\xed\xa0\x80", false},
    };
    for (const auto& kind : kinds) {
        for (size_t length = kind.bytes.size(); length <= 40; ++length) {
            for (size_t at = 0; at + kind.bytes.size() <= length; ++at) {
                std::string text(length, 'k');
                text.replace(at, kind.bytes.size(), kind.bytes);
                const std::string where = std::string(kind.name) + ", length " + std::to_string(length) + " at " +
                                          std::to_string(at);
                const auto value = json::read_bytes<std::string>("\"" + text + "\"");
                const auto key = json::read_bytes<Keyed>("{\"" + text + "\":1}");
                const auto map = json::read_bytes<std::map<std::string, std::string>>("{\"" + text + "\":\"\"}");
                if (kind.valid) {
                    ASSERT_TRUE(value.ok()) << where;
                    EXPECT_EQ(*value, text) << where;
                    EXPECT_TRUE(key.ok()) << where;
                    ASSERT_TRUE(map.ok()) << where;
                    EXPECT_EQ(map->begin()->first, text) << where;
                } else {
                    ASSERT_FALSE(value.ok()) << where;
                    EXPECT_EQ(value.error().message.rfind("invalid unicode code point at line 1 column ", 0), 0u)
                        << where << ": " << value.error().message;
                    ASSERT_FALSE(key.ok()) << where;
                    EXPECT_EQ(key.error().message.rfind("invalid unicode code point", 0), 0u)
                        << where << ": " << key.error().message;
                    EXPECT_FALSE(map.ok()) << where;
                }
            }
        }
    }
}

TEST(JsonUtf8, BadByteAnywhereInAnyLength) {
    krovel::testing::on_each_kernel_path(bad_byte_anywhere_in_any_length);
}

// The first text that needs a full check has the whole input checked once;
// a bad byte anywhere else (in a skipped value, or in a later text) sends the
// reader back to checking text by text, so the bad text is still the one
// reported, where it stands, and a skipped one is never reported.
TEST(JsonUtf8, WholeInputCheckFallsBackToEachText) {
    const std::string letter_text = std::string(30, 'k') + "\xc3\xa9";  // needs the full check
    const std::string bad = "\xff";
    const auto keyed = [](const std::string& input) { return json::read_bytes<Keyed>(input); };

    // Bad bytes only in skipped values, before and after the text read.
    for (const std::string& input : {"{\"z\":\"" + bad + "\",\"v\":\"" + letter_text + "\"}",
                                     "{\"v\":\"" + letter_text + "\",\"z\":\"" + bad + "\"}"}) {
        const auto read = keyed(input);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->v, letter_text);
    }

    // Good texts, then a bad one: reported at its closing quote, as alone.
    for (size_t bad_at = 0; bad_at < 4; ++bad_at) {
        std::string input = "[";
        size_t quote = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (k > 0) input += ",";
            input += "\"" + letter_text + (k == bad_at ? bad : "") + "\"";
            if (k == bad_at) quote = input.size();
        }
        input += "]";
        const auto read = json::read_bytes<std::vector<std::string>>(input);
        ASSERT_FALSE(read.ok()) << bad_at;
        EXPECT_EQ(read.error().message, "invalid unicode code point at line 1 column " + std::to_string(quote))
            << bad_at;
    }
}

}  // namespace
