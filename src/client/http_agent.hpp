// The HTTP agent: sends one request (following redirects) over libcurl and
// returns the final response.
//
// Settings as the service sees them: HTTP/1.1 over http or https only; TLS
// 1.2 or 1.3 with the certificate chain and host name always verified against
// the system's root set; no TLS key log, whatever SSLKEYLOGFILE says; never a
// proxy, whatever the environment says; a 30-second connect time-out and an
// optional overall time-out that covers the whole redirect chain (0 seconds
// is a zero-second time-out, not "none"; a huge one saturates, see
// `deadline_after`).
//
// Redirects are followed by the agent itself, not by libcurl: 301-303 go on
// as a GET without a body, 307/308 only when the request is a GET; at most
// four are followed and a fifth redirect response fails the request. A
// followed redirect drops the body length, any cookie and any Authorization
// header, and a redirect from https to plain http is refused. User info in a
// URL (the base URL or a location) is dropped, never sent as credentials.
//
// Headers: the agent adds "Host", "User-Agent", "Accept" (before the
// request's headers) and "accept-encoding: gzip" (after them), each only when
// the request carries no header of that name in any letter case; gzip bodies
// are inflated. A malformed header name or a value holding a control
// character fails the request before anything is sent; the message never
// shows the value. So does a "Content-Length" or "Transfer-Encoding" header
// (any letter case): only the agent frames a request.
//
// Bodies: at most `kMaxBodyBytes` after inflation, enforced while receiving.
//
// No request body is sent twice. libcurl writes a request again on a new
// connection when the reused one it went on closes before any answer byte;
// the agent lets it do so for a GET (no body, no effect at the service) but
// not for a POST, which the service may have received and acted on: the
// request fails with libcurl's words for what ended the connection ("Empty
// reply from server" when the peer just closed it).
//
// Threads: one agent serves any number of threads at once. It keeps a pool of
// libcurl easy handles (each reused by one request at a time and keeping at
// most one idle connection); at most `kMaxIdleHandles` idle handles are kept.
//
// Processes: an agent used on both sides of a fork keeps each process to the
// connections it opened itself. A forked child's requests go on connections
// of its own; the parent's kept connections are left to the parent, never
// written on nor closed by the child (client/handle_pool.hpp). Connection
// sockets are close-on-exec: a program the host starts never inherits one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"

struct curl_slist;

namespace krovel::client {

inline constexpr std::size_t kMaxBodyBytes = 10485760;
inline constexpr std::size_t kMaxIdleHandles = 100;
inline constexpr int kMaxRedirects = 4;
inline constexpr long kConnectTimeoutMs = 30000;

enum class HttpMethod { Get, Post };

struct HttpHeader {
    std::string name;
    crypto::SecretString value;  // may be the bearer token: wiped when freed

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;  // in the order they reach the wire
    std::string body;                 // sent on POST only

    // Sets a header: unless the name begins with "x-" or "X-", every header
    // of exactly the same name (byte for byte) is removed first; then the
    // header is appended.
    void set_header(std::string name, std::string_view value);
};

// True for names that `set_header` appends without replacing: those that
// begin with "x-" or "X-".
inline bool appends_header(std::string_view name) noexcept {
    return name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}

// A failed exchange without a final response, with the reason in words.
struct HttpFailure {
    std::string description;
};

// A request's headers made ready once for any number of transfers: every
// name and value vetted, and libcurl's header list built with the agent's
// own trailing lines. Immutable once built, so transfers on many threads may
// share one. It owns its headers and its libcurl list; the values wipe
// themselves, and the list's lines (libcurl's copies, which hold the bearer
// token) are wiped when it is freed.
class PreparedHeaders {
public:
    // A malformed header is kept as `failure()`, which every request sent
    // with these headers reports before anything is sent. Throws
    // std::bad_alloc when out of memory (nothing is kept then).
    explicit PreparedHeaders(std::vector<HttpHeader> headers);
    ~PreparedHeaders();
    PreparedHeaders(const PreparedHeaders&) = delete;
    PreparedHeaders& operator=(const PreparedHeaders&) = delete;

    const std::vector<HttpHeader>& headers() const noexcept { return headers_; }
    const std::optional<HttpFailure>& failure() const noexcept { return failure_; }
    // The lines handed to libcurl: the headers in order, then
    // "accept-encoding: gzip" unless the request names that header, then the
    // suppression of libcurl's "Expect: 100-continue".
    curl_slist* list() const noexcept { return list_; }

private:
    void vet_and_build();

    std::vector<HttpHeader> headers_;
    std::optional<HttpFailure> failure_;
    curl_slist* list_ = nullptr;
};

// The final response of an exchange. `body` holds the raw bytes received
// (after inflation); `body_error` is set when the body could not be read in
// full (a broken connection, a time-out or a body above the limit), and then
// `body` is empty.
struct HttpResponse {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;
};

struct HttpAgentSettings {
    // Overall time-out of each request, redirects included; absent: none.
    std::optional<uint64_t> timeout_secs;
};

// The time `seconds` after `now`, saturated at the latest time the clock can
// hold: every time-out, however large, is a deadline, never "none".
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     uint64_t seconds) noexcept;

class HandlePool;

class HttpAgent {
public:
    explicit HttpAgent(HttpAgentSettings settings);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Sends one request and follows redirects. `headers` and `body` (sent on
    // POST only) are borrowed for the call. Throws std::bad_alloc when memory
    // runs out, as any allocation would, also where only libcurl knows it (a
    // handle it cannot create, CURLE_OUT_OF_MEMORY, a URL it cannot copy):
    // such a failure is never described as a failed exchange.
    Result<HttpResponse, HttpFailure> send(HttpMethod method, const std::string& url, const PreparedHeaders& headers,
                                           std::string_view body) const;

    // The User-Agent value: the HTTP client's name and version.
    static const std::string& user_agent();

private:
    HttpAgentSettings settings_;
    std::unique_ptr<HandlePool> pool_;
};

// True when `name` is a valid header name (a non-empty HTTP token).
bool is_valid_header_name(std::string_view name) noexcept;
// True when `value` holds no control character other than tab (no CR, LF,
// NUL or DEL).
bool is_valid_header_value(std::string_view value) noexcept;

namespace testing {
// Test seam: agents created after this call trust only the certificates in
// `pem_file` instead of the system's root set (empty: the system's set
// again). Not reachable through any option or export.
void set_root_certificates_file(std::string pem_file);
}  // namespace testing

}  // namespace krovel::client
