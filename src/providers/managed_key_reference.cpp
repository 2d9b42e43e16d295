#include "providers/managed_key_reference.hpp"

#include "text/quote.hpp"

namespace krovel::providers {

std::string ManagedSymmetricKeyReference::debug() const {
    std::string out = "ManagedSymmetricKeyReference { key_reference: ";
    append_quoted(out, key_reference);
    out += ", provider_name: ";
    if (provider_name) {
        out += "Some(";
        append_quoted(out, *provider_name);
        out += ')';
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

}  // namespace krovel::providers
