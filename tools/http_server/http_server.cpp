/*
 * Runs a loopback HTTP/1.1 server for tests, plain or over TLS with a self-signed certificate made
 * at construction. An acceptor thread polls the listening socket and a wake pipe and starts one
 * thread per accepted connection. Each connection thread reads requests (a head up to the blank
 * line, then a body of Content-Length bytes), records them, and answers from a script keyed by
 * method and target, else from the handler, else with 404. Scripts, handler, records and the
 * connection bookkeeping live in `Impl` under one mutex. `stop` wakes the acceptor, shuts down
 * every open socket and joins all threads before freeing anything they use.
 */
#include "http_server/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if KROVEL_HTTP_SERVER_HAS_ZLIB
#include <zlib.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace krovel::http_server {

// Compares byte by byte after lowering case; the cast to unsigned char keeps bytes above 0x7F
// within `tolower`'s allowed range, and texts of different length are unequal at once.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

namespace {

// Strips only spaces and tabs, the whitespace allowed around header values and comma-separated
// list items.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Any status not listed gets the generic phrase "Status", which still makes a well-formed status
// line.
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Errors become exceptions, so a failure during construction leaves the constructor by throwing.
void fail(const char* what) { throw std::runtime_error(std::string("http server: ") + what); }

// A self-signed certificate for localhost and 127.0.0.1 with its key.
struct Credentials {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Credentials() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The certificate is both issuer and subject of the context, as a self-signed one is; the
// extension is appended at the end, and this copy is freed because `X509_add_ext` stores a
// duplicate.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version value 2 is X.509 v3, needed for the extensions below; the certificate is valid from an
// hour before now to a day after. The owned pointers sit in `c`, so its destructor frees them even
// when a later step throws.
void make_credentials(Credentials& c) {
    c.key = EVP_EC_gen("P-256");
    if (c.key == nullptr) fail("key generation");
    c.cert = X509_new();
    X509_set_version(c.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert), static_cast<long>(std::rand() % 100000 + 1));
    X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.cert), 24 * 3600);
    X509_set_pubkey(c.cert, c.key);
    X509_NAME* name = X509_get_subject_name(c.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(c.cert, name);
    add_extension(c.cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c.cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(c.cert, NID_subject_key_identifier, "hash");
    if (X509_sign(c.cert, c.key, EVP_sha256()) == 0) fail("certificate signing");
}

// One accepted connection, plain or TLS. The socket stays open when it
// goes: the server closes it once no other thread can shut it down.
class Conn {
public:
    // Owns the SSL object (freed in the destructor) but never the descriptor, which `serve`
    // closes.
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    // Returns the byte count, or 0 for end of stream, error and TLS failure alike; every caller
    // treats 0 as the connection's end.
    int read(char* buf, size_t n) {
        if (ssl_ != nullptr) {
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            return r > 0 ? r : 0;
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        return r > 0 ? static_cast<int>(r) : 0;
    }
    // Loops until all data is sent; TLS writes go in slices of at most 1 MiB since `SSL_write`
    // takes an int length. Plain sends use MSG_NOSIGNAL. False on any failure, after which part of
    // the data may already have gone.
    bool write(std::string_view data) {
        while (!data.empty()) {
            int w;
            if (ssl_ != nullptr) {
                w = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            } else {
                ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                w = r > 0 ? static_cast<int>(r) : -1;
            }
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }
    // Reads one request; false when the peer closed or sent garbage.
    bool read_request(RecordedRequest& out) {
        // Bytes read past the blank line stay in `buf_`, to serve as this request's body or the
        // start of the next pipelined request.
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string_view request_line = std::string_view(head).substr(0, line_end);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.rfind(' ');
        // The target is everything between the first and last space: "GET /a?b=1 HTTP/1.1" gives
        // method "GET", target "/a?b=1", version "HTTP/1.1". A line with one space or none is
        // rejected.
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        out.method = std::string(request_line.substr(0, sp1));
        out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        out.version = std::string(request_line.substr(sp2 + 1));
        size_t content_length = 0;
        // A head with no CRLF is a request line alone, with no headers.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string_view line = std::string_view(head).substr(pos, next - pos);
            size_t colon = line.find(':');
            std::string name(line.substr(0, colon));
            // A line without a colon is recorded with the whole line as its name and an empty
            // value.
            std::string value(colon == std::string_view::npos ? std::string_view() : trim(line.substr(colon + 1)));
            // A non-numeric length reads as 0, and when the header repeats the last one wins;
            // every header line is still recorded in order, duplicates included.
            if (iequals(name, "content-length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
            out.headers.emplace_back(std::move(name), std::move(value));
            pos = next + 2;
        }
        // The body is delimited only by Content-Length; a request without it has an empty body and
        // its following bytes are read as the next request.
        while (buf_.size() < content_length) {
            if (!fill()) return false;
        }
        out.body = buf_.substr(0, content_length);
        buf_.erase(0, content_length);
        return true;
    }

private:
    // Appends up to 16 KiB from one read; false when the connection gave nothing.
    bool fill() {
        char tmp[16384];
        int n = read(tmp, sizeof tmp);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    int fd_;
    SSL* ssl_;
    std::string buf_;
};

}  // namespace

// Returns the first matching value; an absent header and an empty one both give "", and `count`
// tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return "";
}

std::size_t RecordedRequest::count(std::string_view name) const {
    std::size_t c = 0;
    for (const auto& h : headers) c += iequals(h.first, name) ? 1 : 0;
    return c;
}

// Checks every header of that name, each split at commas and trimmed: "Connection: Keep-Alive,
// Upgrade" lists "keep-alive".
bool RecordedRequest::lists(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : headers) {
        if (!iequals(n, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            if (iequals(trim(rest.substr(0, comma)), token)) return true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return false;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// A redirect carries only its Location header and an empty body.
ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

#if KROVEL_HTTP_SERVER_HAS_ZLIB

// A window value of 15 + 16 has zlib write the gzip header and trailer; an output buffer of
// deflateBound plus a margin lets one Z_FINISH call complete, and anything short of stream end
// throws.
std::string gzip_encode(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("zlib");
    std::string out;
    out.resize(deflateBound(&zs, data.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail("zlib deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

#else

// Without zlib: a valid gzip member whose deflate stream holds stored
// (uncompressed) blocks.
std::string gzip_encode(std::string_view data) {
    // Builds the byte table of the CRC-32 that the gzip trailer carries, then runs it over the
    // data with the usual inversion before and after.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    crc ^= 0xFFFFFFFFu;

    auto le32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t pos = 0;
    // The do-while emits one final block even for empty data. Each stored block holds at most
    // 65535 bytes, as its 16-bit length allows, followed by that length's complement: 70000 bytes
    // give blocks of 65535 and 4465, only the second marked last.
    do {
        const size_t len = std::min<size_t>(65535, data.size() - pos);
        const bool last = pos + len == data.size();
        out.push_back(static_cast<char>(last ? 1 : 0));
        out.push_back(static_cast<char>(len & 0xFF));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(~len & 0xFF));
        out.push_back(static_cast<char>((~len >> 8) & 0xFF));
        out.append(data.substr(pos, len));
        pos += len;
    } while (pos < data.size());
    // The trailer holds the CRC and then the input size modulo 2^32, both little-endian.
    le32(out, crc);
    le32(out, static_cast<uint32_t>(data.size()));
    return out;
}

#endif

struct HttpServer::Impl {
    HttpServer& owner;
    int listen_fd = -1;
    // `stop` writes one byte into the write end so that the acceptor's poll returns.
    int wake[2] = {-1, -1};
    SSL_CTX* ssl_ctx = nullptr;
    std::string temp_dir;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    bool recording = true;
    // Keyed by the exact method and target, query included; a script wins over the handler.
    std::map<std::pair<std::string, std::string>, ScriptedResponse> scripts;
    std::function<ScriptedResponse(const RecordedRequest&)> handler;
    std::vector<RecordedRequest> records;
    // The connections being served, by an id of their own (the connection
    // count restarts when records are cleared): each one's thread and its
    // socket (shut down when the server stops). A thread that has served its
    // connection puts its id in `finished`, and the acceptor joins it before
    // starting the next, so a server that takes connections for ever keeps
    // only the threads of the connections still open.
    std::size_t next_id = 0;
    std::map<std::size_t, std::thread> threads;
    std::map<std::size_t, int> open_fds;
    std::vector<std::size_t> finished;
    std::thread acceptor;

    explicit Impl(HttpServer& o) : owner(o) {}

    // The request is recorded before its answer is chosen. The handler is copied under the lock
    // and called after releasing it, so a slow handler holds up no other connection and a handler
    // may itself call into the server.
    ScriptedResponse answer_for(const RecordedRequest& req) {
        std::function<ScriptedResponse(const RecordedRequest&)> h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (recording) records.push_back(req);
            auto it = scripts.find({req.method, req.target});
            if (it != scripts.end()) return it->second;
            h = handler;
        }
        if (h) return h(req);
        ScriptedResponse not_found;
        not_found.status = 404;
        return not_found;
    }

    // Waits for `d` unless the server is stopping; false when stopping.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex);
        // `wait_for` with a predicate returns true when `stopping` became true, hence the
        // negation.
        return !stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    // Serves one connection to its end, closes it and reports its thread
    // finished. The socket leaves `open_fds` before it is closed, so that
    // `stop` never shuts down a descriptor number that is already reused.
    void serve(std::size_t id, int fd, std::size_t number) {
        serve_requests(fd, number);
        std::lock_guard<std::mutex> lock(mutex);
        open_fds.erase(id);
        ::close(fd);
        finished.push_back(id);
    }

    void serve_requests(int fd, std::size_t number) {
        SSL* ssl = nullptr;
        if (ssl_ctx != nullptr) {
            ssl = SSL_new(ssl_ctx);
            SSL_set_fd(ssl, fd);
            // A failed handshake ends the connection with nothing recorded; `serve` still closes
            // the socket.
            if (SSL_accept(ssl) <= 0) {
                SSL_free(ssl);
                return;
            }
        }
        Conn conn(fd, ssl);
        for (;;) {
            RecordedRequest req;
            // Every request on this connection carries the same number.
            req.connection = number;
            if (!conn.read_request(req)) break;
            // A client that asks for the connection's end gets it after this
            // answer: "close" in Connection, or HTTP/1.0 without keep-alive.
            const bool http10 = req.version == "HTTP/1.0";
            // HTTP/1.0 without a Connection header closes after the answer; with "keep-alive"
            // listed it stays open and the answer says keep-alive.
            const bool keep_alive_asked = http10 && req.lists("connection", "keep-alive");
            const bool client_closes = req.lists("connection", "close") || (http10 && !keep_alive_asked);
            ScriptedResponse r = answer_for(req);
            // The delay wakes early when the server stops, and the connection is then dropped
            // unanswered.
            if (r.delay.count() > 0 && !wait(r.delay)) break;
            const bool closing = r.close_connection || client_closes;
            // The request is already recorded; the connection ends with nothing written.
            if (r.close_unanswered) break;
            std::string body = r.gzip ? gzip_encode(r.body) : r.body;
            // Interim text goes first, verbatim; a scripted status line replaces the generated
            // one.
            std::string head = r.interim;
            head += r.status_line.empty()
                        ? "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status)
                        : r.status_line;
            head += "\r\n";
            for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
            if (r.gzip) head += "Content-Encoding: gzip\r\n";
            // Content-Length always counts the body as sent (after gzip) and is added after the
            // scripted headers.
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (closing) {
                head += "Connection: close\r\n";
            } else if (keep_alive_asked) {
                head += "Connection: keep-alive\r\n";
            }
            head += "\r\n";
            // The client gets the head, whose Content-Length promises a body that never comes, and
            // then the connection's end.
            if (r.close_after_headers) {
                conn.write(head);
                break;
            }
            // Small answers go in one write with the head; large ones in two, so the body is not
            // copied into a joined string.
            if (body.size() < 65536) {
                if (!conn.write(head + body)) break;
            } else if (!conn.write(head) || !conn.write(body)) {
                break;
            }
            if (closing) break;
        }
        if (ssl != nullptr) SSL_shutdown(ssl);
    }

    // Joins the threads whose connections have ended.
    void join_finished() {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::size_t id : finished) {
                auto it = threads.find(id);
                done.push_back(std::move(it->second));
                threads.erase(it);
            }
            finished.clear();
        }
        for (auto& t : done) t.join();
    }

    void accept_loop() {
        // A peer that closes while an answer is being written (TLS writes go
        // through the socket without MSG_NOSIGNAL) raises SIGPIPE on the
        // writing thread. Blocking it here, and so in every connection thread
        // started from here, keeps it from ending the host process; the write
        // then fails with EPIPE like any other.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // Retries after a poll error; the wake pipe is checked first, so a stop wins even with a
        // connection waiting.
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Reaping ended threads before each new one keeps only those of still-open
            // connections.
            join_finished();
            // Numbers connections from 1 since the last `clear_records`.
            std::size_t number = ++owner.connections_;
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the same lock that `stop` sets the flag under, so no thread is added
            // after `stop` collects them; a connection accepted meanwhile is closed unserved.
            if (stopping) {
                ::close(fd);
                return;
            }
            const std::size_t id = next_id++;
            open_fds.emplace(id, fd);
            threads.emplace(id, std::thread([this, id, fd, number] { serve(id, fd, number); }));
        }
    }

    // Order matters: the flag and notify cut delays short, the pipe wakes the acceptor, joining it
    // stops `threads` from growing, shutting sockets down makes blocked reads return 0, and only
    // after every join are the listening socket, pipe, TLS context and temporary directory freed.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        stop_cv.notify_all();
        char b = 1;
        if (::write(wake[1], &b, 1) < 0) {
        }
        if (acceptor.joinable()) acceptor.join();
        std::map<std::size_t, std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [id, fd] : open_fds) ::shutdown(fd, SHUT_RDWR);
            running.swap(threads);
        }
        // Joined outside the lock, since each thread takes it to finish in `serve`.
        for (auto& [id, t] : running) t.join();
        ::close(listen_fd);
        ::close(wake[0]);
        ::close(wake[1]);
        if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
        if (!temp_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(temp_dir, ec);
        }
    }
};

// Port 0 lets the system choose; `getsockname` reads back the port in use. The socket listens
// before the acceptor starts, so connections made right after construction wait in the backlog.
HttpServer::HttpServer(Tls tls, uint16_t port) : impl_(std::make_unique<Impl>(*this)), https_(tls == Tls::On) {
    Impl& s = *impl_;
    if (::pipe(s.wake) != 0) fail("pipe");
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(s.listen_fd, 128) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    if (https_) {
        // Only the certificate is written, as PEM in a fresh temporary directory for clients to
        // trust; the context holds its own references to certificate and key, so freeing `creds`
        // at the block's end leaves it working.
        Credentials creds;
        make_credentials(creds);
        char dir_template[] = "/tmp/krovel-http-server-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) fail("mkdtemp");
        s.temp_dir = dir_template;
        cert_file_ = s.temp_dir + "/server-cert.pem";
        FILE* f = std::fopen(cert_file_.c_str(), "w");
        if (f == nullptr) fail("certificate file");
        PEM_write_X509(f, creds.cert);
        std::fclose(f);
        s.ssl_ctx = SSL_CTX_new(TLS_server_method());
        if (s.ssl_ctx == nullptr || SSL_CTX_use_certificate(s.ssl_ctx, creds.cert) != 1 ||
            SSL_CTX_use_PrivateKey(s.ssl_ctx, creds.key) != 1)
            fail("TLS context");
    }
    // Started last, once every field the acceptor and its threads read is set.
    s.acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer() { impl_->stop(); }

std::string HttpServer::base_url() const { return url_with_host("127.0.0.1"); }

// Lets a test reach the server under another name, such as localhost, which the certificate also
// covers.
std::string HttpServer::url_with_host(std::string_view host) const {
    return std::string(https_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

// Replaces any earlier script for the same method and target; it answers every matching request
// until replaced.
void HttpServer::on(std::string method, std::string target, ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripts[{std::move(method), std::move(target)}] = std::move(response);
}

void HttpServer::set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->records;
}

// With recording off, requests are still answered but not kept.
void HttpServer::set_recording(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recording = on;
}

// Also restarts connection numbering, so the next accepted connection is 1; open connections keep
// their numbers.
void HttpServer::clear_records() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->records.clear();
    connections_ = 0;
}

}  // namespace krovel::http_server
