// Helpers for tables of JSON reading cases over the service records.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace krovel::testing {

// "=" and the written form on success, the reader's message on failure.
template <class T>
std::string outcome(std::string_view input) {
    auto r = json::read_text<T>(input);
    if (!r.ok()) return r.error().message;
    return "=" + json::to_json(*r);
}

// A reader message with its position on the first line.
inline std::string at(std::string message, size_t column) {
    return message + " at line 1 column " + std::to_string(column);
}

}  // namespace krovel::testing
