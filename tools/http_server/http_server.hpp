// A small scripted HTTP/1.1 server: the core of the local stand-in service
// (tools/standin) and of the tests' HTTP fixture.
//
// It listens on 127.0.0.1 on the given port, or on an ephemeral one (plain
// HTTP, or HTTPS with a self-signed certificate for "localhost" and 127.0.0.1
// made when the server starts), serves each accepted connection on a thread
// of its own with keep-alive, records every request exactly as received
// (method, target, header lines in order, body) and counts accepted
// connections. A connection stays open after an answer unless the client
// asked for its end (a "close" token in a Connection header, or an HTTP/1.0
// request without "keep-alive") or the script closes it: then the answer
// carries "Connection: close" and the server closes the connection after
// it, as HTTP/1.1 servers must. An HTTP/1.0 request that asks to keep the
// connection gets "Connection: keep-alive" in its answer. A connection's thread is released when the connection ends,
// so the server takes any number of connections, one after another.
//
// Answers are scripted: a fixed answer per method and target (`on`), or a
// handler for everything not scripted (`set_handler`, called on the
// connection's thread); anything else gets a 404 with an empty body. An
// answer can be gzip-encoded, delayed, cut off after its headers, or left
// out (the request is read whole and the connection closed unanswered).
// Failures to set the server up throw std::runtime_error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krovel::http_server {

// Whether two header names are equal in any letter case (ASCII).
bool iequals(std::string_view a, std::string_view b);

struct RecordedRequest {
    std::string method;
    std::string target;   // path and query as received
    std::string version;  // as received, e.g. "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // name and value, in order
    std::string body;
    std::size_t connection = 0;  // 1-based number of the connection it came on

    // The value of the first header of that name in any letter case, or "".
    std::string header(std::string_view name) const;
    // The number of headers of that name in any letter case.
    std::size_t count(std::string_view name) const;
    // Whether a header of that name, in any letter case, lists `token`
    // (comma-separated, any letter case), as Connection lists its options.
    bool lists(std::string_view name, std::string_view token) const;
    // The header names in order, as received.
    std::vector<std::string> header_names() const;
};

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent before Content-Length
    std::string body;
    bool gzip = false;                        // send the body gzip-encoded
    std::chrono::milliseconds delay{0};       // wait before answering
    bool close_after_headers = false;         // announce the body, send the headers only, close
    bool close_connection = false;            // "Connection: close" and close after the answer
    bool close_unanswered = false;            // read the request, close the connection, answer nothing
    std::string interim;      // sent as is before the answer (for example "HTTP/1.1 100 Continue\r\n\r\n")
    std::string status_line;  // sent in place of "HTTP/1.1 <status> <reason>" when not empty

    static ScriptedResponse json(std::string body, int status = 200);
    static ScriptedResponse redirect(int status, std::string location);
};

class HttpServer {
public:
    enum class Tls { Off, On };

    // Port 0 picks a free port; `port()` tells which.
    explicit HttpServer(Tls tls = Tls::Off, uint16_t port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    // "https://localhost:PORT" style URL on the same port, for host-name checks.
    std::string url_with_host(std::string_view host) const;
    uint16_t port() const { return port_; }

    // Answers every `method` request for `target` with `response`.
    void on(std::string method, std::string target, ScriptedResponse response);
    // Answers requests that no `on` entry matches.
    void set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const { return connections_.load(); }
    // Turns the recording of requests on (the default) or off, e.g. for
    // benchmarks that send millions of requests.
    void set_recording(bool on);
    // Forgets recorded requests and the connection count (scripts stay).
    void clear_records();

    // The PEM file of the server's certificate (HTTPS only; "" for HTTP).
    const std::string& certificate_file() const { return cert_file_; }

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    bool https_ = false;
    std::string cert_file_;
    std::atomic<std::size_t> connections_{0};
};

// gzip-encodes `data` (used by the server; handy for tests too).
std::string gzip_encode(std::string_view data);

}  // namespace krovel::http_server
