// Public JSON parsing cases embedded as a value under a key the record does
// not declare: every well-formed file must be skipped without error, every
// malformed one must fail with a syntax message.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace krovel {
namespace {

struct Target {
    std::string a;
    static constexpr std::string_view json_name = "Target";
    static constexpr auto json_fields() { return std::make_tuple(json::required("a", &Target::a)); }
};

const std::string kDir = std::string(KROVEL_TEST_DATA_DIR) + "/json-test-suite/test_parsing";

std::vector<std::string> files_with_prefix(const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(kDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const std::string& name) {
    std::ifstream in(kDir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Result<Target, json::Error> read_embedded(const std::string& file_bytes) {
    // The record's own key comes first, so that a file with a surplus
    // closing brace is caught as trailing characters rather than closing
    // the record early.
    return json::read_bytes<Target>("{\"a\":\"x\",\"zz\":" + file_bytes + "}");
}

TEST(JsonConformanceTest, WellFormedFilesAreSkipped) {
    const auto names = files_with_prefix("y_");
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        const auto r = read_embedded(slurp(name));
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message);
    }
}

TEST(JsonConformanceTest, MalformedFilesFailWithASyntaxMessage) {
    const std::vector<std::string> syntax_messages = {
        "EOF while parsing", "expected", "invalid escape", "invalid number", "number out of range",
        "control character", "key must be a string", "lone leading surrogate", "unexpected end of hex escape",
        "trailing c", "invalid unicode code point",
    };
    const auto names = files_with_prefix("n_");
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        const auto r = read_embedded(slurp(name));
        ASSERT_FALSE(r.ok()) << name;
        const std::string& m = r.error().message;
        const bool syntax = std::any_of(syntax_messages.begin(), syntax_messages.end(),
                                        [&](const std::string& s) { return m.rfind(s, 0) == 0; });
        EXPECT_TRUE(syntax) << name << ": " << m;
        EXPECT_NE(m.find(" at line "), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace krovel
