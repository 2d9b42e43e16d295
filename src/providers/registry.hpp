// The providers configured for a client, by exact provider name.
//
// Filled once while the client is built, read-only afterwards; concurrent
// `resolve` calls need no lock beyond the shared pointers' atomic counts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "providers/provider.hpp"

namespace krovel::providers {

class ManagedSymmetricKeyProviderRegistry {
public:
    using ProviderRef = std::shared_ptr<const ManagedSymmetricKeyProvider>;

    // Stores the provider under a copy of its name; a later registration of
    // the same name replaces the earlier one.
    void register_arc(ProviderRef provider);

    // A name given: exactly that entry. No name: the only registered
    // provider; an empty registry or several providers fail.
    Result<ProviderRef> resolve(std::optional<std::string_view> provider_name) const;

private:
    std::map<std::string, ProviderRef, std::less<>> providers_;
};

}  // namespace krovel::providers
