#include "client/transfer.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <new>

#include "client/header_text.hpp"
#include "process/fork_guard.hpp"
#include "text/quote.hpp"

namespace krovel::client {

namespace {

using detail::ascii_iequals;
using detail::trim_ows;

// libcurl's refusal of a URL; memory exhaustion is thrown, not described.
HttpFailure url_error(CURLUcode rc) {
    if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    return failure(std::string("invalid URL: ") + curl_url_strerror(rc));
}

}  // namespace

Result<Url, HttpFailure> parse_url(const std::string* base, const std::string& text) {
    // libcurl takes C strings: a NUL would silently cut the URL short.
    if (text.find('\0') != std::string::npos) return failure("invalid URL: contains a NUL character");
    const process::ForkGuard no_fork;
    CURLU* u = curl_url();
    if (u == nullptr) throw std::bad_alloc();  // libcurl could not allocate it
    struct Guard {
        CURLU* u;
        ~Guard() { curl_url_cleanup(u); }
    } guard{u};
    const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (base != nullptr) {
        if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, base->c_str(), flags); rc != CURLUE_OK)
            return url_error(rc);
    }
    // An empty or fragment-only reference names the current URL itself;
    // libcurl would drop its last path segment and its query.
    const bool same_url = base != nullptr && (text.empty() || text.front() == '#');
    if (CURLUcode rc = same_url ? CURLUE_OK
                                : curl_url_set(u, CURLUPART_URL, text.c_str(), flags | CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return url_error(rc);
    // User info in a URL never becomes credentials: libcurl would send it as
    // Basic authorization on every hop, redirects included.
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        if (CURLUcode rc = curl_url_set(u, part, nullptr, 0); rc != CURLUE_OK) return url_error(rc);
    }
    char* scheme = nullptr;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK)
        return url_error(rc);
    std::string scheme_text(scheme);
    curl_free(scheme);
    Url out;
    if (scheme_text == "https") {
        out.https = true;
    } else if (scheme_text != "http") {
        return failure("unsupported URL scheme " + quote_text(scheme_text));
    }
    char* full = nullptr;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full, 0); rc != CURLUE_OK) return url_error(rc);
    out.text = full;
    curl_free(full);
    return out;
}

namespace {

bool is_followed_redirect(long status, HttpMethod method) noexcept {
    if (status == 301 || status == 302 || status == 303) return true;
    if (status == 307 || status == 308) return method == HttpMethod::Get;
    return false;
}

// Header callback: tracks the location header and the end of the final
// response's headers. The status of each header block is the one libcurl
// parsed from its status line (which it reports by the time the block ends),
// never a reading of our own. Must not throw.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->headers_complete) return n;  // trailers
    std::string_view line(data, n);
    if (t->at_status_line) {
        // A new header block (an interim 1xx one or the final one).
        t->at_status_line = false;
        t->has_location = false;
        t->location.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        if (curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
        if (code >= 100 && code <= 199) {
            t->at_status_line = true;  // interim: the real answer follows
            return n;
        }
        t->status = code;
        t->headers_complete = true;
        t->follow = code >= 300 && code <= 398 && t->has_location && is_followed_redirect(code, t->method);
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "location") && !t->has_location) {
        try {
            t->location.assign(trim_ows(line.substr(colon + 1)));
            t->has_location = true;
        } catch (...) {
            t->out_of_memory = true;
            return 0;
        }
    }
    return n;
}

// Called by libcurl each time the request is about to be written, on a new
// connection or a reused one. A second time within one transfer means
// libcurl is sending the request again because the connection it was
// written on closed before any answer came: a GET may go again (it carries
// no body and changes nothing), a POST may not, since the service may have
// received and acted on it. Must not throw.
int on_request_start(void* user, char*, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(user);
    if (t->attempts++ == 0) return CURL_PREREQFUNC_OK;
    t->ever_retried = true;
    if (t->method == HttpMethod::Get) return CURL_PREREQFUNC_OK;
    t->retry_refused = true;
    try {
        t->first_failure.assign(t->errbuf);
    } catch (...) {
        t->first_failure.clear();
    }
    return CURL_PREREQFUNC_ABORT;
}

// TLS set-up of each connection, after libcurl's own: switches off the key
// log that libcurl turns on when SSLKEYLOGFILE is set in the environment, so
// no session secret of ours is ever written to a file.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) noexcept {
    SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
    return CURLE_OK;
}

// Socket callback: opens each connection's socket close-on-exec, which
// libcurl's own opening does not, so that a program the host starts
// (posix_spawn, system, fork and exec) never holds a service connection
// open after the client has closed it. Must not throw.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Body callback: keeps the final response's body up to the limit; the body
// of a redirect that is followed is read and dropped. Must not throw.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->follow) {
        // Drained, not kept; a redirect body past the limit ends the hop.
        t->dropped += n;
        return t->dropped > kMaxBodyBytes ? 0 : n;
    }
    if (t->body.size() + n > kMaxBodyBytes) {
        t->over_limit = true;
        return 0;  // stops the transfer
    }
    try {
        t->body.append(data, n);
    } catch (...) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

}  // namespace

// Every libcurl step here but the wait runs inside a fork guard: it may
// call OpenSSL (a TLS handshake, a read, a write) or take libcurl's locks.
// The wait, which may last as long as the service takes, does neither.
CURLcode perform(EasyHandle& handle) {
    CURLM* multi = handle.multi;
    {
        const process::ForkGuard no_fork;
        if (CURLMcode added = curl_multi_add_handle(multi, handle.curl); added != CURLM_OK)
            return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    struct Remove {
        CURLM* multi;
        CURL* curl;
        ~Remove() {
            const process::ForkGuard no_fork;
            curl_multi_remove_handle(multi, curl);
        }
    } remove{multi, handle.curl};
    const auto step = [multi](int& running) {
        const process::ForkGuard no_fork;
        return curl_multi_perform(multi, &running);
    };
    int running = 0;
    CURLMcode mc = step(running);
    while (mc == CURLM_OK && running != 0) {
        // The wait ends early on activity or when one of libcurl's timers
        // (the time-outs among them) is due.
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (mc == CURLM_OK) mc = step(running);
    }
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    const process::ForkGuard no_fork;
    int left = 0;
    for (CURLMsg* msg = curl_multi_info_read(multi, &left); msg != nullptr; msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.curl) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
}

std::unique_ptr<EasyHandle> create_easy_handle(const std::string& root_certificates_file) {
    const process::ForkGuard no_fork;
    auto handle = std::make_unique<EasyHandle>();
    CURL* h = handle->curl = curl_easy_init();
    if (h == nullptr) return nullptr;
    CURLM* multi = handle->multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    // A setting libcurl could not copy would leave its default in place (a
    // proxy from the environment, no inflation): such a handle is not used.
    // Other refusals keep libcurl's default, as for an option it lacks.
    bool copied = true;
    const auto set = [&](CURLoption option, auto value) {
        if (curl_easy_setopt(h, option, value) == CURLE_OUT_OF_MEMORY) copied = false;
    };
    // As curl_easy_perform does: the handle's own limit on kept connections
    // is its multi handle's.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_MAXCONNECTS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A transfer that ends (at its time-out, say) while its host name is
    // still being resolved leaves libcurl's resolver thread to finish the
    // lookup on its own and free what it holds, instead of waiting for it:
    // the call ends at its time-out, and, since a transfer's last step runs
    // inside a fork guard, no fork and no other thread's call waits for a
    // lookup. libcurl 7.88 uses this setting for nothing else. The thread
    // runs libcurl's code to its end, so libcurl is kept loaded
    // (http_agent.cpp).
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!root_certificates_file.empty()) {
        set(CURLOPT_CAINFO, root_certificates_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    set(CURLOPT_USERAGENT, HttpAgent::user_agent().c_str());
    // Enables inflation; the header itself comes from the request's list.
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    handle->transfer.curl = h;
    handle->transfer.errbuf = handle->errbuf;
    set(CURLOPT_PREREQFUNCTION, &on_request_start);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&handle->transfer));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&handle->transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&handle->transfer));
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(handle->errbuf));
    set(CURLOPT_HTTPGET, 1L);
    if (!copied) return nullptr;
    handle->set_get = true;
    return handle;
}

}  // namespace krovel::client
