// The JSON writer's primitives: compact output appended to a byte buffer.
// Writing cannot fail (short of memory exhaustion).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krovel::json {

// Writes `text` as a JSON string: a backslash before `"` and `\`; \b \t \n
// \f \r for those bytes; \u00XX (lower-case hex) for every other byte below
// 0x20; everything else, the solidus, DEL and non-ASCII bytes included,
// unchanged.
void write_string(std::string& out, std::string_view text);

// The same JSON string written into memory the caller sized: `string_size`
// gives its exact length (quotes included) and `write_string_to` writes
// exactly that many bytes at `out`, returning their end. For texts too large
// to be built in a string and copied again.
size_t string_size(std::string_view text) noexcept;
char* write_string_to(char* out, std::string_view text) noexcept;

void write_u64(std::string& out, uint64_t value);

inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace krovel::json
