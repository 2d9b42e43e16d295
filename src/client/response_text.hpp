// Turning a response body into text.
#pragma once

#include <string>
#include <string_view>

namespace krovel::client {

// Returns `bytes` as UTF-8 text: every maximal ill-formed subsequence is
// replaced by one U+FFFD, valid sequences are kept unchanged.
std::string utf8_lossy(std::string_view bytes);
// The same for a body that is owned: valid UTF-8 is returned as it is,
// without a copy.
std::string utf8_lossy(std::string&& bytes);

}  // namespace krovel::client
