// The stand-in service: its request log (what a developer reads to see
// which headers arrived, the bearer token never written) and answers that
// describe the request they answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "json/json.hpp"
#include "models/models.hpp"
#include "standin/answers.hpp"
#include "support/service_fixture.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One connection to the server on loopback: sends a GET, reads until the
// server has answered (the stand-in closes after "Connection: close"), and
// closes. True when an answer with status 200 came back.
bool one_connection(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[512];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

// Each connection is served on a thread of its own; a thread that is kept
// after its connection ended keeps its stack mapped, so a server that never
// released them ran out of address space after some tens of thousands of
// connections and ended the process. Under an address-space limit that
// leaves room for a few dozen thread stacks, a thousand connections one
// after another must all be answered.
TEST(HttpServer, ReleasesEachConnectionsThreadWhenItEnds) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child: only this thread runs, and nothing here may return
        // into the test framework.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                            (rlim_t{256} << 20);
        limit.rlim_cur = room;
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        int status = 0;
        {
            krovel::http_server::HttpServer server;
            server.set_recording(false);
            krovel::http_server::ScriptedResponse ok;
            ok.close_connection = true;
            server.on("GET", "/ping", ok);
            for (int i = 0; i < 1000 && status == 0; ++i) {
                if (!one_connection(server.port())) status = 1;
            }
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the server process ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "a connection was not answered" : "set-up failed");
}

// A raw client connection to the server on loopback.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval wait{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends `request` and reads one answer whole (its Content-Length body
    // included); the answer's head, or "" when none came.
    std::string exchange(const std::string& request) {
        if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return "";
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return "";
        }
        std::string head = buffer_.substr(0, end + 2);
        const size_t at = head.find("Content-Length: ");
        const size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (buffer_.size() < end + 4 + body) {
            if (!fill()) return "";
        }
        buffer_.erase(0, end + 4 + body);
        return head;
    }

    // Whether the server closed the connection (its end of the stream came
    // within the receive time-out) rather than leave it open.
    bool closed_by_server() {
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool fill() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

// The server closes a connection after an answer when the client asked for
// it, and says so in the answer ("Connection: close"); otherwise the
// connection stays open for the next request. Before, a client that asked
// for the close and read to the end of the stream waited for ever.
TEST(HttpServer, ClosesTheConnectionWhenTheClientAsks) {
    const struct {
        const char* name;
        std::string head;           // the request's line and headers
        const char* answer_header;  // the Connection header of the answer, or nullptr for none
        bool closes;
    } cases[] = {
        {"HTTP/1.1 with Connection: close", "GET /v1/sdk/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n",
         "Connection: close", true},
        {"close among other options, any case", "GET /v1/sdk/whoami HTTP/1.1\r\nConnection: TE, CLOSE\r\n",
         "Connection: close", true},
        {"HTTP/1.0", "GET /v1/sdk/whoami HTTP/1.0\r\nHost: x\r\n", "Connection: close", true},
        {"HTTP/1.0 with keep-alive", "GET /v1/sdk/whoami HTTP/1.0\r\nConnection: Keep-Alive\r\n",
         "Connection: keep-alive", false},
        {"plain HTTP/1.1", "GET /v1/sdk/whoami HTTP/1.1\r\nHost: x\r\n", nullptr, false},
        {"HTTP/1.1 with keep-alive", "GET /v1/sdk/whoami HTTP/1.1\r\nConnection: keep-alive\r\n", nullptr, false},
    };
    krovel::http_server::HttpServer server;
    server.on("GET", "/v1/sdk/whoami", krovel::http_server::ScriptedResponse::json("{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(server.port());
        const std::string answer = connection.exchange(c.head + "\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        const size_t connection_header = answer.find("\r\nConnection: ");
        if (c.answer_header == nullptr) {
            EXPECT_EQ(connection_header, std::string::npos) << answer;
        } else {
            EXPECT_NE(answer.find("\r\n" + std::string(c.answer_header) + "\r\n"), std::string::npos) << answer;
        }
        if (c.closes) {
            EXPECT_TRUE(connection.closed_by_server());
        } else {
            // Still open: a second request on it is answered.
            EXPECT_EQ(connection.exchange("GET /v1/sdk/whoami HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
        }
    }
}

TEST(StandinLog, ShowsHeadersWithTheCredentialsRedacted) {
    krovel::http_server::RecordedRequest request;
    request.method = "POST";
    request.target = "/v1/sdk/evidence";
    request.headers = {{"Content-Type", "application/json"},
                       {"x-krovel-tenant-id", "acme"},
                       {"authorization", "Bearer s3cr3t-token"},
                       {"X-Odd", "a\r\nb"}};
    request.body = "{\"a\":\n1}";
    EXPECT_EQ(krovel::standin::log_line(request),
              "POST /v1/sdk/evidence\n"
              "    Content-Type: application/json\n"
              "    x-krovel-tenant-id: acme\n"
              "    authorization: Bearer <redacted>\n"
              "    X-Odd: a\\r\\nb\n"
              "    {\"a\":\\n1}\n");

    request.headers = {{"Authorization", "s3cr3t"}};
    request.body.clear();
    EXPECT_EQ(krovel::standin::log_line(request), "POST /v1/sdk/evidence\n    Authorization: <redacted>\n");
}

// With echo_request, a route's answer shows the request it answers: the
// artifact's own digest, the descriptors and the counts; the rest of the
// answer is the file's. Without it the file's answer goes back unchanged.
TEST(StandinAnswers, DescribeTheRequestTheyAnswer) {
    using krovel::testing::standin_answer_to;
    const std::string digest = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    const std::string descriptors = R"("workload":{"application":"billing","environment":"prod"},)"
                                    R"("resource":{"kind":"invoice","id":"inv-7"},)";

    const auto registration = standin_answer_to<krovel::SdkArtifactRegisterResponse>(
        "POST /v1/sdk/artifact-register", R"({"operation":"rewrap",)" + descriptors +
                                              R"("artifact_profile":"envelope","artifact_digest":")" + digest +
                                              R"(","key_reference":"k1","labels":["a","b"],"attributes":{}})");
    EXPECT_EQ(registration.request_summary.artifact_digest, digest);
    EXPECT_EQ(krovel::json::to_json(registration.request_summary.operation), "\"rewrap\"");
    EXPECT_EQ(krovel::json::to_json(registration.request_summary.artifact_profile), "\"envelope\"");
    EXPECT_EQ(registration.request_summary.workload_environment, "prod");
    EXPECT_EQ(registration.request_summary.resource_id, "inv-7");
    EXPECT_TRUE(registration.request_summary.key_reference_present);
    EXPECT_EQ(registration.request_summary.label_count, 2u);
    EXPECT_TRUE(registration.registration.accepted);

    const auto resolution = standin_answer_to<krovel::SdkPolicyResolveResponse>(
        "POST /v1/sdk/policy-resolve",
        R"({"operation":"access",)" + descriptors + R"("content_digest":")" + digest + R"(","content_size_bytes":5})");
    EXPECT_TRUE(resolution.request_summary.content_digest_present);
    EXPECT_EQ(resolution.request_summary.content_size_bytes, 5u);
    EXPECT_EQ(krovel::json::to_json(resolution.request_summary.operation), "\"access\"");

    const auto evidence = standin_answer_to<krovel::SdkEvidenceIngestResponse>(
        "POST /v1/sdk/evidence", R"({"event_type":"access",)" + descriptors + R"("artifact_digest":")" + digest +
                                     R"(","outcome":"success"})");
    EXPECT_TRUE(evidence.request_summary.artifact_digest_present);
    EXPECT_EQ(evidence.request_summary.outcome, "success");

    // An answer file without the flag: the body as it stands.
    auto answers = krovel::standin::parse_answers(R"({"POST /v1/sdk/evidence":{"body":{"x":1}}})");
    ASSERT_TRUE(answers.ok());
    krovel::http_server::RecordedRequest request;
    request.method = "POST";
    request.target = "/v1/sdk/evidence";
    request.body = R"({"event_type":"access"})";
    EXPECT_EQ(krovel::standin::answer_request(answers.value(), request).body, R"({"x":1})");
}

}  // namespace
