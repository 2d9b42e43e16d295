// The client keeps header values and its Authorization value in wiping
// strings; tests compare them as plain text.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace krovel::testing {

inline std::map<std::string, std::string> plain(const Client::HeaderMap& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) out.emplace(name, std::string(value));
    return out;
}

inline std::optional<std::string> plain(const std::optional<crypto::SecretString>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace krovel::testing
