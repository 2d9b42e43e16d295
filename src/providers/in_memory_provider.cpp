#include "providers/in_memory_provider.hpp"

#include "text/quote.hpp"

namespace krovel::providers {

InMemoryManagedSymmetricKeyProvider::InMemoryManagedSymmetricKeyProvider(std::string name, KeyMap keys)
    : name_(std::move(name)), supported_transport_modes_(default_transport_modes()), keys_(std::move(keys)) {}

InMemoryManagedSymmetricKeyProvider& InMemoryManagedSymmetricKeyProvider::with_supported_transport_modes(
    std::vector<KeyTransportMode> modes) & {
    supported_transport_modes_ = dedup_adjacent(std::move(modes));
    return *this;
}

InMemoryManagedSymmetricKeyProvider&& InMemoryManagedSymmetricKeyProvider::with_supported_transport_modes(
    std::vector<KeyTransportMode> modes) && {
    supported_transport_modes_ = dedup_adjacent(std::move(modes));
    return std::move(*this);
}

Result<crypto::LocalSymmetricKey> InMemoryManagedSymmetricKeyProvider::resolve_key(
    const providers::ManagedSymmetricKeyReference& reference) const {
    const auto it = keys_.find(reference.key_reference);
    if (it == keys_.end()) {
        return SdkError::invalid_input("managed symmetric key reference " + quote_text(reference.key_reference) +
                                       " is not available from provider " + quote_text(name_));
    }
    return crypto::LocalSymmetricKey(it->second);
}

}  // namespace krovel::providers
