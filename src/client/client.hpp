// Client: the typed client of the service's SDK routes.
//
// A Client is built by `ClientBuilder` and never changes afterwards; every
// operation takes it read-only, so any number of threads may call one client
// at once (the HTTP agent's pool of connections is the only shared state, and
// it is synchronised). The pool is also the only state tied to a process: a
// client inherited through a fork may be called (and freed) in the child,
// which opens connections of its own and leaves the parent's alone.
//
// Each service operation makes one HTTP request and returns the route's
// response record, which the caller owns, or an SdkError:
//   transport failure (no final response)      Connection, the agent's words
//   status 400 or more                         Server, "HTTP {status}: {body}"
//   body unreadable or above 10485760 bytes    Connection, "failed to read HTTP response body: ..."
//   body not the expected record               Serialization, "failed to decode JSON response body: ..."
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_agent.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "json/json.hpp"
#include "providers/registry.hpp"

namespace krovel {

struct SdkCapabilitiesResponse;
struct CallerIdentityResponse;
struct SdkBootstrapResponse;
struct SdkPolicyResolveRequest;
struct SdkPolicyResolveResponse;
struct SdkKeyAccessPlanRequest;
struct SdkKeyAccessPlanResponse;
struct SdkProtectionPlanRequest;
struct SdkProtectionPlanResponse;
struct SdkArtifactRegisterRequest;
struct SdkArtifactRegisterResponse;
struct SdkEvidenceIngestRequest;
struct SdkEvidenceIngestResponse;

class ClientBuilder;

namespace client {

// Turns a failed HTTP exchange (no final response) into the error the
// caller sees: Connection, with the agent's description as the whole text.
SdkError map_http_error(const HttpFailure& failure);

}  // namespace client

class Client {
public:
    // Header values and the Authorization value may be secrets: they live in
    // wiping strings, overwritten whenever they are freed.
    using HeaderMap = std::map<std::string, crypto::SecretString>;

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    const std::string& base_url() const noexcept { return base_url_; }
    const HeaderMap& default_headers() const noexcept { return default_headers_; }
    const std::optional<crypto::SecretString>& authorization() const noexcept { return authorization_; }
    const providers::ManagedSymmetricKeyProviderRegistry& key_providers() const noexcept { return key_providers_; }

    // Sets the default headers in ascending byte order of name, then the
    // Authorization header when the client has a token; never fails.
    client::HttpRequest apply_headers(client::HttpRequest request) const;

    Result<SdkCapabilitiesResponse> capabilities() const;
    Result<CallerIdentityResponse> whoami() const;
    Result<SdkBootstrapResponse> bootstrap() const;
    Result<SdkPolicyResolveResponse> policy_resolve(const SdkPolicyResolveRequest& request) const;
    Result<SdkProtectionPlanResponse> protection_plan(const SdkProtectionPlanRequest& request) const;
    Result<SdkArtifactRegisterResponse> artifact_register(const SdkArtifactRegisterRequest& request) const;
    Result<SdkKeyAccessPlanResponse> key_access_plan(const SdkKeyAccessPlanRequest& request) const;
    Result<SdkEvidenceIngestResponse> evidence(const SdkEvidenceIngestRequest& request) const;

    // The pipeline shared by every route: GET `route` / POST `request` as
    // compact JSON to `route`, and read the response body into `Resp`.
    template <class Resp>
    Result<Resp> get(std::string_view route) const {
        std::string text = KROVEL_TRY(exchange(client::HttpMethod::Get, route, {}));
        return decode<Resp>(text);
    }

    template <class Resp, class Req>
    Result<Resp> post(std::string_view route, const Req& request) const {
        // Writing a record cannot fail, so there is no serialisation error.
        const std::string body = json::to_json(request);
        std::string text = KROVEL_TRY(exchange(client::HttpMethod::Post, route, body));
        return decode<Resp>(text);
    }

private:
    friend class ClientBuilder;
    Client(std::string base_url, std::shared_ptr<client::HttpAgent> http, HeaderMap default_headers,
           std::optional<crypto::SecretString> authorization,
           providers::ManagedSymmetricKeyProviderRegistry key_providers);

    // Out of line: the record it reads is then no part of the frame that
    // stays on the stack under the HTTP exchange.
    template <class Resp>
    [[gnu::noinline]] static Result<Resp> decode(std::string_view text) {
        auto parsed = json::read_text<Resp>(text);
        if (!parsed.ok()) return decode_error(parsed.error());
        return std::move(parsed).value();
    }
    static SdkError decode_error(const json::Error& error);

    // Sends one request to `route` and returns the response body as text
    // (steps shared by every route, up to the JSON reading).
    // `body` is sent on POST only.
    Result<std::string> exchange(client::HttpMethod method, std::string_view route, std::string_view body) const;

    std::string base_url_;
    std::shared_ptr<client::HttpAgent> http_;
    HeaderMap default_headers_;
    std::optional<crypto::SecretString> authorization_;
    providers::ManagedSymmetricKeyProviderRegistry key_providers_;
    // The headers of every GET and every POST, set once by `apply_headers`
    // (the client never changes) and prepared for the agent.
    std::unique_ptr<const client::PreparedHeaders> get_headers_;
    std::unique_ptr<const client::PreparedHeaders> post_headers_;
};

}  // namespace krovel
