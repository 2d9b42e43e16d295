// Reading the JSON texts the C exports return, for tests that check them
// member by member.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "json/json.hpp"

namespace krovel::testing {

// The members of a JSON object text, each as its own text, in key order.
inline std::map<std::string, std::string> members(const std::string& object) {
    auto read = json::read_text<std::map<std::string, json::RawSpan>, json::MapCodec<json::RawSpan>>(object);
    EXPECT_TRUE(read.ok()) << object.substr(0, 200);
    std::map<std::string, std::string> out;
    if (read.ok()) {
        for (const auto& [key, span] : read.value()) out[key] = object.substr(span.begin, span.end - span.begin);
    }
    return out;
}

// The string value of a JSON string text.
inline std::string string_value(const std::string& json_string) {
    auto read = json::read_text<std::string>(json_string);
    EXPECT_TRUE(read.ok()) << json_string.substr(0, 200);
    return read.ok() ? read.value() : std::string();
}

// The bytes a base64 text stands for, as a string.
inline std::string decoded(const std::string& b64) {
    auto bytes = base64::decode(b64);
    EXPECT_TRUE(bytes.ok()) << b64.substr(0, 200);
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Whether `text` holds exactly the members `keys`, in that order.
inline void expect_key_order(const std::string& text, const std::vector<std::string>& keys) {
    size_t at = 0;
    for (const auto& key : keys) {
        const size_t found = text.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text.substr(0, 200);
        at = found;
    }
    EXPECT_EQ(members(text).size(), keys.size());
}

// A 32-byte key whose bytes count up from `first`, in base64.
inline std::string key_text(uint8_t first) {
    std::array<uint8_t, 32> bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return base64::encode(bytes);
}

}  // namespace krovel::testing
