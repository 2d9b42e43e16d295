#include "crypto/digest.hpp"

#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "process/fork_guard.hpp"

namespace krovel::crypto {

std::string sha256_prefixed(std::span<const uint8_t> bytes) {
    const process::ForkGuard no_fork;
    // Fetched once: an implicit fetch on every digest costs a provider lookup
    // each time, which short inputs (most digests here) notice.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context or has
    // no provider for SHA-256 (a host's configuration may leave it out).
    // Neither leaves a way on to a digest text; the failure is thrown as
    // memory exhaustion, which every caller already passes up and the C
    // frames turn into a null result, never ending the host process.
    const EVP_MD* const md_type = sha256 != nullptr ? sha256 : EVP_sha256();
    if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, md_type, nullptr) != 1 || md_len != 32) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(7 + 64);
    char* p = out.data();
    for (char c : std::string_view("sha256:")) *p++ = c;
    for (unsigned int i = 0; i < md_len; ++i) {
        *p++ = digits[md[i] >> 4];
        *p++ = digits[md[i] & 0x0F];
    }
    return out;
}

std::string sha256_prefixed(std::string_view bytes) {
    return sha256_prefixed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace krovel::crypto
