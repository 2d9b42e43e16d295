// A symmetric key named by reference: what a key provider is asked for.
#pragma once

#include <optional>
#include <string>

namespace krovel::providers {

// A key named by reference, resolved through the client's provider registry.
struct ManagedSymmetricKeyReference {
    std::string key_reference;
    std::optional<std::string> provider_name;

    // The debug form used inside messages, e.g.
    // ManagedSymmetricKeyReference { key_reference: "k", provider_name: Some("p") }
    std::string debug() const;

    bool operator==(const ManagedSymmetricKeyReference&) const = default;
};

}  // namespace krovel::providers
