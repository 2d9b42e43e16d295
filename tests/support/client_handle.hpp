// A C client handle owned by the test: released with krovel_sdk_client_free
// when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krovel_sdk.h"
#include "support/returned_text.hpp"

namespace krovel::testing {

struct HandleDeleter {
    void operator()(krovel_sdk_client* c) const { krovel_sdk_client_free(c); }
};
using Handle = std::unique_ptr<krovel_sdk_client, HandleDeleter>;

// A handle made from `options`; a refusal fails the test with its message.
inline Handle make_client(const std::string& options) {
    Handle h(krovel_sdk_client_new(options.c_str()));
    EXPECT_NE(h, nullptr) << last_message();
    return h;
}

}  // namespace krovel::testing
