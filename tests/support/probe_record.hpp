// A tiny record for tests of the request pipeline that do not depend on the
// service's own records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace krovel::testing {

struct Probe {
    std::string name;
    uint64_t count = 0;

    static constexpr std::string_view json_name = "Probe";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("name", &Probe::name), json::required("count", &Probe::count));
    }
};

inline constexpr std::string_view kProbeJson = R"({"name":"probe","count":7})";

}  // namespace krovel::testing
