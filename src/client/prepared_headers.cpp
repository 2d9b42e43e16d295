// Header rules: setting a header on a request, vetting names and values, and
// turning a request's headers into libcurl's list once for many transfers.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "client/header_text.hpp"
#include "client/http_agent.hpp"
#include "crypto/secure_buffer.hpp"
#include "text/quote.hpp"

namespace krovel::client {

namespace {

bool is_tchar(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) noexcept {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& h) { return detail::ascii_iequals(h.name, name); });
}

// Frees a libcurl list after wiping the text of every line.
void free_wiped(curl_slist* list) noexcept {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
        if (node->data != nullptr) explicit_bzero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
}

// Appends one line after `tail`, the list's last node (null for an empty
// list), without walking the list as curl_slist_append would: building a
// list of n lines stays linear. False when out of memory (the list is
// unchanged then).
bool append_line(curl_slist*& list, curl_slist*& tail, const char* line) noexcept {
    curl_slist* node = curl_slist_append(nullptr, line);
    if (node == nullptr) return false;
    (tail != nullptr ? tail->next : list) = node;
    tail = node;
    return true;
}

}  // namespace

void HttpRequest::set_header(std::string name, std::string_view value) {
    if (!appends_header(name)) {
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [&](const HttpHeader& h) { return h.name == name; }),
                      headers.end());
    }
    headers.push_back(HttpHeader{std::move(name), crypto::SecretString(value)});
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

PreparedHeaders::PreparedHeaders(std::vector<HttpHeader> headers) : headers_(std::move(headers)) {
    try {
        vet_and_build();
    } catch (...) {
        free_wiped(list_);
        list_ = nullptr;
        throw;
    }
}

void PreparedHeaders::vet_and_build() {
    // Vetted before anything is sent. The value is never shown: it may be
    // the bearer token.
    for (const HttpHeader& h : headers_) {
        if (!is_valid_header_name(h.name)) {
            failure_ = HttpFailure{"invalid HTTP header name"};
            return;
        }
        if (!is_valid_header_value(h.value)) {
            failure_ = HttpFailure{"invalid value for HTTP header " + quote_text(h.name)};
            return;
        }
        // The body length comes from the HTTP client alone: a second one
        // would let the server read the body as the next request.
        if (detail::ascii_iequals(h.name, "content-length") || detail::ascii_iequals(h.name, "transfer-encoding")) {
            failure_ = HttpFailure{"HTTP header " + quote_text(h.name) +
                                   " cannot be configured: the HTTP client frames the request itself"};
            return;
        }
    }
    curl_slist* tail = nullptr;
    crypto::SecretString line;
    for (const HttpHeader& h : headers_) {
        // libcurl drops a "Name:" line with nothing after the colon but
        // spaces and tabs; "Name;" sends such a header with its (blank)
        // value.
        line.assign(h.name);
        if (detail::trim_ows(h.value).empty()) {
            line += ';';
        } else {
            line += ": ";
            line += h.value;
        }
        if (!append_line(list_, tail, line.c_str())) throw std::bad_alloc();
    }
    if (!has_header(headers_, "accept-encoding") && !append_line(list_, tail, "accept-encoding: gzip"))
        throw std::bad_alloc();
    if (!has_header(headers_, "expect") && !append_line(list_, tail, "Expect:")) throw std::bad_alloc();
}

PreparedHeaders::~PreparedHeaders() { free_wiped(list_); }

}  // namespace krovel::client
