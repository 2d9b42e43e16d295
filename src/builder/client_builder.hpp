// ClientBuilder: collects the configuration of one service client and builds
// the Client.
//
// Setters take the builder by value and return it; none fails and none checks
// or trims its argument. `build` normalises the base URL (the only step that
// can fail), turns the tenant and user ids into default headers and the token
// into the Authorization value, and creates the HTTP agent. Header names and
// values are vetted by the agent when a request is sent, not here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "providers/provider.hpp"
#include "providers/registry.hpp"

namespace krovel {

class ClientBuilder {
public:
    // No time-out, token, tenant or user; no extra headers; no providers.
    explicit ClientBuilder(std::string base_url);
    ClientBuilder(ClientBuilder&&) noexcept = default;
    ClientBuilder& operator=(ClientBuilder&&) noexcept = default;

    ClientBuilder with_timeout_secs(uint64_t seconds) &&;
    // The token and header values are copied into wiping strings.
    ClientBuilder with_bearer_token(std::string_view token) &&;
    ClientBuilder with_tenant_id(std::string tenant_id) &&;
    ClientBuilder with_user_id(std::string user_id) &&;
    // A name already present (exact bytes) gets the new value.
    ClientBuilder with_header(std::string name, std::string_view value) &&;
    // Shares the provider and registers it; a provider with the name of an
    // earlier one replaces it.
    ClientBuilder with_managed_symmetric_key_provider(std::unique_ptr<providers::ManagedSymmetricKeyProvider> provider) &&;

    // Consumes the builder. Fails only with InvalidInput "base_url cannot be
    // empty" when nothing is left of the base URL after normalisation.
    Result<Client> build() &&;

private:
    std::string base_url_;
    std::optional<crypto::SecretString> bearer_token_;
    std::optional<std::string> tenant_id_;
    std::optional<std::string> user_id_;
    Client::HeaderMap headers_;
    providers::ManagedSymmetricKeyProviderRegistry key_providers_;
    std::optional<uint64_t> timeout_secs_;
};

}  // namespace krovel
