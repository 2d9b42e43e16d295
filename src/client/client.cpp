#include "client/client.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace krovel {

SdkError client::map_http_error(const HttpFailure& failure) { return SdkError::connection(failure.description); }

Client::Client(std::string base_url, std::shared_ptr<client::HttpAgent> http, HeaderMap default_headers,
               std::optional<crypto::SecretString> authorization,
               providers::ManagedSymmetricKeyProviderRegistry key_providers)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      default_headers_(std::move(default_headers)),
      authorization_(std::move(authorization)),
      key_providers_(std::move(key_providers)) {
    client::HttpRequest get;
    get.method = client::HttpMethod::Get;
    get_headers_ = std::make_unique<const client::PreparedHeaders>(apply_headers(std::move(get)).headers);
    client::HttpRequest post;
    post.method = client::HttpMethod::Post;
    post.set_header("Content-Type", "application/json");
    post_headers_ = std::make_unique<const client::PreparedHeaders>(apply_headers(std::move(post)).headers);
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

client::HttpRequest Client::apply_headers(client::HttpRequest request) const {
    // The same result as setting each default header in name order and then
    // the Authorization value, one header at a time, but made in one pass:
    // the names set here are unique, so a header already on the request is
    // replaced only by a set header of its exact name (an "x-" name appends),
    // and the Authorization value replaces a configured "Authorization".
    constexpr std::string_view kAuthorization = "Authorization";
    auto is_set_here = [&](const std::string& name) {
        if (client::appends_header(name)) return false;
        return default_headers_.count(name) != 0 || (authorization_ && name == kAuthorization);
    };
    std::erase_if(request.headers, [&](const client::HttpHeader& h) { return is_set_here(h.name); });
    request.headers.reserve(request.headers.size() + default_headers_.size() + 1);
    for (const auto& [name, value] : default_headers_) {
        if (authorization_ && name == kAuthorization) continue;
        request.headers.push_back(client::HttpHeader{name, value});
    }
    if (authorization_) request.headers.push_back(client::HttpHeader{std::string(kAuthorization), *authorization_});
    return request;
}

SdkError Client::decode_error(const json::Error& error) {
    return SdkError::serialization("failed to decode JSON response body: " + error.message);
}

Result<std::string> Client::exchange(client::HttpMethod method, std::string_view route,
                                     std::string_view body) const {
    std::string url;
    url.reserve(base_url_.size() + route.size());
    url.append(base_url_).append(route);
    const bool post = method == client::HttpMethod::Post;
    auto sent = http_->send(method, url, post ? *post_headers_ : *get_headers_, body);
    if (!sent.ok()) return client::map_http_error(sent.error());
    client::HttpResponse& response = sent.value();

    if (response.status >= 400) {
        // A body that cannot be read counts as empty.
        std::string text = response.body_error ? std::string() : utf8::lossy(std::move(response.body));
        return SdkError::server("HTTP " + std::to_string(response.status) + ": " + text);
    }
    if (response.body_error) return SdkError::connection("failed to read HTTP response body: " + *response.body_error);
    return utf8::lossy(std::move(response.body));
}

}  // namespace krovel
