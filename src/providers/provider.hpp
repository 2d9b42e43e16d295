// The managed key provider interface.
//
// A provider hands out 32-byte symmetric keys named by reference. It does
// not change once built, so every operation is const and one provider may
// serve any number of threads at once; implementations must allow that.
// Providers are shared through std::shared_ptr: the registry holds one
// reference per entry and every lookup hands the caller another.
#pragma once

#include <string_view>
#include <vector>

#include "crypto/key_material.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "models/enums.hpp"
#include "providers/managed_key_reference.hpp"

namespace krovel::providers {

class ManagedSymmetricKeyProvider {
public:
    virtual ~ManagedSymmetricKeyProvider() = default;

    // The provider's name; the same text for the provider's whole life.
    virtual std::string_view provider_name() const = 0;
    // The key-transport modes under which the provider may be used, in order.
    virtual const std::vector<KeyTransportMode>& capabilities() const = 0;
    // A fresh copy of the referenced key, owned (and wiped) by the caller.
    virtual Result<crypto::LocalSymmetricKey> resolve_key(
        const providers::ManagedSymmetricKeyReference& reference) const = 0;
};

// The mode list a provider has unless told otherwise.
inline std::vector<KeyTransportMode> default_transport_modes() {
    return {KeyTransportMode::WrappedKeyReference, KeyTransportMode::AuthorizedKeyRelease};
}

// Removes adjacent duplicates (each run of equal neighbours becomes one
// entry) without sorting.
std::vector<KeyTransportMode> dedup_adjacent(std::vector<KeyTransportMode> modes);

}  // namespace krovel::providers
