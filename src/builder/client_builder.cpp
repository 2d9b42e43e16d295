/*
 * Collects client settings through chained rvalue setters, each storing its argument unchecked and
 * returning the builder moved on, and assembles them in build. Only build normalises values: it
 * trims the base URL, ids and token, turns the tenant and user ids into default headers, prefixes
 * the token with "Bearer ", and hands a new shared HTTP agent to the Client. Every setter and
 * build consumes the builder, so it is used as a temporary or through std::move.
 */
#include "builder/client_builder.hpp"

#include <memory>
#include <utility>

#include "client/http_agent.hpp"
#include "text/utf8.hpp"

namespace krovel {


ClientBuilder::ClientBuilder(std::string base_url) : base_url_(std::move(base_url)) {}

ClientBuilder ClientBuilder::with_timeout_secs(uint64_t seconds) && {
    timeout_secs_ = seconds;
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_bearer_token(std::string_view token) && {
    bearer_token_.emplace(token);
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_tenant_id(std::string tenant_id) && {
    tenant_id_ = std::move(tenant_id);
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_user_id(std::string user_id) && {
    user_id_ = std::move(user_id);
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_header(std::string name, std::string_view value) && {
    headers_[std::move(name)].assign(value);
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_managed_symmetric_key_provider(
    std::unique_ptr<providers::ManagedSymmetricKeyProvider> provider) && {
    // A null provider is dropped without an error.
    if (provider) key_providers_.register_arc(providers::ManagedSymmetricKeyProviderRegistry::ProviderRef(std::move(provider)));
    return std::move(*this);
}

Result<Client> ClientBuilder::build() && {
    std::string base_url = std::string(utf8::trim_white_space(base_url_));
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    if (base_url.empty()) return SdkError::invalid_input("base_url cannot be empty");

    Client::HeaderMap default_headers = std::move(headers_);
    if (tenant_id_) {
        const std::string_view tenant = utf8::trim_white_space(*tenant_id_);
        // Set after the custom headers are moved in, so it replaces a with_header value of this
        // exact name.
        if (!tenant.empty()) default_headers["x-krovel-tenant-id"].assign(tenant);
    }
    if (user_id_) {
        const std::string_view user = utf8::trim_white_space(*user_id_);
        if (!user.empty()) default_headers["x-krovel-user-id"].assign(user);
    }

    client::HttpAgentSettings settings;
    settings.timeout_secs = timeout_secs_;

    std::optional<crypto::SecretString> authorization;
    if (bearer_token_) {
        const std::string_view token = utf8::trim_white_space(*bearer_token_);
        // A token of only white space leaves the client with no Authorization value.
        if (!token.empty()) authorization.emplace("Bearer ").append(token);
    }

    auto http = std::make_shared<client::HttpAgent>(std::move(settings));
    return Client(std::move(base_url), std::move(http), std::move(default_headers), std::move(authorization),
                  std::move(key_providers_));
}

}  // namespace krovel
