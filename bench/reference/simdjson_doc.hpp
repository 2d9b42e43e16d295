// The JSON benchmark's strongest reference: simdjson's On-Demand API filling
// the benchmark's structs. Compiled on its own, for AVX2 (simdjson's
// "haswell" kernels), since On-Demand runs only the kernels it was compiled
// for; callers check `simdjson_reference_available()` first.
#pragma once

#include <memory>
#include <string_view>

#include "json_document.hpp"

namespace bench {

// Whether this processor runs the reference (it needs AVX2, BMI and PCLMUL).
bool simdjson_reference_available();

// A reusable On-Demand parser (as simdjson advises) and a padded copy of one
// input, both prepared once, outside any measurement.
class SimdjsonReader {
public:
    // How the reader makes room for a list's elements: `Grown`, as a vector
    // grows while it is filled; `Reserved`, all at once after counting them
    // ahead, as our reader does.
    enum class Lists { Grown, Reserved };

    SimdjsonReader(std::string_view input, Lists lists);
    ~SimdjsonReader();
    SimdjsonReader(const SimdjsonReader&) = delete;
    SimdjsonReader& operator=(const SimdjsonReader&) = delete;

    // Fills `out` from the input: every field the tables declare, required
    // fields checked for presence, unknown keys skipped, the whole input
    // validated (simdjson always checks UTF-8); what follows the value is
    // not tested (this simdjson release offers no such test). False on any
    // error.
    bool read(Doc& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bench
