/*
 * Keeps each key's 32 bytes in its own array and zeroes them through wipe() whenever a copy of
 * them is given up. Copying duplicates the bytes; moving duplicates them and then zeroes the
 * source; assignment zeroes the old key before taking the new one.
 */
#include "crypto/key_material.hpp"

namespace krovel::crypto::detail {

namespace {

// Volatile single-byte stores: the compiler may neither drop nor merge them,
// even when the object is about to die.
void zero_bytes(uint8_t* p, std::size_t n) noexcept {
    volatile uint8_t* v = p;
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

void copy_bytes(uint8_t* dst, const uint8_t* src, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

WipingKey32::WipingKey32(std::span<const uint8_t, kKeyLength> bytes) noexcept {
    copy_bytes(bytes_.data(), bytes.data(), kKeyLength);
}

WipingKey32::WipingKey32(const WipingKey32& other) noexcept {
    copy_bytes(bytes_.data(), other.bytes_.data(), kKeyLength);
}

// std::array has no heap block to hand over, so a move is a byte copy followed by wiping the
// source by hand.
WipingKey32::WipingKey32(WipingKey32&& other) noexcept {
    copy_bytes(bytes_.data(), other.bytes_.data(), kKeyLength);
    other.wipe();
}

WipingKey32& WipingKey32::operator=(const WipingKey32& other) noexcept {
    // Self-assignment must skip the body: wipe() would zero the source as well, and the copy would
    // then read 32 zeros.
    if (this != &other) {
        wipe();
        copy_bytes(bytes_.data(), other.bytes_.data(), kKeyLength);
    }
    return *this;
}

WipingKey32& WipingKey32::operator=(WipingKey32&& other) noexcept {
    if (this != &other) {
        wipe();
        copy_bytes(bytes_.data(), other.bytes_.data(), kKeyLength);
        other.wipe();
    }
    return *this;
}

WipingKey32::~WipingKey32() { wipe(); }

void WipingKey32::wipe() noexcept { zero_bytes(bytes_.data(), kKeyLength); }

}  // namespace krovel::crypto::detail
