// SHA-256 digest texts: "sha256:" followed by 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krovel::crypto {

// Digests `bytes` (any length, empty included) in one streaming pass without
// copying them and returns the 71-character digest text. Pure. Fails only
// when OpenSSL cannot digest at all (memory exhausted, or no SHA-256
// provider loaded), by throwing std::bad_alloc as any allocation would.
std::string sha256_prefixed(std::span<const uint8_t> bytes);
std::string sha256_prefixed(std::string_view bytes);

}  // namespace krovel::crypto
