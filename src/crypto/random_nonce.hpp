// Fresh AES-256-GCM nonces from the operating system's random source.
//
// Every seal has its own 12 bytes, drawn with `getrandom` (a caller that
// seals twice at once may draw both nonces in one call); there is no other
// source and no fallback. When the source cannot deliver (the call fails for
// any reason but an interruption), the draw fails and the caller must not
// seal: no artifact is ever made with a nonce that was not drawn. Any thread.
//
// Tests replace the source on their own thread through
// `crypto/nonce_seam_for_tests.hpp`; nothing else can.
#pragma once

#include <cstddef>
#include <span>

#include "crypto/aes_gcm.hpp"

namespace krovel::crypto {

// Fills `nonce` with 12 fresh random bytes; false when the source fails
// (`nonce` then holds nothing of use).
[[nodiscard]] bool draw_gcm_nonce(GcmNonce& nonce) noexcept;

// Fills the nonces in order, all from one draw of the random source, and
// returns how many hold fresh bytes: all of them, or none when the source
// fails (a test's list may run out part way). The rest hold nothing of use.
[[nodiscard]] std::size_t draw_gcm_nonces(std::span<GcmNonce> nonces) noexcept;

}  // namespace krovel::crypto
