// TESTS ONLY: fixed nonces in place of the random source, for golden
// artifact bytes and for a failing source.
//
// While a `ScopedTestNonces` lives, every `draw_gcm_nonce` on the same thread
// takes the next nonce of its list, and a draw past the end fails as a
// failing random source does. Other threads are untouched. Only test
// programs include this header; the library's own code never sets the seam,
// and the C interface has no way to reach it.
#pragma once

#include <cstddef>
#include <span>

#include "crypto/aes_gcm.hpp"

namespace krovel::crypto::test_seam {

struct NonceList {
    std::span<const GcmNonce> nonces;
    std::size_t next = 0;
};

// Makes `list` the calling thread's replacement for the random source (null:
// the random source again) and returns the one it replaces.
NonceList* replace_nonce_source(NonceList* list) noexcept;

class ScopedTestNonces {
public:
    explicit ScopedTestNonces(std::span<const GcmNonce> nonces) noexcept
        : list_{nonces, 0}, previous_(replace_nonce_source(&list_)) {}
    ~ScopedTestNonces() { replace_nonce_source(previous_); }
    ScopedTestNonces(const ScopedTestNonces&) = delete;
    ScopedTestNonces& operator=(const ScopedTestNonces&) = delete;

    // How many nonces have been drawn.
    std::size_t drawn() const noexcept { return list_.next; }

private:
    NonceList list_;
    NonceList* previous_;
};

}  // namespace krovel::crypto::test_seam
