// A text field of a JSON argument read in place (see json/in_place_text.hpp):
// a large base64 field is a view of the host's own argument bytes, valid for
// the export call, during which the host keeps its argument alive and
// unchanged. A text with escapes is resolved into a wiping string, since an
// argument may carry secrets. Only read, never written back to the host.
#pragma once

#include "crypto/secure_buffer.hpp"
#include "json/in_place_text.hpp"

namespace krovel::ffi {

using ArgumentText = json::InPlaceText<crypto::SecretString>;

}  // namespace krovel::ffi
