/*
 * Builds SdkError values from a kind and a payload, and displays them by joining the kind's fixed
 * prefix to the payload. The OS variant turns an errno value into the system's description
 * followed by its number: code 2 gives that description, then " (os error 2)".
 */
#include "error/sdk_error.hpp"

#include <cstring>

namespace krovel {

namespace {

// strerror_r in its GNU form may return a static text or fill the buffer;
// either way the result is thread-safe, unlike strerror.
std::string os_error_description(int code) {
    char buf[256];
    buf[0] = '\0';
    const char* text = strerror_r(code, buf, sizeof buf);
    // A null result becomes a fixed fallback text instead of reaching the std::string constructor,
    // which cannot take null.
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

SdkError SdkError::io_os(int code) {
    return SdkError(Kind::Io, os_error_description(code) + " (os error " + std::to_string(code) + ")");
}

SdkError SdkError::io_message(std::string message) { return SdkError(Kind::Io, std::move(message)); }
SdkError SdkError::invalid_input(std::string text) { return SdkError(Kind::InvalidInput, std::move(text)); }
SdkError SdkError::connection(std::string text) { return SdkError(Kind::Connection, std::move(text)); }
SdkError SdkError::server(std::string text) { return SdkError(Kind::Server, std::move(text)); }
SdkError SdkError::serialization(std::string text) { return SdkError(Kind::Serialization, std::move(text)); }

std::string_view sdk_error_prefix(SdkError::Kind kind) noexcept {
    switch (kind) {
        case SdkError::Kind::Io: return "IO error: ";
        case SdkError::Kind::InvalidInput: return "Invalid input: ";
        case SdkError::Kind::Connection: return "Connection error: ";
        case SdkError::Kind::Server: return "Server error: ";
        case SdkError::Kind::Serialization: return "Serialization error: ";
    }
    // Reached only for a value outside the five enumerators, which then displays with no prefix.
    return "";
}

std::string SdkError::fmt() const {
    std::string_view prefix = sdk_error_prefix(kind_);
    std::string out;
    // Reserving prefix plus payload at once lets both appends fit without the string regrowing.
    out.reserve(prefix.size() + text_.size());
    out.append(prefix);
    out.append(text_);
    return out;
}

}  // namespace krovel
