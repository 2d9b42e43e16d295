// Helpers for tests that call the exported functions directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace krovel::testing
