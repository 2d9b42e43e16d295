// The client's HTTP behaviour as the service observes it: headers on the
// wire, redirects, time-outs, body limits, TLS and connection reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/client_builder.hpp"
#include "client/client.hpp"
#include "client/http_agent.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"
#include "support/http_fixture.hpp"
#include "support/probe_record.hpp"

namespace krovel {
namespace {

using testing::HttpFixture;
using testing::Probe;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Names = std::vector<std::string>;

// Takes the builder by value and moves it into build(), so a chained builder can be passed
// straight in. A failed build is recorded as a test failure.
Client make_client(ClientBuilder builder) {
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
}

Client client_for(const HttpFixture& server) { return make_client(ClientBuilder(server.base_url())); }

// Serialises to {"name":"sent","count":3}, the body every POST case here expects on the wire.
Probe sample_probe() { return Probe{"sent", 3}; }

// ---------------------------------------------------------------- headers

struct HeaderCase {
    const char* name;
    bool post;
    // Headers handed to the builder through with_header, in this order.
    std::vector<std::pair<std::string, std::string>> configured;
    const char* token;  // nullptr: none
    // The complete list of header names the server recorded, in wire order.
    Names expected_names;
    // Looked up through header(), which the cases use across letter case: "User-Agent" finds a
    // configured "user-agent".
    std::vector<std::pair<std::string, std::string>> expected_values;  // spot checks
};

TEST(ClientHeaders, WireOrderAndSetRules) {
    const std::string ua = client::HttpAgent::user_agent();
    // On the wire come the client's Host, User-Agent and Accept, then Content-Type on a POST, then
    // the configured headers sorted by bytes, then Authorization, then accept-encoding and, on a
    // POST, Content-Length. Byte order puts capitals first: "X-A" (0x58) before "Zeta" (0x5A)
    // before "x-b" (0x78), and "ACCEPT" before "Accept-Encoding" because 'C' sorts below 'c'. A
    // configured Content-Type or Authorization replaces the client's only when spelled exactly
    // alike, while any spelling of user-agent, accept or accept-encoding suppresses the client's
    // own.
    const std::vector<HeaderCase> cases = {
        {"plain GET", false, {}, nullptr, {"Host", "User-Agent", "Accept", "accept-encoding"},
         {{"User-Agent", ua}, {"Accept", "*/*"}, {"accept-encoding", "gzip"}}},
        {"POST with identity, token and extras in byte order", true,
         {{"x-b", "2"}, {"X-A", "1"}, {"Zeta", "z"}}, "tok",
         {"Host", "User-Agent", "Accept", "Content-Type", "X-A", "Zeta", "x-b", "Authorization", "accept-encoding",
          "Content-Length"},
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}}},
        {"configured Content-Type replaces the JSON one", true, {{"Content-Type", "text/plain"}}, nullptr,
         {"Host", "User-Agent", "Accept", "Content-Type", "accept-encoding", "Content-Length"},
         {{"Content-Type", "text/plain"}}},
        {"configured content-type is sent besides the JSON one", true, {{"content-type", "text/plain"}}, nullptr,
         {"Host", "User-Agent", "Accept", "Content-Type", "content-type", "accept-encoding", "Content-Length"},
         {{"Content-Type", "application/json"}}},
        {"token replaces configured Authorization", false, {{"Authorization", "Basic x"}}, "tok",
         {"Host", "User-Agent", "Accept", "Authorization", "accept-encoding"}, {{"Authorization", "Bearer tok"}}},
        {"configured authorization is kept besides the token", false, {{"authorization", "Basic x"}}, "tok",
         {"Host", "User-Agent", "Accept", "authorization", "Authorization", "accept-encoding"},
         {{"authorization", "Basic x"}}},
        {"configured Authorization without token is sent as is", false, {{"Authorization", "Basic x"}}, nullptr,
         {"Host", "User-Agent", "Accept", "Authorization", "accept-encoding"}, {{"Authorization", "Basic x"}}},
        {"own user-agent, accept and accept-encoding suppress the client's", false,
         {{"user-agent", "mine"}, {"ACCEPT", "text/json"}, {"Accept-Encoding", "identity"}}, nullptr,
         {"Host", "ACCEPT", "Accept-Encoding", "user-agent"},
         {{"User-Agent", "mine"}, {"Accept", "text/json"}, {"accept-encoding", "identity"}}},
        {"empty value is sent empty", false, {{"x-empty", ""}}, nullptr,
         {"Host", "User-Agent", "Accept", "x-empty", "accept-encoding"}, {{"x-empty", ""}}},
        {"blank values are sent, a blank Accept suppresses the client's", false,
         {{"x-blank", " "}, {"Accept", "\t "}}, nullptr, {"Host", "User-Agent", "Accept", "x-blank", "accept-encoding"},
         {{"Accept", ""}, {"x-blank", ""}}},
    };
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    server.on("POST", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_records();
        ClientBuilder b(server.base_url());
        // Each with_header call consumes the builder and returns it, so the result is assigned
        // back before the next one.
        for (const auto& [n, v] : c.configured) b = std::move(b).with_header(n, v);
        if (c.token != nullptr) b = std::move(b).with_bearer_token(c.token);
        Client client = make_client(std::move(b));
        // A new client is built for each case, so no configured header or token carries into the
        // next case.
        auto r = c.post ? client.post<Probe>("/probe", sample_probe()) : client.get<Probe>("/probe");
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header_names(), c.expected_names);
        for (const auto& [n, v] : c.expected_values) EXPECT_EQ(reqs[0].header(n), v) << n;
        if (c.post) {
            EXPECT_EQ(reqs[0].body, R"({"name":"sent","count":3})");
        }
    }
}

TEST(ClientHeaders, LargePostBodyIsSentWithoutExpectContinue) {
    HttpFixture server;
    server.on("POST", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    Client client = client_for(server);
    // libcurl adds "Expect: 100-continue" to large POST bodies unless told otherwise. For this 2
    // MiB body the test expects no such header, and the whole body arriving in one request.
    Probe big{std::string(2 * 1024 * 1024, 'a'), 1};
    auto r = client.post<Probe>("/probe", big);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].count("expect"), 0u);
    EXPECT_EQ(reqs[0].body, json::to_json(big));
}

TEST(ClientHeaders, MalformedHeaderFailsBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::string header_name;
        std::string value;
        const char* token;
    };
    const std::vector<Case> cases = {
        {"line feed in value", "x-note", "a\nInjected: 1", nullptr},
        {"carriage return in value", "x-note", "a\rb", nullptr},
        {"NUL in value", "x-note", std::string("a\0b", 3), nullptr},
        {"other control character", "x-note", "a\x01" "b", nullptr},
        {"DEL in value", "x-note", "a\x7f", nullptr},
        {"space in name", "x note", "v", nullptr},
        {"colon in name", "x:note", "v", nullptr},
        {"empty name", "", "v", nullptr},
        {"line break in token", "x-ok", "v", "secret\r\nX-Evil: 1"},
    };
    HttpFixture server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make_client expects build() to succeed, so the builder accepts these headers. The
        // refusal comes only when a request is sent, as a Connection error.
        ClientBuilder b = ClientBuilder(server.base_url()).with_header(c.header_name, c.value);
        if (c.token != nullptr) b = std::move(b).with_bearer_token(c.token);
        Client client = make_client(std::move(b));
        auto r = client.get<Probe>("/probe");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
        const std::string text = r.error().fmt();
        // The message must not echo the token, which is a credential.
        if (c.token != nullptr) {
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
        // Values of two bytes or fewer are not searched for, since so short a string could occur
        // in any message; longer ones must not appear in it.
        if (c.value.size() > 2) {
            EXPECT_EQ(text.find(c.value), std::string::npos) << text;
        }
    }
    // Counted over all cases: every refusal came before a connection was opened.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

// Only the HTTP client frames a request: a configured body length or
// transfer coding would let a keep-alive server read the body as another
// request. Such a header is refused when the request is sent, as a
// malformed one is, and nothing is sent.
TEST(ClientHeaders, FramingHeadersAreRefused) {
    struct Case {
        const char* name;
        bool post;
        std::string header_name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"Content-Length 0 on POST", true, "Content-Length", "0"},
        {"content-length on GET", false, "content-length", "5"},
        {"Transfer-Encoding chunked on POST", true, "Transfer-Encoding", "chunked"},
        {"TRANSFER-ENCODING on GET", false, "TRANSFER-ENCODING", "identity"},
    };
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    server.on("POST", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = make_client(ClientBuilder(server.base_url()).with_header(c.header_name, c.value));
        auto r = c.post ? client.post<Probe>("/probe", sample_probe()) : client.get<Probe>("/probe");
        ASSERT_FALSE(r.ok());
        // The header name is quoted as configured, so "content-length" and "TRANSFER-ENCODING"
        // keep their spelling in the message.
        EXPECT_EQ(r.error().fmt(), "Connection error: HTTP header " + quote_text(c.header_name) +
                                       " cannot be configured: the HTTP client frames the request itself");
    }
    // No case opened a connection: the framing header was refused before anything was sent.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(ClientHeaders, SetHeaderRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sets;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // An exact name match replaces the old entry, and the new one goes last. Names differing only
    // in letter case are distinct. A name starting "x-" or "X-" is always appended, so duplicates
    // stay, while "xa" lacks the hyphen and follows the replace rule.
    const std::vector<Case> cases = {
        {"same name replaces and moves to the end", {{"Accept", "1"}, {"B", "2"}, {"Accept", "3"}},
         {{"B", "2"}, {"Accept", "3"}}},
        {"other letter case is another name", {{"Accept", "1"}, {"accept", "2"}}, {{"Accept", "1"}, {"accept", "2"}}},
        {"x- names are appended", {{"x-a", "1"}, {"x-a", "2"}}, {{"x-a", "1"}, {"x-a", "2"}}},
        {"X- names are appended", {{"X-A", "1"}, {"X-A", "2"}}, {{"X-A", "1"}, {"X-A", "2"}}},
        {"a name merely starting with x is replaced", {{"xa", "1"}, {"xa", "2"}}, {{"xa", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::HttpRequest r;
        for (const auto& [n, v] : c.sets) r.set_header(n, v);
        std::vector<std::pair<std::string, std::string>> got;
        // The headers vector is read in order, so the check covers order as well as content.
        for (const auto& h : r.headers) got.emplace_back(h.name, h.value);
        EXPECT_EQ(got, c.expected);
    }
}

// The client sets its headers in one pass; the result must be that of
// setting them one at a time by the rule above, in name order, then the
// Authorization value.
TEST(ClientHeaders, ApplyHeadersMatchesSettingOneAtATime) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Pairs on_request;
        Pairs configured;
        const char* token;  // nullptr: none
    };
    Pairs many;
    // Ten thousand configured headers alternate "H0", "x-h1", "H2" and so on, so the replace rule
    // and the append rule both run many times. An Authorization follows, which the token in that
    // case must replace.
    for (int i = 0; i < 10000; ++i) many.emplace_back((i % 2 ? "x-h" : "H") + std::to_string(i), std::to_string(i));
    many.emplace_back("Authorization", "Basic x");
    const std::vector<Case> cases = {
        {"nothing", {}, {}, nullptr},
        {"configured names replace exact matches only", {{"Content-Type", "application/json"}, {"accept", "a"}},
         {{"Content-Type", "text/plain"}, {"Accept", "b"}}, nullptr},
        {"x- names append", {{"x-a", "0"}, {"X-B", "0"}}, {{"x-a", "1"}, {"X-B", "1"}}, nullptr},
        {"token replaces configured and earlier Authorization", {{"Authorization", "pre"}},
         {{"Authorization", "Basic x"}, {"authorization", "b"}}, "tok"},
        {"without a token a configured Authorization replaces an earlier one", {{"Authorization", "pre"}},
         {{"Authorization", "Basic x"}}, nullptr},
        {"ten thousand headers", {{"Content-Type", "application/json"}}, many, "tok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only apply_headers is exercised and no request is sent, so the base URL is never
        // contacted.
        ClientBuilder b("http://127.0.0.1:9");
        for (const auto& [n, v] : c.configured) b = std::move(b).with_header(n, v);
        if (c.token != nullptr) b = std::move(b).with_bearer_token(c.token);
        Client client = make_client(std::move(b));

        client::HttpRequest initial;
        for (const auto& [n, v] : c.on_request) initial.set_header(n, v);
        // The copy is taken before apply_headers runs, so both sides start from the same request.
        client::HttpRequest one_at_a_time = initial;
        for (const auto& [n, v] : client.default_headers()) one_at_a_time.set_header(n, v);
        // The Authorization value goes last, after every default header, as the one-pass method
        // must match.
        if (client.authorization()) one_at_a_time.set_header("Authorization", *client.authorization());
        // Vectors compare element by element, so both the headers and their order must agree.
        EXPECT_TRUE(client.apply_headers(initial).headers == one_at_a_time.headers);
    }
}

TEST(ClientHeaders, ValueVetting) {
    // Tab and bytes 0x80 to 0xFF pass as value characters, while the control character 0x1F does
    // not.
    EXPECT_TRUE(client::is_valid_header_value("Bearer abc\tdef \x80\xff"));
    EXPECT_FALSE(client::is_valid_header_value("a\x1f"));
    // Names accept letters, digits and the listed punctuation, but neither parentheses nor
    // non-ASCII bytes.
    EXPECT_TRUE(client::is_valid_header_name("X-Krovel_Tenant.1~!#$%&'*+^`|"));
    EXPECT_FALSE(client::is_valid_header_name("x(y)"));
    EXPECT_FALSE(client::is_valid_header_name("na\xc3\xa9me"));
}

// -------------------------------------------------------------- redirects

struct RedirectCase {
    const char* name;
    bool post;
    int status;
    // Whether the client goes on to request /target.
    bool followed;
};

TEST(ClientRedirects, EachStatus) {
    // 301, 302 and 303 are followed for both methods, and a POST becomes a bodiless GET. 307 and
    // 308 are followed for a GET but end a POST, since following them would repeat the POST with
    // its body. 300, 305, 306 and 399 are never followed.
    const std::vector<RedirectCase> cases = {
        {"GET 301", false, 301, true},  {"GET 302", false, 302, true},   {"GET 303", false, 303, true},
        {"GET 307", false, 307, true},  {"GET 308", false, 308, true},   {"POST 301", true, 301, true},
        {"POST 302", true, 302, true},  {"POST 303", true, 303, true},   {"POST 307", true, 307, false},
        {"POST 308", true, 308, false}, {"GET 300", false, 300, false},  {"GET 305", false, 305, false},
        {"GET 306", false, 306, false}, {"GET 399", false, 399, false},
    };
    HttpFixture server;
    server.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering /start again replaces the previous case's redirect with this case's method
        // and status.
        server.on(c.post ? "POST" : "GET", "/start", ScriptedResponse::redirect(c.status, "/target"));
        server.clear_records();
        Client client = client_for(server);
        auto r = c.post ? client.post<Probe>("/start", sample_probe()) : client.get<Probe>("/start");
        auto reqs = server.requests();
        if (c.followed) {
            ASSERT_TRUE(r.ok()) << r.error().fmt();
            EXPECT_EQ(r->name, "probe");
            // The two requests are the redirect and the followed hop. The hop must be a GET with
            // no body and no content-length, even when the first request was a POST.
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].method, "GET");
            EXPECT_EQ(reqs[1].target, "/target");
            EXPECT_EQ(reqs[1].body, "");
            EXPECT_EQ(reqs[1].count("content-length"), 0u);
        } else {
            // The redirect is the final response: its empty body is no record.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().fmt(),
                      "Serialization error: failed to decode JSON response body: EOF while parsing a value at line 1 "
                      "column 0");
            EXPECT_EQ(reqs.size(), 1u);
        }
    }
}

// A 302 without Location cannot be followed, so it is the final response and its body is decoded
// as the record, in one request.
TEST(ClientRedirects, RedirectWithoutLocationIsFinal) {
    HttpFixture server;
    ScriptedResponse r;
    r.status = 302;
    r.body = std::string(testing::kProbeJson);
    server.on("GET", "/start", r);
    auto got = client_for(server).get<Probe>("/start");
    ASSERT_TRUE(got.ok()) << got.error().fmt();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ClientRedirects, AtMostFourAreFollowed) {
    struct Case {
        int chain;  // redirects before the final answer
        bool ok;
        size_t requests;
    };
    // With a chain of 4, /r0 to /r3 redirect and /r4 answers: four follows and five requests. With
    // a chain of 5, the fifth follow is refused after /r0 to /r4, again five requests. A chain of
    // 9 stops at the same point.
    for (const Case& c : {Case{4, true, 5}, Case{5, false, 5}, Case{9, false, 5}}) {
        SCOPED_TRACE(c.chain);
        HttpFixture server;
        for (int i = 0; i < c.chain; ++i)
            server.on("GET", "/r" + std::to_string(i), ScriptedResponse::redirect(302, "/r" + std::to_string(i + 1)));
        server.on("GET", "/r" + std::to_string(c.chain), ScriptedResponse::json(std::string(testing::kProbeJson)));
        auto r = client_for(server).get<Probe>("/r0");
        EXPECT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
            // The failure text must name the redirect limit as its cause.
            EXPECT_NE(r.error().text().find("redirect"), std::string::npos) << r.error().fmt();
        }
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(ClientRedirects, FollowedRedirectDropsCredentialsAndBodyLength) {
    struct Case {
        const char* name;
        const char* token;
        std::vector<std::pair<std::string, std::string>> configured;
    };
    const std::vector<Case> cases = {
        {"bearer token", "tok", {{"Cookie", "a=1"}, {"x-keep", "1"}}},
        {"configured lower-case authorization and cookie", nullptr, {{"authorization", "Basic x"}, {"COOKIE", "b"}}},
    };
    HttpFixture server;
    server.on("POST", "/start", ScriptedResponse::redirect(303, "/target"));
    server.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_records();
        ClientBuilder b = ClientBuilder(server.base_url()).with_tenant_id("t1");
        for (const auto& [n, v] : c.configured) b = std::move(b).with_header(n, v);
        if (c.token != nullptr) b = std::move(b).with_bearer_token(c.token);
        auto r = make_client(std::move(b)).post<Probe>("/start", sample_probe());
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The first hop carries both credentials, whether they came from the token or were
        // configured in any spelling.
        EXPECT_EQ(reqs[0].count("authorization"), 1u);
        EXPECT_EQ(reqs[0].count("cookie"), 1u);
        // After the 303, the hop to /target drops authorization and cookie whatever their
        // spelling, and drops content-length along with the body. It keeps the tenant header and
        // the Content-Type.
        EXPECT_EQ(reqs[1].count("authorization"), 0u);
        EXPECT_EQ(reqs[1].count("cookie"), 0u);
        EXPECT_EQ(reqs[1].count("content-length"), 0u);
        EXPECT_EQ(reqs[1].header("x-krovel-tenant-id"), "t1");
        EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    }
}

// User info in a URL never becomes credentials: no hop carries an
// Authorization header derived from it.
TEST(ClientRedirects, UserInfoInUrlsSendsNoCredentials) {
    HttpFixture server;
    const std::string host = server.base_url().substr(std::string("http://").size());
    struct Case {
        const char* name;
        std::string base_url;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"user and password in the base URL", "http://user:pw@" + host, "/target"},
        {"user alone in the base URL", "http://user@" + host, "/target"},
        {"user info in the redirect's location", server.base_url(), "http://user:pw@" + host + "/target"},
    };
    server.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/start", ScriptedResponse::redirect(302, c.location));
        server.clear_records();
        auto r = make_client(ClientBuilder(c.base_url)).get<Probe>("/start");
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // Neither hop may carry authorization, whether the user info came from the base URL or
        // from the Location.
        for (const auto& req : reqs) EXPECT_EQ(req.count("authorization"), 0u) << req.target;
    }
}

TEST(ClientRedirects, LocationsResolveAgainstTheCurrentUrl) {
    HttpFixture first;
    HttpFixture second;
    // "../c?x=1" resolved against /a/b/start gives /a/c?x=1: the last segment "start" is dropped,
    // then ".." climbs out of "b".
    first.on("GET", "/a/b/start", ScriptedResponse::redirect(302, "../c?x=1"));
    // A 307 on a GET is followed, here to the second server under the name localhost.
    first.on("GET", "/a/c?x=1", ScriptedResponse::redirect(307, second.url_with_host("localhost") + "/final"));
    second.on("GET", "/final", ScriptedResponse::json(std::string(testing::kProbeJson)));
    auto r = client_for(first).get<Probe>("/a/b/start");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    ASSERT_EQ(second.requests().size(), 1u);
    // The Host header names the Location's host and port, not the first server's.
    EXPECT_EQ(second.requests()[0].header("Host"), "localhost:" + std::to_string(second.port()));
}

TEST(ClientRedirects, EmptyOrFragmentLocationNamesTheCurrentUrl) {
    // An empty Location resolves to the current URL, and "#part" to the current URL with a
    // fragment that is never sent. Either way the second request repeats /a/b/start?x=1 with its
    // query.
    for (const char* location : {"", "#part"}) {
        SCOPED_TRACE(location);
        std::atomic<int> calls{0};
        HttpFixture server;
        server.set_handler([&](const RecordedRequest&) {
            // calls is new on each pass, so the first request gets the redirect and every later
            // one gets the probe.
            return ++calls == 1 ? ScriptedResponse::redirect(302, location)
                                : ScriptedResponse::json(std::string(testing::kProbeJson));
        });
        auto r = client_for(server).get<Probe>("/a/b/start?x=1");
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].target, "/a/b/start?x=1");
    }
}

TEST(ClientRedirects, UnresolvableOrUnsupportedLocationFails) {
    for (const char* location : {"ftp://127.0.0.1/x", "http://[::1"}) {
        SCOPED_TRACE(location);
        HttpFixture server;
        server.on("GET", "/start", ScriptedResponse::redirect(302, location));
        auto r = client_for(server).get<Probe>("/start");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection) << r.error().fmt();
    }
}

// ---------------------------------------------------------- status lines

// The status is the one the HTTP client parsed from each header block, not a
// reading of our own: odd blanks before the code, HTTP/1.0 and interim 1xx
// blocks must not turn a failure into a success or hide a redirect.
TEST(ClientStatusLines, StatusIsTakenFromEachHeaderBlock) {
    struct Case {
        const char* name;
        std::string interim;
        std::string status_line;
        std::string expected;  // empty: the probe is read (after a followed redirect for a 3xx)
    };
    // Every answer carries a readable record, so a misread status shows as
    // a success.
    const std::string body(testing::kProbeJson);
    const std::vector<Case> cases = {
        {"two blanks before the code", "", "HTTP/1.1  500 Oops", "Server error: HTTP 500: " + body},
        {"a blank and a tab before the code", "", "HTTP/1.1 \t404 x", "Server error: HTTP 404: " + body},
        {"HTTP/1.0", "", "HTTP/1.0 503 Busy", "Server error: HTTP 503: " + body},
        {"interim 100 with two blanks, then a 500", "HTTP/1.1  100 Continue\r\n\r\n", "HTTP/1.1 500 Oops",
         "Server error: HTTP 500: " + body},
        {"interim 100 and 102, then a 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
         "HTTP/1.1 200 OK", ""},
        {"two blanks before a redirect", "", "HTTP/1.1  302 Found", ""},
    };
    HttpFixture server;
    server.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case's status line contains "302", and it alone is scripted as a redirect
        // to /target.
        const bool redirect = c.status_line.find("302") != std::string::npos;
        ScriptedResponse r = redirect ? ScriptedResponse::redirect(302, "/target") : ScriptedResponse::json(body);
        // The redirect also carries a readable body, so taking it as final would decode a record.
        // The request count, two for a followed redirect, then shows the difference.
        if (redirect) r.body = body;
        // Interim blocks are sent before the final status line. Neither the 100 with two blanks
        // nor the 102 may be taken as the call's status.
        r.interim = c.interim;
        r.status_line = c.status_line;
        server.on("GET", "/start", r);
        server.clear_records();
        auto got = client_for(server).get<Probe>("/start");
        EXPECT_EQ(got.ok() ? std::string() : got.error().fmt(), c.expected);
        EXPECT_EQ(server.requests().size(), redirect ? 2u : 1u);
    }
}

// ---------------------------------------------------------------- TLS

class ClientTls : public ::testing::Test {
protected:
    // The root certificates file is process-wide test state. Clearing it after each test keeps one
    // test's trust from reaching the next.
    void TearDown() override { client::testing::set_root_certificates_file(""); }
};

// The fixture's certificate is not trusted here, so the handshake fails and the server records no
// request.
TEST_F(ClientTls, UntrustedCertificateIsRefused) {
    HttpFixture server(HttpFixture::Tls::On);
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    auto r = client_for(server).get<Probe>("/probe");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTls, TrustedCertificateSucceedsForIpAndHostName) {
    HttpFixture server(HttpFixture::Tls::On);
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    client::testing::set_root_certificates_file(server.certificate_file());
    // The certificate must verify both when the URL names the address and when it names localhost.
    for (const std::string& base : {server.base_url(), server.url_with_host("localhost")}) {
        SCOPED_TRACE(base);
        auto r = make_client(ClientBuilder(base)).get<Probe>("/probe");
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        // A count of 7 shows the probe record itself was read over TLS.
        EXPECT_EQ(r->count, 7u);
    }
}

TEST_F(ClientTls, RedirectFromHttpsToHttpIsRefused) {
    HttpFixture secure(HttpFixture::Tls::On);
    HttpFixture plain;
    secure.on("GET", "/start", ScriptedResponse::redirect(302, plain.base_url() + "/target"));
    plain.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    client::testing::set_root_certificates_file(secure.certificate_file());
    auto r = make_client(ClientBuilder(secure.base_url()).with_tenant_id("t")).get<Probe>("/start");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
    // Only the first hop reached the secure server, and the plain server saw no connection at all,
    // so the refused redirect sent nothing in clear.
    EXPECT_EQ(secure.requests().size(), 1u);
    EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(ClientTls, RedirectFromHttpToHttpsIsFollowed) {
    HttpFixture plain;
    HttpFixture secure(HttpFixture::Tls::On);
    plain.on("GET", "/start", ScriptedResponse::redirect(302, secure.base_url() + "/target"));
    secure.on("GET", "/target", ScriptedResponse::json(std::string(testing::kProbeJson)));
    client::testing::set_root_certificates_file(secure.certificate_file());
    // Trusting the secure server's certificate is what lets the hop to https succeed.
    auto r = client_for(plain).get<Probe>("/start");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
}

// ------------------------------------------------------------- time-outs

TEST(ClientTimeouts, OverallTimeOut) {
    struct Case {
        const char* name;
        std::optional<uint64_t> timeout;
        int hops;             // redirects before the answer
        int delay_ms;         // delay of every answer
        bool ok;
    };
    // The time-out covers the whole call, not each answer. In the last case every answer comes
    // within 400 ms, but four answers take 1.6 s, past the 1-second limit. Without
    // with_timeout_secs, an answer after 1.2 s still succeeds.
    const std::vector<Case> cases = {
        {"no time-out, slow answer", std::nullopt, 0, 1200, true},
        {"answer within the time-out", 2, 0, 200, true},
        {"answer later than the time-out", 1, 0, 1600, false},
        {"chain slower than the time-out in total", 1, 3, 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture server;
        for (int i = 0; i < c.hops; ++i) {
            auto r = ScriptedResponse::redirect(302, "/r" + std::to_string(i + 1));
            r.delay = std::chrono::milliseconds(c.delay_ms);
            server.on("GET", "/r" + std::to_string(i), r);
        }
        auto final_answer = ScriptedResponse::json(std::string(testing::kProbeJson));
        final_answer.delay = std::chrono::milliseconds(c.delay_ms);
        server.on("GET", "/r" + std::to_string(c.hops), final_answer);
        ClientBuilder b(server.base_url());
        // with_timeout_secs is called only when the case sets a time-out, so the first case keeps
        // the builder's default.
        if (c.timeout) b = std::move(b).with_timeout_secs(*c.timeout);
        auto r = make_client(std::move(b)).get<Probe>("/r0");
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().fmt());
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
        }
    }
}

TEST(ClientTimeouts, ZeroSecondsTimesOutAtOnce) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    auto r = make_client(ClientBuilder(server.base_url()).with_timeout_secs(0)).get<Probe>("/probe");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
    // A zero time-out expires before any request is sent.
    EXPECT_TRUE(server.requests().empty());
}

// Every time-out is a deadline: large values saturate at the latest time the
// clock holds instead of wrapping or meaning "none".
TEST(ClientTimeouts, DeadlineSaturates) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // The whole seconds left before the clock's latest time point, truncated toward zero.
    const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    struct Case {
        const char* name;
        uint64_t seconds;
        std::optional<Clock::time_point> expected;  // none: the latest time
    };
    // 2^32 and 2^32 - 1 must be added exactly, so nothing wraps at 32 bits. One second below
    // max_secs is still exact, while max_secs itself and anything larger give the latest time
    // point.
    const std::vector<Case> cases = {
        {"zero", 0, now},
        {"one", 1, now + std::chrono::seconds(1)},
        {"2^32 - 1", (uint64_t{1} << 32) - 1, now + std::chrono::seconds((int64_t{1} << 32) - 1)},
        {"2^32", uint64_t{1} << 32, now + std::chrono::seconds(int64_t{1} << 32)},
        {"just below the room left", static_cast<uint64_t>(max_secs) - 1,
         now + std::chrono::seconds(max_secs - 1)},
        {"the room left", static_cast<uint64_t>(max_secs), std::nullopt},
        {"2^63", uint64_t{1} << 63, std::nullopt},
        {"largest", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent expectation stands for Clock::time_point::max().
        EXPECT_TRUE(client::deadline_after(now, c.seconds) == c.expected.value_or(Clock::time_point::max()));
    }
}

TEST(ClientTimeouts, HugeTimeOutStillAllowsTheAnswer) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    // UINT64_MAX must saturate to the latest deadline rather than wrap to an expired one, so the
    // answer still arrives.
    auto r = make_client(ClientBuilder(server.base_url()).with_timeout_secs(UINT64_MAX)).get<Probe>("/probe");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
}

// ---------------------------------------------------------------- bodies

std::string probe_of_size(size_t total) {
    // {"name":"<pad>","count":7}
    const std::string head = R"({"name":")";
    // head is 9 characters and tail is 12, so the padding is total - 21 'p's and the result is
    // exactly total bytes; callers pass at least 21.
    const std::string tail = R"(","count":7})";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

TEST(ClientBodies, SizeLimitAfterInflation) {
    struct Case {
        const char* name;
        size_t size;
        bool gzip;
        int status;
        const char* expected;  // nullptr: success
    };
    // 10485760 is 10 × 1024 × 1024. The limit applies to the body after gzip inflation, so a
    // compressed 10485761-byte body fails the same way. Under an error status an oversized body is
    // dropped, and the message text is empty.
    const std::vector<Case> cases = {
        {"exactly the limit", 10485760, false, 200, nullptr},
        {"exactly the limit, gzip", 10485760, true, 200, nullptr},
        {"one byte over", 10485761, false, 200,
         "Connection error: failed to read HTTP response body: response body is larger than 10485760 bytes"},
        {"one byte over after inflation", 10485761, true, 200,
         "Connection error: failed to read HTTP response body: response body is larger than 10485760 bytes"},
        {"error status with an oversized body counts as empty", 10485761, false, 500, "Server error: HTTP 500: "},
    };
    HttpFixture server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse r = ScriptedResponse::json(probe_of_size(c.size), c.status);
        // The server compresses the same JSON, so only the inflated size can reach the limit.
        r.gzip = c.gzip;
        server.on("GET", "/big", r);
        auto got = client_for(server).get<Probe>("/big");
        if (c.expected == nullptr) {
            ASSERT_TRUE(got.ok()) << got.error().fmt();
            // The name is the padding alone: the size less the 21 bytes of JSON around it.
            EXPECT_EQ(got->name.size(), c.size - 21);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().fmt(), c.expected);
        }
    }
}

TEST(ClientBodies, GzipBodyIsInflated) {
    HttpFixture server;
    ScriptedResponse r = ScriptedResponse::json(std::string(testing::kProbeJson));
    r.gzip = true;
    server.on("GET", "/probe", r);
    auto got = client_for(server).get<Probe>("/probe");
    ASSERT_TRUE(got.ok()) << got.error().fmt();
    EXPECT_EQ(got->name, "probe");
}

TEST(ClientBodies, ConnectionClosedAfterHeaders) {
    HttpFixture server;
    // With the body cut off, a 200 fails as a Connection error while reading the body. A 500 loses
    // only its message text and stays a Server error with an empty body.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        ScriptedResponse r = ScriptedResponse::json(std::string(testing::kProbeJson), status);
        r.close_after_headers = true;
        server.on("GET", "/cut", r);
        auto got = client_for(server).get<Probe>("/cut");
        ASSERT_FALSE(got.ok());
        if (status == 200) {
            EXPECT_EQ(got.error().kind(), SdkError::Kind::Connection);
            // rfind from position 0 matches only at the start, so this checks that the error text
            // begins with the prefix.
            EXPECT_EQ(got.error().text().rfind("failed to read HTTP response body: ", 0), 0u) << got.error().fmt();
        } else {
            EXPECT_EQ(got.error().fmt(), "Server error: HTTP 500: ");
        }
    }
}

TEST(ClientBodies, InvalidUtf8IsReplaced) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each invalid part becomes U+FFFD, encoded as EF BF BD. A truncated but valid start of a
    // sequence gives one replacement, while an overlong form, a surrogate or a code point above
    // U+10FFFF gives one replacement per byte.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc3", "\xef\xbf\xbd"},
        {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},                       // truncated sequence: one replacement
        {"\xf0\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: one per byte
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},    // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out);

    HttpFixture server;
    // A 502 body with a stray 0xFF byte reaches the Server error text with that byte replaced.
    server.on("GET", "/bad", ScriptedResponse::json("oops \xff", 502));
    auto got = client_for(server).get<Probe>("/bad");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().fmt(), "Server error: HTTP 502: oops \xef\xbf\xbd");
}

// ----------------------------------------------------------- connections

TEST(ClientConnections, SequentialCallsReuseOneConnection) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    Client client = client_for(server);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.get<Probe>("/probe").ok());
    // Five calls made one after another share one connection: each call leaves its connection for
    // the next.
    EXPECT_EQ(server.connections(), 1u);
}

// One thread reuses one transfer for every call, so nothing of a call may
// carry over to the next: not a redirect's reduced headers, not a POST body.
TEST(ClientConnections, ReusedTransferCarriesNothingOver) {
    HttpFixture server;
    server.on("POST", "/start", ScriptedResponse::redirect(303, "/probe"));
    server.on("POST", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    Client client = make_client(ClientBuilder(server.base_url()).with_bearer_token("tok"));
    ASSERT_TRUE(client.post<Probe>("/start", Probe{"first", 1}).ok());
    ASSERT_TRUE(client.get<Probe>("/probe").ok());
    ASSERT_TRUE(client.post<Probe>("/probe", Probe{"a much longer second body", 22}).ok());
    ASSERT_TRUE(client.post<Probe>("/probe", Probe{"3rd", 3}).ok());
    ASSERT_TRUE(client.get<Probe>("/probe").ok());

    const auto reqs = server.requests();
    // Five calls give six requests because the 303 adds a GET hop.
    ASSERT_EQ(reqs.size(), 6u);
    struct Expected {
        const char* method;
        bool authorization;
        bool content_type;
        const char* body;
    };
    const Expected expected[] = {
        {"POST", true, true, R"({"name":"first","count":1})"},
        {"GET", false, true, ""},  // the followed redirect keeps the POST's other headers
        {"GET", true, false, ""},
        {"POST", true, true, R"({"name":"a much longer second body","count":22})"},
        {"POST", true, true, R"({"name":"3rd","count":3})"},
        {"GET", true, false, ""},
    };
    for (size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].method, expected[i].method);
        EXPECT_EQ(reqs[i].count("authorization"), expected[i].authorization ? 1u : 0u);
        EXPECT_EQ(reqs[i].count("content-type"), expected[i].content_type ? 1u : 0u);
        EXPECT_EQ(reqs[i].body, expected[i].body);
        if (reqs[i].method == "GET") {
            EXPECT_EQ(reqs[i].count("content-length"), 0u);
        } else {
            // Each POST declares its own body's length, so the longer second body leaves no length
            // behind for the third.
            EXPECT_EQ(reqs[i].header("content-length"), std::to_string(reqs[i].body.size()));
        }
    }
    // All six requests, including the redirect hop, came on one connection.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(ClientConnections, ProxyEnvironmentIsIgnored) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    // Every proxy variable points at another address. The call still reaching the fixture shows
    // the client connects directly.
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(var, "http://127.0.0.1:9", 1);
    auto r = client_for(server).get<Probe>("/probe");
    // The variables are unset before the assertion, because a failed ASSERT returns at once and
    // would leave them set for later tests.
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
}

TEST(ClientConnections, OnlyHttpAndHttpsUrls) {
    // None of these is an http or https URL with a host, and each must fail as a Connection error.
    for (const char* base : {"ftp://127.0.0.1:9", "file:///etc", "127.0.0.1:9", "http://", "not a url"}) {
        SCOPED_TRACE(base);
        auto r = make_client(ClientBuilder(base)).get<Probe>("/probe");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection) << r.error().fmt();
    }
}

TEST(ClientConnections, UrlWithNulIsRefusedNotCutShort) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    // Building the std::string with length 9 keeps the NUL inside the URL; read as a C string it
    // would end at the NUL, leaving the fixture's own URL. The test expects refusal and no
    // connection.
    auto r = make_client(ClientBuilder(server.base_url() + std::string("\0.example", 9))).get<Probe>("/probe");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace krovel
