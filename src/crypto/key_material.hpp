// Local key material: 32-byte keys that wipe themselves.
//
// Every LocalSymmetricKey / LocalSigningKey value owns its own 32 bytes. The
// bytes are overwritten with zeros, one volatile byte store at a time, on
// `wipe()`, on destruction, when the value is moved from and before it is
// assigned a new key; a wiped key reads as 32 zero bytes. Copies are
// independent values and are wiped on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krovel::crypto {

inline constexpr std::size_t kKeyLength = 32;

namespace detail {

// Shared storage and wiping of the two key types.
class WipingKey32 {
public:
    explicit WipingKey32(std::span<const uint8_t, kKeyLength> bytes) noexcept;
    WipingKey32(const WipingKey32& other) noexcept;
    WipingKey32(WipingKey32&& other) noexcept;
    WipingKey32& operator=(const WipingKey32& other) noexcept;
    WipingKey32& operator=(WipingKey32&& other) noexcept;
    ~WipingKey32();

    // Read access to the 32 key bytes.
    std::span<const uint8_t, kKeyLength> bytes() const noexcept { return bytes_; }
    const uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return kKeyLength; }

    // Overwrites the 32 bytes with zeros, first to last.
    void wipe() noexcept;

private:
    std::array<uint8_t, kKeyLength> bytes_;
};

}  // namespace detail

// A 32-byte AES-256 key.
class LocalSymmetricKey : public detail::WipingKey32 {
public:
    using WipingKey32::WipingKey32;
};

// A 32-byte Ed25519 secret seed.
class LocalSigningKey : public detail::WipingKey32 {
public:
    using WipingKey32::WipingKey32;
};

}  // namespace krovel::crypto
