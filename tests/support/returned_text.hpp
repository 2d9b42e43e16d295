// Helpers for tests that call the exported functions directly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "krovel_sdk.h"

namespace krovel::testing {

// Takes a returned text: its content, after releasing it. A null text fails
// the test and reads as empty.
inline std::string take(char* text) {
    EXPECT_NE(text, nullptr);
    std::string out = text ? std::string(text) : std::string();
    krovel_sdk_string_free(text);
    return out;
}

// The calling thread's last-error text.
inline std::string last_message() { return take(krovel_sdk_last_error_message()); }

// The artifact (base64) that a protect, rewrap or sign result text carries
// as `artifact_bytes_b64`; "" when it carries none. Uses nothing of the test
// framework, so that forked children may call it.
inline std::string artifact_bytes_in(std::string_view text) {
    constexpr std::string_view key = R"("artifact_bytes_b64":")";
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return "";
    const size_t begin = at + key.size();
    return std::string(text.substr(begin, text.find('"', begin) - begin));
}

}  // namespace krovel::testing
