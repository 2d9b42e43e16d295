#include "client/http_agent.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <new>
#include <utility>

#include "client/handle_pool.hpp"
#include "client/header_text.hpp"
#include "client/transfer.hpp"
#include "process/fork_guard.hpp"

namespace krovel::client {

namespace {

using detail::ascii_iequals;

using Clock = std::chrono::steady_clock;

// libcurl's description of a connection that closed without any answer.
constexpr std::string_view kEmptyReply = "Empty reply from server";

// Keeps libcurl loaded until the process ends, even after a host unloads
// this library (dlclose), which would otherwise unload libcurl with it. A
// transfer that ends while its host name is still being resolved leaves the
// lookup to a thread of libcurl's (transfer.cpp), which runs libcurl's code
// once the lookup returns, whenever that is.
void keep_curl_loaded() noexcept {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 && info.dli_fname != nullptr)
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// libcurl's process-wide set-up, done once whichever thread comes first.
// It sets OpenSSL up too; no fork may copy it half done.
void ensure_curl_initialised() {
    const process::ForkGuard no_fork;
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        keep_curl_loaded();
    });
}

std::mutex& root_file_mutex() {
    static std::mutex m;
    return m;
}

std::string& root_file_override() {
    static std::string path;
    return path;
}

// Where one request stands in its redirect chain: the URL, method and
// headers of the next hop.
struct Hop {
    const Url* url = nullptr;
    HttpMethod method = HttpMethod::Get;
    bool with_body = false;
    const PreparedHeaders* headers = nullptr;
    int followed = 0;
    Url redirect_url;
    // The headers a followed redirect keeps, built at the first redirect.
    std::optional<PreparedHeaders> redirect_headers;

    // Moves on to the location of the redirect `t` received: resolved against
    // the current URL, never from https to plain http; 301-303 go on as a GET
    // without a body; the body length, cookies and Authorization are dropped.
    Result<Unit, HttpFailure> follow(const Transfer& t) {
        if (followed == kMaxRedirects)
            return failure("too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
        Url next = KROVEL_TRY(parse_url(&url->text, t.location));
        if (url->https && !next.https) return failure("refused a redirect from https to http");
        ++followed;
        redirect_url = std::move(next);
        url = &redirect_url;
        if (t.status != 307 && t.status != 308) {
            method = HttpMethod::Get;
            with_body = false;
        }
        if (!redirect_headers) {
            std::vector<HttpHeader> kept;
            for (const HttpHeader& hd : headers->headers()) {
                if (!ascii_iequals(hd.name, "content-length") && !ascii_iequals(hd.name, "cookie") &&
                    !ascii_iequals(hd.name, "authorization"))
                    kept.push_back(hd);
            }
            redirect_headers.emplace(std::move(kept));
            if (redirect_headers->failure()) return *redirect_headers->failure();
            headers = &*redirect_headers;
        }
        return Unit{};
    }
};

// The final response of a transfer whose headers are complete.
HttpResponse final_response(Transfer& t, CURLcode rc, const std::string& description) {
    HttpResponse response;
    response.status = t.status;
    if (t.over_limit) {
        response.body_error = "response body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (rc != CURLE_OK) {
        response.body_error = description;
    } else {
        response.body = std::move(t.body);
    }
    return response;
}

}  // namespace

Clock::time_point deadline_after(Clock::time_point now, uint64_t seconds) noexcept {
    using Seconds = std::chrono::seconds;
    const Clock::duration room = Clock::time_point::max() - now;
    const auto room_secs = static_cast<uint64_t>(std::chrono::duration_cast<Seconds>(room).count());
    if (seconds >= room_secs) return Clock::time_point::max();
    return now + Seconds(static_cast<Seconds::rep>(seconds));
}

// The lock of the certificates file is only ever held inside a fork guard,
// so no child inherits it held.
void testing::set_root_certificates_file(std::string pem_file) {
    const process::ForkGuard no_fork;
    std::lock_guard<std::mutex> lock(root_file_mutex());
    root_file_override() = std::move(pem_file);
}

HttpAgent::HttpAgent(HttpAgentSettings settings) : settings_(std::move(settings)) {
    ensure_curl_initialised();
    const process::ForkGuard no_fork;
    std::lock_guard<std::mutex> lock(root_file_mutex());
    pool_ = std::make_unique<HandlePool>(root_file_override());
}

HttpAgent::~HttpAgent() = default;

const std::string& HttpAgent::user_agent() {
    static const std::string value = [] {
        ensure_curl_initialised();
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return std::string("libcurl/") + (info != nullptr && info->version != nullptr ? info->version : "unknown");
    }();
    return value;
}

Result<HttpResponse, HttpFailure> HttpAgent::send(HttpMethod method, const std::string& url_text,
                                                  const PreparedHeaders& prepared, std::string_view body) const {
    if (prepared.failure()) return *prepared.failure();

    std::optional<Clock::time_point> deadline;
    if (settings_.timeout_secs) deadline = deadline_after(Clock::now(), *settings_.timeout_secs);

    HandlePool::Lease lease{*pool_, pool_->acquire()};
    // libcurl fails to create a handle only for want of memory.
    if (lease.handle == nullptr) throw std::bad_alloc();
    EasyHandle& easy = *lease.handle;

    // The first hop uses the request's own URL and headers; a redirect
    // switches to its own, which the handle must forget before they go.
    Hop hop;
    hop.url = KROVEL_TRY(easy.parse(url_text));
    hop.method = method;
    hop.with_body = method == HttpMethod::Post;
    hop.headers = &prepared;
    struct ForgetRedirectHeaders {
        EasyHandle& easy;
        const std::optional<PreparedHeaders>& headers;
        ~ForgetRedirectHeaders() {
            if (headers && easy.set_headers == headers->list()) easy.drop_headers();
        }
    } forget{easy, hop.redirect_headers};
    Transfer& t = easy.transfer;
    // An idle handle keeps no body: one left over after a failed or
    // oversized read may hold up to the body limit.
    struct ReleaseBody {
        Transfer& t;
        ~ReleaseBody() { std::string().swap(t.body); }
    } release_body{t};

    for (;;) {
        long timeout_ms = 0;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return failure("operation timed out");
            timeout_ms = left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
        }
        if (CURLcode rc = easy.prepare(*hop.url, hop.headers->list(), timeout_ms, !hop.with_body, body);
            rc != CURLE_OK) {
            if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
            return failure(curl_easy_strerror(rc));
        }
        t.reset(hop.method);
        easy.errbuf[0] = '\0';

        const CURLcode rc = perform(easy);
        // libcurl could not allocate, or a callback of ours could not keep
        // what it was given: whatever libcurl said of it, the transfer
        // failed for want of memory.
        if (rc == CURLE_OUT_OF_MEMORY || t.out_of_memory) throw std::bad_alloc();
        // libcurl's own words, when the transfer failed. A POST whose
        // connection closed before any answer is not written again: it
        // fails with what ended that connection, or, when libcurl said
        // nothing of it, with its words for a connection closed
        // unanswered.
        const std::string description =
            t.retry_refused ? (t.first_failure.empty() ? std::string(kEmptyReply) : t.first_failure)
            : rc == CURLE_OK ? std::string()
            : easy.errbuf[0] != '\0' ? std::string(easy.errbuf)
                                     : std::string(curl_easy_strerror(rc));

        if (!t.headers_complete) {
            if (rc == CURLE_OK) return failure("the server sent no response");
            return failure(description);
        }
        if (!t.follow) return final_response(t, rc, description);
        KROVEL_TRY(hop.follow(t));
    }
}

}  // namespace krovel::client
