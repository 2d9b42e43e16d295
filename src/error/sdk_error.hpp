// SdkError: the library's one error type.
//
// Five kinds, each displayed as a fixed prefix followed by its payload. The
// error owns its payload text; building and displaying an error never fails
// (short of memory exhaustion, which the C boundary handles). Errors are
// returned as values (see result.hpp), never thrown between modules.
#pragma once

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace krovel {

class SdkError {
public:
    enum class Kind { Io, InvalidInput, Connection, Server, Serialization };

    // An I/O error carrying an operating-system error code: displayed as the
    // system's description of the code and " (os error N)".
    static SdkError io_os(int code);
    // An I/O error built from a message of its own.
    static SdkError io_message(std::string message);
    static SdkError invalid_input(std::string text);
    static SdkError connection(std::string text);
    static SdkError server(std::string text);
    static SdkError serialization(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The payload as it was given (for Io: the I/O error's own text).
    const std::string& text() const noexcept { return text_; }
    // Display text: the kind's prefix followed by the payload, unchanged.
    std::string fmt() const;

private:
    SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

std::string_view sdk_error_prefix(SdkError::Kind kind) noexcept;

}  // namespace krovel
