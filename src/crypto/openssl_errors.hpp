// OpenSSL's error queue as the primitives in src/crypto read it: to keep
// what a call of theirs leaves out of the host's sight, and to tell a
// failure for want of memory from any other. Internal to src/crypto.
//
// OpenSSL 3.0 does not always say that it ran out of memory: some failed
// allocations leave an entry whose reason is ERR_R_MALLOC_FAILURE, others
// only an "initialization error" of the operation whose context could not
// be made, others nothing at all. Only the first two are read as memory
// here; a failure that says nothing of its cause is no allocation failure.
#pragma once

#include <openssl/types.h>

namespace krovel::crypto::detail {

// Whatever a call of ours leaves in OpenSSL's error queue is removed when
// the scope ends; earlier entries stay. One scope per public call: a nested
// one would drop the outer mark with its own.
class ErrorQueueScope {
public:
    ErrorQueueScope() noexcept;
    ~ErrorQueueScope();
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;

    // After an OpenSSL call failed: whether the entries it left say that
    // OpenSSL could not allocate (ERR_R_MALLOC_FAILURE, or the system's
    // ENOMEM). With the queue empty when the scope began, every entry is the
    // call's own, and each is read (and removed). Otherwise the entries
    // before the mark must stay, and OpenSSL gives no way past the newest
    // without removing them: the newest alone is read.
    bool out_of_memory() noexcept;

private:
    bool marked_;
};

// After an EVP operation failed to initialise: whether its newest entry is
// that operation's "initialization error" (EVP_R_INITIALIZATION_ERROR) and
// `provider` is OpenSSL's default provider. That provider reports so only
// when it could not create its own context for the operation, which for the
// algorithms used here (AES-256-GCM, and SHA-512 inside Ed25519) is one
// allocation and fails only for want of memory. Leaves the queue as it is.
bool default_provider_context_not_created(const OSSL_PROVIDER* provider) noexcept;

}  // namespace krovel::crypto::detail
