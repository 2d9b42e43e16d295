#include "client/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "error/quote.hpp"

namespace krovel::client {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once whichever thread comes first.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& root_file_mutex() {
    static std::mutex m;
    return m;
}

std::string& root_file_override() {
    static std::string path;
    return path;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) noexcept {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
}

bool is_tchar(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

HttpFailure failure(std::string text) { return HttpFailure{std::move(text)}; }

// A URL parsed by libcurl, with the scheme checked.
struct Url {
    std::string text;
    bool https = false;
};

std::string url_error(CURLUcode rc) { return std::string("invalid URL: ") + curl_url_strerror(rc); }

// Parses `text` (resolved against `base` when given) into an absolute http or
// https URL.
Result<Url, HttpFailure> parse_url(const std::string* base, const std::string& text) {
    // libcurl takes C strings: a NUL would silently cut the URL short.
    if (text.find('\0') != std::string::npos) return failure("invalid URL: contains a NUL character");
    CURLU* u = curl_url();
    if (u == nullptr) return failure("invalid URL: out of memory");
    struct Guard {
        CURLU* u;
        ~Guard() { curl_url_cleanup(u); }
    } guard{u};
    const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (base != nullptr) {
        if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, base->c_str(), flags); rc != CURLUE_OK)
            return failure(url_error(rc));
    }
    // An empty or fragment-only reference names the current URL itself;
    // libcurl would drop its last path segment and its query.
    const bool same_url = base != nullptr && (text.empty() || text.front() == '#');
    if (CURLUcode rc = same_url ? CURLUE_OK
                                : curl_url_set(u, CURLUPART_URL, text.c_str(), flags | CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return failure(url_error(rc));
    char* scheme = nullptr;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK)
        return failure(url_error(rc));
    std::string scheme_text(scheme);
    curl_free(scheme);
    Url out;
    if (scheme_text == "https") {
        out.https = true;
    } else if (scheme_text != "http") {
        return failure("unsupported URL scheme " + quote_text(scheme_text));
    }
    char* full = nullptr;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full, 0); rc != CURLUE_OK) return failure(url_error(rc));
    out.text = full;
    curl_free(full);
    return out;
}

// What the callbacks learn during one transfer (one hop of a redirect chain).
struct Transfer {
    HttpMethod method = HttpMethod::Get;
    long status = 0;
    std::string location;
    bool has_location = false;
    bool headers_complete = false;  // the final (non-1xx) response's headers are in
    bool follow = false;            // that response is a redirect this request follows
    bool over_limit = false;
    size_t dropped = 0;  // bytes of a followed redirect's body
    std::string body;
};

bool is_followed_redirect(long status, HttpMethod method) noexcept {
    if (status == 301 || status == 302 || status == 303) return true;
    if (status == 307 || status == 308) return method == HttpMethod::Get;
    return false;
}

std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Header callback: tracks the status line, the location header and the end
// of the final response's headers. Must not throw.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->headers_complete) return n;  // trailers
    std::string_view line(data, n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        t->status = 0;
        t->has_location = false;
        t->location.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            for (size_t i = sp + 1; i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
                code = code * 10 + (line[i] - '0');
            t->status = code;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->status >= 200 || t->status == 0) {
            t->headers_complete = true;
            t->follow = t->status >= 300 && t->status <= 398 && t->has_location &&
                        is_followed_redirect(t->status, t->method);
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "location") && !t->has_location) {
        try {
            t->location.assign(trim_ows(line.substr(colon + 1)));
            t->has_location = true;
        } catch (...) {
            return 0;
        }
    }
    return n;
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
        return 0;
    }
    return n;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

}  // namespace

void HttpRequest::set_header(std::string name, std::string value) {
    const bool appends = name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
    if (!appends) {
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [&](const HttpHeader& h) { return h.name == name; }),
                      headers.end());
    }
    headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

void testing::set_root_certificates_file(std::string pem_file) {
    std::lock_guard<std::mutex> lock(root_file_mutex());
    root_file_override() = std::move(pem_file);
}

namespace {

// One libcurl easy handle with what it remembers of its last request: the
// parsed URL and the header list, reused when the next request is the same.
struct EasyHandle {
    CURL* curl = nullptr;
    std::string url_input;
    std::optional<Url> url;
    std::vector<HttpHeader> header_input;
    curl_slist* header_list = nullptr;

    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() {
        curl_slist_free_all(header_list);
        if (curl != nullptr) curl_easy_cleanup(curl);
    }

    // The parsed form of `input`; the last one is kept for the next request.
    Result<const Url*, HttpFailure> parse(const std::string& input) {
        if (!url || url_input != input) {
            url.reset();
            Url parsed = KROVEL_TRY(parse_url(nullptr, input));
            url_input = input;
            url = std::move(parsed);
        }
        return &*url;
    }

    // The request's headers in order, then accept-encoding, then the
    // suppression of libcurl's "Expect: 100-continue". False when out of
    // memory.
    bool set_headers(const std::vector<HttpHeader>& headers) {
        if (header_list != nullptr && header_input == headers) return true;
        curl_slist_free_all(header_list);
        header_list = nullptr;
        header_input.clear();
        SlistGuard list;
        for (const HttpHeader& hd : headers) {
            // libcurl drops a "Name:" line with nothing after the colon but
            // spaces and tabs; "Name;" sends such a header with its (blank)
            // value.
            std::string line = hd.name;
            if (trim_ows(hd.value).empty()) {
                line += ";";
            } else {
                line += ": ";
                line += hd.value;
            }
            if (!list.append(line)) return false;
        }
        if (!has_header(headers, "accept-encoding") && !list.append("accept-encoding: gzip")) return false;
        if (!has_header(headers, "expect") && !list.append("Expect:")) return false;
        header_input = headers;
        header_list = list.list;
        list.list = nullptr;
        return true;
    }
};

}  // namespace

// Idle easy handles, each with at most one idle connection. A thread gets
// back the handle it used last when that one is idle, so that a handle, its
// buffers and its connection stay with one thread while threads keep calling.
struct HttpAgent::Pool {
    struct Idle {
        std::unique_ptr<EasyHandle> handle;
        std::thread::id last_user;
    };
    std::mutex mutex;
    std::vector<Idle> idle;
    std::string root_certificates_file;  // empty: the system's root set

    // The settings that every request of this agent shares, set once per
    // handle; the per-request ones are set by `send`.
    std::unique_ptr<EasyHandle> create() const {
        auto handle = std::make_unique<EasyHandle>();
        CURL* h = handle->curl = curl_easy_init();
        if (h == nullptr) return nullptr;
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!root_certificates_file.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, root_certificates_file.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_USERAGENT, HttpAgent::user_agent().c_str());
        // Enables inflation; the header itself comes from the request's list.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        return handle;
    }

    std::unique_ptr<EasyHandle> acquire() {
        const std::thread::id me = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                size_t pick = idle.size() - 1;
                for (size_t i = idle.size(); i-- > 0;) {
                    if (idle[i].last_user == me) {
                        pick = i;
                        break;
                    }
                }
                std::unique_ptr<EasyHandle> h = std::move(idle[pick].handle);
                idle[pick] = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        return create();
    }

    void release(std::unique_ptr<EasyHandle> h) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.size() < kMaxIdleHandles) {
            try {
                idle.push_back(Idle{std::move(h), std::this_thread::get_id()});
            } catch (...) {
            }
        }
    }
};


HttpAgent::HttpAgent(HttpAgentSettings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {
    ensure_curl_initialised();
    std::lock_guard<std::mutex> lock(root_file_mutex());
    pool_->root_certificates_file = root_file_override();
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

Result<HttpResponse, HttpFailure> HttpAgent::send(const HttpRequest& request) const {
    try {
        // Vet every header before anything is sent. The value is never shown:
        // it may be the bearer token.
        for (const HttpHeader& h : request.headers) {
            if (!is_valid_header_name(h.name)) return failure("invalid HTTP header name");
            if (!is_valid_header_value(h.value))
                return failure("invalid value for HTTP header " + quote_text(h.name));
        }

        std::optional<Clock::time_point> deadline;
        if (settings_.timeout_secs && *settings_.timeout_secs < (uint64_t{1} << 32))
            deadline = Clock::now() + std::chrono::seconds(static_cast<int64_t>(*settings_.timeout_secs));

        struct Lease {
            Pool& pool;
            std::unique_ptr<EasyHandle> handle;
            ~Lease() {
                if (handle != nullptr) pool.release(std::move(handle));
            }
        } lease{*pool_, pool_->acquire()};
        if (lease.handle == nullptr) return failure("failed to create an HTTP transfer");
        EasyHandle& easy = *lease.handle;
        CURL* h = easy.curl;

        // The first hop uses the request's own URL and headers; a redirect
        // switches to copies of its own.
        const Url* url = KROVEL_TRY(easy.parse(request.url));
        const std::vector<HttpHeader>* headers = &request.headers;
        Url redirect_url;
        std::vector<HttpHeader> redirect_headers;
        HttpMethod method = request.method;
        bool with_body = method == HttpMethod::Post;

        for (int followed = 0;; ) {
            long timeout_ms = 0;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return failure("operation timed out");
                timeout_ms = left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
            }
            if (!easy.set_headers(*headers)) return failure("out of memory");

            Transfer t;
            t.method = method;
            char errbuf[CURL_ERROR_SIZE];
            errbuf[0] = '\0';

            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
            curl_easy_setopt(h, CURLOPT_URL, url->text.c_str());
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, deadline ? timeout_ms : 0L);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.header_list);
            if (with_body) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(h, CURLOPT_POST, 1L);
            } else {
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            }
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

            const CURLcode rc = curl_easy_perform(h);
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
            auto description = [&] {
                return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            };

            if (!t.headers_complete) {
                if (rc == CURLE_OK) return failure("the server sent no response");
                return failure(description());
            }

            if (t.follow) {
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
                if (headers != &redirect_headers) {
                    redirect_headers = *headers;
                    headers = &redirect_headers;
                }
                redirect_headers.erase(std::remove_if(redirect_headers.begin(), redirect_headers.end(),
                                                      [](const HttpHeader& hd) {
                                                          return ascii_iequals(hd.name, "content-length") ||
                                                                 ascii_iequals(hd.name, "cookie") ||
                                                                 ascii_iequals(hd.name, "authorization");
                                                      }),
                                       redirect_headers.end());
                continue;
            }

            HttpResponse response;
            response.status = t.status;
            if (t.over_limit) {
                response.body_error =
                    "response body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
            } else if (rc != CURLE_OK) {
                response.body_error = description();
            } else {
                response.body = std::move(t.body);
            }
            return response;
        }
    } catch (...) {
        return failure("out of memory");
    }
}

}  // namespace krovel::client
