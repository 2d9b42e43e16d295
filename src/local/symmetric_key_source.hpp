// Where a local operation takes its symmetric key from: an inline key or a
// managed reference resolved through the client's providers.
#pragma once

#include <utility>
#include <variant>

#include "crypto/key_material.hpp"
#include "providers/managed_key_reference.hpp"

namespace krovel::local {

// Where a local operation takes its symmetric key from: exactly one of an
// inline key (wiped when the source is released) or a managed reference.
class LocalSymmetricKeySource {
public:
    struct Inline {
        crypto::LocalSymmetricKey key;
    };
    struct Managed {
        providers::ManagedSymmetricKeyReference reference;
    };

    LocalSymmetricKeySource(Inline value) : value_(std::move(value)) {}
    LocalSymmetricKeySource(Managed value) : value_(std::move(value)) {}

    bool is_inline() const noexcept { return std::holds_alternative<Inline>(value_); }
    bool is_managed() const noexcept { return std::holds_alternative<Managed>(value_); }
    // The inline key, or null for a managed source.
    const crypto::LocalSymmetricKey* inline_key() const noexcept {
        const auto* v = std::get_if<Inline>(&value_);
        return v ? &v->key : nullptr;
    }
    // The managed reference, or null for an inline source.
    const providers::ManagedSymmetricKeyReference* managed_reference() const noexcept {
        const auto* v = std::get_if<Managed>(&value_);
        return v ? &v->reference : nullptr;
    }

    const std::variant<Inline, Managed>& value() const noexcept { return value_; }
    std::variant<Inline, Managed>& value() noexcept { return value_; }

private:
    std::variant<Inline, Managed> value_;
};

}  // namespace krovel::local
