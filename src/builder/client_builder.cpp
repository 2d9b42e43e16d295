#include "builder/client_builder.hpp"

#include <memory>
#include <utility>

#include "client/http_agent.hpp"

namespace krovel {

namespace {

bool is_white_space(uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point that starts at `i` (0 and length 1 for a stray byte).
uint32_t decode_at(std::string_view s, size_t i, size_t& len) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0;
    }
    uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            len = 1;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    len = n;
    return cp;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        size_t len = 0;
        uint32_t cp = decode_at(text, start, len);
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

ClientBuilder::ClientBuilder(std::string base_url) : base_url_(std::move(base_url)) {}

ClientBuilder ClientBuilder::with_timeout_secs(uint64_t seconds) && {
    timeout_secs_ = seconds;
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_bearer_token(std::string token) && {
    bearer_token_ = std::move(token);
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

ClientBuilder ClientBuilder::with_header(std::string name, std::string value) && {
    headers_[std::move(name)] = std::move(value);
    return std::move(*this);
}

ClientBuilder ClientBuilder::with_managed_symmetric_key_provider(
    std::unique_ptr<providers::ManagedSymmetricKeyProvider> provider) && {
    if (provider) key_providers_.register_arc(providers::ManagedSymmetricKeyProviderRegistry::ProviderRef(std::move(provider)));
    return std::move(*this);
}

Result<Client> ClientBuilder::build() && {
    std::string base_url = trim_white_space(base_url_);
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    if (base_url.empty()) return SdkError::invalid_input("base_url cannot be empty");

    std::map<std::string, std::string> default_headers = std::move(headers_);
    if (tenant_id_) {
        std::string tenant = trim_white_space(*tenant_id_);
        if (!tenant.empty()) default_headers["x-krovel-tenant-id"] = std::move(tenant);
    }
    if (user_id_) {
        std::string user = trim_white_space(*user_id_);
        if (!user.empty()) default_headers["x-krovel-user-id"] = std::move(user);
    }

    client::HttpAgentSettings settings;
    settings.timeout_secs = timeout_secs_;

    std::optional<std::string> authorization;
    if (bearer_token_) {
        std::string token = trim_white_space(*bearer_token_);
        if (!token.empty()) authorization = "Bearer " + token;
    }

    auto http = std::make_shared<client::HttpAgent>(std::move(settings));
    return Client(std::move(base_url), std::move(http), std::move(default_headers), std::move(authorization),
                  std::move(key_providers_));
}

}  // namespace krovel
