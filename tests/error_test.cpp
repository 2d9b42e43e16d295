#include <gtest/gtest.h>

#include <cstring>

#include "error/quote.hpp"
#include "error/sdk_error.hpp"

namespace krovel {
namespace {

struct DisplayCase {
    const char* name;
    SdkError error;
    std::string expected;
};

TEST(SdkErrorTest, DisplayTextIsPrefixAndPayloadUnchanged) {
    const DisplayCase cases[] = {
        {"invalid input", SdkError::invalid_input("base_url cannot be empty"),
         "Invalid input: base_url cannot be empty"},
        {"empty serialization keeps trailing space", SdkError::serialization(""), "Serialization error: "},
        {"connection", SdkError::connection("x"), "Connection error: x"},
        {"server with quotes and line feeds", SdkError::server("HTTP 500: \"a\"\nb"),
         "Server error: HTTP 500: \"a\"\nb"},
        {"io from message", SdkError::io_message("broken pipe"), "IO error: broken pipe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.fmt(), c.expected) << c.name;
    }
}

TEST(SdkErrorTest, IoFromOsCodeUsesSystemDescription) {
    const std::string expected = std::string("IO error: ") + std::strerror(2) + " (os error 2)";
    EXPECT_EQ(SdkError::io_os(2).fmt(), expected);
    EXPECT_EQ(SdkError::io_os(2).kind(), SdkError::Kind::Io);
}

TEST(QuoteTest, EscapesLikeDebugText) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
        {"\x1f\x7f", "\"\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"e\xcc\x81", "\"e\\u{301}\""},
        {"\xff", "\"\\u{fffd}\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_text(c.input), c.expected);
    }
}

}  // namespace
}  // namespace krovel
