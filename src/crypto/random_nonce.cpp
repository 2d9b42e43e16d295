/*
 * Draws GCM nonces from one of two sources. While the calling thread has a test list, nonces come
 * from that list in order through its next index, and the draw may stop short. Otherwise getrandom
 * fills all the nonces' bytes as one buffer, and any failure reports zero nonces.
 */
#include "crypto/random_nonce.hpp"

#include <sys/random.h>

#include <cerrno>

#include "crypto/nonce_seam_for_tests.hpp"

namespace krovel::crypto {

namespace {
// Set only through the seam, by tests.
thread_local test_seam::NonceList* test_nonces = nullptr;
}  // namespace

namespace test_seam {
NonceList* replace_nonce_source(NonceList* list) noexcept {
    NonceList* previous = test_nonces;
    test_nonces = list;
    return previous;
}
}  // namespace test_seam

// A single draw succeeds only when exactly one nonce was filled, so an exhausted test list also
// fails it.
bool draw_gcm_nonce(GcmNonce& nonce) noexcept { return draw_gcm_nonces(std::span<GcmNonce>(&nonce, 1)) == 1; }

std::size_t draw_gcm_nonces(std::span<GcmNonce> nonces) noexcept {
    if (test_seam::NonceList* list = test_nonces; list != nullptr) [[unlikely]] {
        std::size_t drawn = 0;
        while (drawn < nonces.size() && list->next < list->nonces.size()) nonces[drawn++] = list->nonces[list->next++];
        return drawn;
    }
    // GcmNonce is a plain array of bytes: the nonces lie back to back.
    static_assert(sizeof(GcmNonce) == kGcmNonceLength);
    auto* bytes = reinterpret_cast<unsigned char*>(nonces.data());
    const std::size_t size = nonces.size() * sizeof(GcmNonce);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so each pass resumes at `filled` until the
    // whole buffer is written.
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        filled += static_cast<std::size_t>(got);
    }
    return nonces.size();
}

}  // namespace krovel::crypto
