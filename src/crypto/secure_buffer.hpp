// Wiping storage for transient copies of secrets.
//
// `WipingAllocator` overwrites every block with zeros (OPENSSL_cleanse, which
// the optimiser may not remove) before handing it back, so a container using
// it never leaves secret bytes in freed memory, growth reallocations included.
// `SecureBuffer` is the byte vector built on it: decoded key bytes, the key
// command's output and other short-lived copies of key material live in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace krovel::crypto {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    // A buffer sized for bytes about to be written (decoded, read, opened)
    // is not zeroed first: elements made without a value are left as they
    // are, which for a payload saves a whole pass over its memory. Every
    // user writes those bytes before it reads them.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBuffer = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Text that carries a secret (a bearer token, a header value, a base64 key).
// Its heap block is wiped when freed (the allocator), and the string object
// itself is wiped when it is destroyed or moved from, so a text short enough
// to live inside the object (up to 15 bytes) is not left behind either.
// Overwriting it in place leaves the old bytes inside its own storage until
// it is released.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

public:
    using Base::Base;
    SecretString() noexcept = default;
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& other) noexcept : Base(std::move(other)) { other.wipe_storage(); }
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            Base::operator=(std::move(other));
            other.wipe_storage();
        }
        return *this;
    }
    using Base::operator=;
    ~SecretString() { wipe_storage(); }

private:
    // Every byte the object can hold in place or in its block.
    void wipe_storage() noexcept { OPENSSL_cleanse(data(), capacity()); }
};

}  // namespace krovel::crypto
