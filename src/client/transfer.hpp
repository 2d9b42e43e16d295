// One libcurl transfer: the easy handle an HTTP agent sends a request on,
// what its callbacks learn from the response, and the URL parsing the agent
// shares with it. Internal to src/client.
//
// Ownership: an `EasyHandle` owns its libcurl handle and the settings it
// remembers between requests; it borrows the header list of the request being
// sent, which it must forget (`drop_headers`) before that list is freed.
// Failures are values (`HttpFailure`); memory exhaustion is std::bad_alloc,
// or, where libcurl reports it, CURLE_OUT_OF_MEMORY or a null handle, which
// the agent turns into std::bad_alloc. Nothing here throws out of a libcurl
// callback: a callback that cannot allocate stops the transfer and notes it
// in `Transfer::out_of_memory`.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_agent.hpp"
#include "error/result.hpp"
#include "process/fork_guard.hpp"

namespace krovel::client {

inline HttpFailure failure(std::string text) { return HttpFailure{std::move(text)}; }

// A URL parsed by libcurl, with the scheme checked.
struct Url {
    std::string text;
    bool https = false;
};

// Parses `text` (resolved against `base` when given) into an absolute http or
// https URL; user info in it is dropped, never sent as credentials. Throws
// std::bad_alloc when libcurl could not allocate.
Result<Url, HttpFailure> parse_url(const std::string* base, const std::string& text);

// What the callbacks learn during one transfer (one hop of a redirect chain).
struct Transfer {
    CURL* curl = nullptr;           // the transfer's handle, asked for the status libcurl parsed
    const char* errbuf = nullptr;   // the handle's error buffer
    HttpMethod method = HttpMethod::Get;
    // Times the request was about to be written. libcurl writes a request
    // again on a new connection when a reused one closes before any answer
    // byte; a POST is written at most once, so its second attempt is refused
    // and the transfer fails with what ended the first (`retry_refused`,
    // `first_failure`: libcurl's text for it, if it gave one).
    int attempts = 0;
    bool retry_refused = false;
    std::string first_failure;
    // Whether libcurl has ever attempted a request again on this handle (kept
    // across transfers). libcurl counts such attempts per handle and never
    // resets the count, so after five a handle gives up on the next at once
    // ("Connection died, tried 5 times before giving up"); such a handle is
    // not kept for later requests.
    bool ever_retried = false;
    long status = 0;
    std::string location;
    bool has_location = false;
    bool at_status_line = true;     // the next header line starts a header block
    bool headers_complete = false;  // the final (non-1xx) response's headers are in
    bool follow = false;            // that response is a redirect this request follows
    bool over_limit = false;
    bool out_of_memory = false;  // a callback could not keep what it was given
    size_t dropped = 0;  // bytes of a followed redirect's body
    std::string body;

    // Ready for the next hop; keeps the location's storage.
    void reset(HttpMethod next_method) noexcept {
        method = next_method;
        attempts = 0;
        retry_refused = false;
        first_failure.clear();
        status = 0;
        location.clear();
        has_location = headers_complete = follow = over_limit = out_of_memory = false;
        at_status_line = true;
        dropped = 0;
        body.clear();
    }
};

// One libcurl easy handle with what it remembers between requests: the last
// URLs parsed, and the per-request settings libcurl holds now, so that a
// request like the last one sets nothing again. Its transfers run on a multi
// handle of its own, which keeps its idle connection between them.
struct EasyHandle {
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    // The parsed forms of the last few URLs: an operation's requests go to a
    // handful of routes in turn, each parsed once.
    static constexpr size_t kParsedUrls = 8;
    std::vector<std::pair<std::string, Url>> urls;
    // The settings libcurl holds.
    std::string set_url;
    curl_slist* set_headers = nullptr;  // borrowed from the headers of the request being sent
    long set_timeout_ms = 0;
    bool set_get = false;
    // What the callbacks fill in (their user data, set once).
    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {};

    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    // Closing a connection may write a TLS close and frees OpenSSL's state:
    // inside a fork guard.
    ~EasyHandle() {
        const process::ForkGuard no_fork;
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // The parsed form of `input`, kept for later requests; valid until the
    // next call.
    Result<const Url*, HttpFailure> parse(const std::string& input) {
        for (const auto& [text, parsed] : urls) {
            if (text == input) return &parsed;
        }
        Url parsed = KROVEL_TRY(parse_url(nullptr, input));
        if (urls.size() == kParsedUrls) urls.erase(urls.begin());
        urls.emplace_back(input, std::move(parsed));
        return &urls.back().second;
    }

    // Sets what differs from the last transfer: CURLE_OK, or libcurl's
    // refusal of the URL (CURLE_OUT_OF_MEMORY when it could not copy it).
    CURLcode prepare(const Url& target, curl_slist* headers, long timeout_ms, bool get, std::string_view body) {
        if (set_url != target.text) {
            set_url.clear();
            if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, target.text.c_str()); rc != CURLE_OK) return rc;
            set_url = target.text;
        }
        if (set_headers != headers) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            set_headers = headers;
        }
        if (set_timeout_ms != timeout_ms) {
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
            set_timeout_ms = timeout_ms;
        }
        if (!get) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // A null pointer would make libcurl read the body from a callback.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            set_get = false;
        } else if (!set_get) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            set_get = true;
        }
        return CURLE_OK;
    }

    // Forgets a header list that is about to be freed.
    void drop_headers() noexcept {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        set_headers = nullptr;
    }
};

// Runs the transfer set up on `handle` to its end, as curl_easy_perform does,
// and returns its outcome. It drives the handle's own multi handle rather
// than calling curl_easy_perform: in the client benchmark that is a few
// percent faster per request (about 0.99 of a bare loop against 0.95).
CURLcode perform(EasyHandle& handle);

// Sets the settings every request of an agent shares, once per handle: no
// proxy, HTTP/1.1, TLS verification (against `root_certificates_file`, or the
// system's root set when empty), the callbacks and the error buffer. Null
// when libcurl cannot create a handle or copy one of these settings, which
// it fails only for want of memory.
std::unique_ptr<EasyHandle> create_easy_handle(const std::string& root_certificates_file);

}  // namespace krovel::client
