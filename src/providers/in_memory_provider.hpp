// The managed key provider whose keys live in the library's memory: a fixed
// map from key reference to 32-byte key, filled once at construction. The
// keys are wiped when the provider is destroyed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "providers/provider.hpp"

namespace krovel::providers {

class InMemoryManagedSymmetricKeyProvider final : public ManagedSymmetricKeyProvider {
public:
    using KeyMap = std::map<std::string, crypto::LocalSymmetricKey, std::less<>>;

    // Default modes: "wrapped_key_reference", "authorized_key_release".
    InMemoryManagedSymmetricKeyProvider(std::string name, KeyMap keys);

    // Replaces the mode list with `modes`, adjacent duplicates removed, not sorted.
    InMemoryManagedSymmetricKeyProvider& with_supported_transport_modes(std::vector<KeyTransportMode> modes) &;
    InMemoryManagedSymmetricKeyProvider&& with_supported_transport_modes(std::vector<KeyTransportMode> modes) &&;

    std::string_view provider_name() const override { return name_; }
    const std::vector<KeyTransportMode>& capabilities() const override { return supported_transport_modes_; }
    // Exact byte match on the key reference; the reference's provider name
    // is not consulted (the registry chose this provider).
    Result<crypto::LocalSymmetricKey> resolve_key(
        const providers::ManagedSymmetricKeyReference& reference) const override;

private:
    std::string name_;
    std::vector<KeyTransportMode> supported_transport_modes_;
    KeyMap keys_;
};

}  // namespace krovel::providers
