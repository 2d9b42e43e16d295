#include "crypto/openssl_errors.hpp"

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace krovel::crypto::detail {

namespace {

// OpenSSL's reason for a failed allocation carries flags, and ERR_GET_REASON
// gives the reason with them: the two compare whole.
bool is_allocation_failure(unsigned long code) noexcept {
    if (ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

}  // namespace

// OpenSSL marks an entry: with the queue empty no mark is set, and popping
// to the mark then empties the queue, which held only the call's entries.
ErrorQueueScope::ErrorQueueScope() noexcept : marked_(ERR_set_mark() == 1) {}

ErrorQueueScope::~ErrorQueueScope() { ERR_pop_to_mark(); }

bool ErrorQueueScope::out_of_memory() noexcept {
    if (marked_) return is_allocation_failure(ERR_peek_last_error());
    bool found = false;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
        found = found || is_allocation_failure(code);
    return found;
}

bool default_provider_context_not_created(const OSSL_PROVIDER* provider) noexcept {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0 || ERR_SYSTEM_ERROR(code) || ERR_GET_LIB(code) != ERR_LIB_EVP ||
        ERR_GET_REASON(code) != EVP_R_INITIALIZATION_ERROR)
        return false;
    const char* name = provider != nullptr ? OSSL_PROVIDER_get0_name(provider) : nullptr;
    return name != nullptr && std::strcmp(name, "default") == 0;
}

}  // namespace krovel::crypto::detail
