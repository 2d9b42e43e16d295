// The eight SDK routes and the mapping of every failing step to SdkError.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "builder/client_builder.hpp"
#include "client/client.hpp"
#include "models/models.hpp"
#include "support/http_fixture.hpp"
#include "support/probe_record.hpp"

namespace krovel {
namespace {

using testing::HttpFixture;
using testing::Probe;
using testing::ScriptedResponse;

// Every client built here carries tenant id "t", and the route test expects that value back as the
// x-krovel-tenant-id header of every request.
Client client_for(const std::string& base) {
    auto built = ClientBuilder(base).with_tenant_id("t").build();
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
}

// A response record whose caller names the route, written by our own writer.
template <class Resp>
std::string answer_naming(const std::string& route) {
    // Only caller.tenant_id is set, and it holds the route itself, so the string a call returns
    // shows which route's answer was decoded. An answer meant for another route, or a record read
    // as the wrong type, gives a different string.
    Resp r{};
    r.caller.tenant_id = route;
    return json::to_json(r);
}

// Success and failure fold into one string. On failure the result is "error: " plus the formatted
// error, so a failing route shows its cause in the equality message without a check of its own.
template <class Resp>
std::string caller_of(const Result<Resp>& r) {
    return r.ok() ? r.value().caller.tenant_id : "error: " + r.error().fmt();
}

TEST(ClientCalls, EachRouteSendsItsRequestAndReadsItsRecord) {
    SdkPolicyResolveRequest policy{};
    policy.operation = ProtectionOperation::Access;
    policy.workload.application = "app";
    SdkKeyAccessPlanRequest key_access{};
    key_access.operation = KeyAccessOperation::Unwrap;
    key_access.key_reference = "k1";
    SdkProtectionPlanRequest plan{};
    plan.preferred_artifact_profile = ArtifactProfile::Envelope;
    SdkArtifactRegisterRequest reg{};
    reg.artifact_digest = "sha256:ab";
    SdkEvidenceIngestRequest ev{};
    ev.event_type = EvidenceEventType::Rewrap;
    ev.outcome = "success";

    struct Case {
        const char* method;
        std::string route;
        std::string answer;
        std::string request_body;  // "" for GET
        std::function<std::string(const Client&)> call;
    };
    // The POST lambdas capture the request records by reference, and those records live until the
    // test ends. Each request_body is the JSON of the same record, so the body on the wire must be
    // exactly what json::to_json writes for it.
    const std::vector<Case> cases = {
        {"GET", "/v1/sdk/capabilities", answer_naming<SdkCapabilitiesResponse>("/v1/sdk/capabilities"), "",
         [](const Client& c) { return caller_of(c.capabilities()); }},
        {"GET", "/v1/sdk/whoami", answer_naming<CallerIdentityResponse>("/v1/sdk/whoami"), "",
         [](const Client& c) { return caller_of(c.whoami()); }},
        {"GET", "/v1/sdk/bootstrap", answer_naming<SdkBootstrapResponse>("/v1/sdk/bootstrap"), "",
         [](const Client& c) { return caller_of(c.bootstrap()); }},
        {"POST", "/v1/sdk/policy-resolve", answer_naming<SdkPolicyResolveResponse>("/v1/sdk/policy-resolve"),
         json::to_json(policy), [&](const Client& c) { return caller_of(c.policy_resolve(policy)); }},
        {"POST", "/v1/sdk/key-access-plan", answer_naming<SdkKeyAccessPlanResponse>("/v1/sdk/key-access-plan"),
         json::to_json(key_access), [&](const Client& c) { return caller_of(c.key_access_plan(key_access)); }},
        {"POST", "/v1/sdk/protection-plan", answer_naming<SdkProtectionPlanResponse>("/v1/sdk/protection-plan"),
         json::to_json(plan), [&](const Client& c) { return caller_of(c.protection_plan(plan)); }},
        {"POST", "/v1/sdk/artifact-register",
         answer_naming<SdkArtifactRegisterResponse>("/v1/sdk/artifact-register"), json::to_json(reg),
         [&](const Client& c) { return caller_of(c.artifact_register(reg)); }},
        {"POST", "/v1/sdk/evidence", answer_naming<SdkEvidenceIngestResponse>("/v1/sdk/evidence"),
         json::to_json(ev), [&](const Client& c) { return caller_of(c.evidence(ev)); }},
    };
    HttpFixture server;
    // Routes are served under "/api" and the base URL ends in "/api/". A target of
    // "/api/v1/sdk/whoami" for the route "/v1/sdk/whoami" shows that the base path is kept and
    // that the slashes join without doubling.
    for (const auto& c : cases) server.on(c.method, "/api" + c.route, ScriptedResponse::json(c.answer));
    Client client = client_for(server.base_url() + "/api/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // Clearing first leaves only this case's traffic, so the size check proves that each call
        // sends exactly one request.
        server.clear_records();
        EXPECT_EQ(c.call(client), c.route);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, c.method);
        EXPECT_EQ(reqs[0].target, "/api" + c.route);
        EXPECT_EQ(reqs[0].body, c.request_body);
        // A content-type header is expected only where a body is sent; a GET must carry none at
        // all.
        EXPECT_EQ(reqs[0].count("content-type"), c.request_body.empty() ? 0u : 1u);
        EXPECT_EQ(reqs[0].header("x-krovel-tenant-id"), "t");
    }
}

TEST(ClientCalls, FailureMappingPerStep) {
    struct Case {
        const char* name;
        ScriptedResponse answer;
        const char* expected;  // nullptr: success
    };
    // Used for the "204" case. Its expected error is the same end-of-input at column 0 as the
    // empty 200, so no body reaches the decoder.
    ScriptedResponse no_content;
    no_content.status = 204;
    ScriptedResponse empty_ok;
    // Sent as a 500 body and expected verbatim after "HTTP 500: ", so the error text is the raw
    // body, not a reparsed or reformatted one.
    const std::string error_json = R"({"error":"denied","detail":{"code":7}})";
    const std::vector<Case> cases = {
        {"404 with an empty body", ScriptedResponse::json("", 404), "Server error: HTTP 404: "},
        {"500 with a JSON body, verbatim", ScriptedResponse::json(error_json, 500),
         "Server error: HTTP 500: {\"error\":\"denied\",\"detail\":{\"code\":7}}"},
        {"400 with a text body", ScriptedResponse::json("bad request\n", 400), "Server error: HTTP 400: bad request\n"},
        {"200 with an empty body", empty_ok,
         "Serialization error: failed to decode JSON response body: EOF while parsing a value at line 1 column 0"},
        {"204", no_content,
         "Serialization error: failed to decode JSON response body: EOF while parsing a value at line 1 column 0"},
        {"200 lacking a required field", ScriptedResponse::json(R"({"name":"x"})"),
         "Serialization error: failed to decode JSON response body: missing field `count` at line 1 column 12"},
        {"200 with bad JSON", ScriptedResponse::json(R"({"name":)"),
         "Serialization error: failed to decode JSON response body: EOF while parsing a value at line 1 column 8"},
        {"200 with trailing data", ScriptedResponse::json(R"({"name":"x","count":1} x)"),
         "Serialization error: failed to decode JSON response body: trailing characters at line 1 column 24"},
        {"200 with extra keys", ScriptedResponse::json(R"({"extra":[1,{"a":null}],"name":"x","count":1})"), nullptr},
        {"201 is read like 200", ScriptedResponse::json(R"({"name":"x","count":1})", 201), nullptr},
        {"399 is read like 200", ScriptedResponse::json(R"({"name":"x","count":1})", 399), nullptr},
    };
    HttpFixture server;
    Client client = client_for(server.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering /probe again on each pass gives it this case's answer; later cases rely on
        // the newest registration being the one served.
        server.on("GET", "/probe", c.answer);
        auto r = client.get<Probe>("/probe");
        if (c.expected == nullptr) {
            // Gtest evaluates the streamed message only when the expectation fails, so r.error()
            // is read only on a failed result.
            EXPECT_TRUE(r.ok()) << r.error().fmt();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().fmt(), c.expected);
        }
    }
}

TEST(ClientCalls, TransportFailuresAreConnectionErrors) {
    // A port that was just free: nothing listens there any more.
    std::string closed_base;
    {
        // The fixture is destroyed at the end of this block, so its port is closed by the time the
        // loop connects to it.
        HttpFixture gone;
        closed_base = gone.base_url();
    }
    // These are three ways to fail before any HTTP exchange: a refused connection, a base without
    // a scheme, and a name under the reserved .invalid domain, which does not resolve. Each must
    // surface as Kind::Connection.
    for (const std::string& base : {closed_base, std::string("svc.example"), std::string("http://host.invalid")}) {
        SCOPED_TRACE(base);
        auto r = client_for(base).bootstrap();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection) << r.error().fmt();
    }
}

TEST(ClientCalls, ClientIsUnchangedByAFailure) {
    HttpFixture server;
    server.on("GET", "/probe", ScriptedResponse::json("", 503));
    Client client = client_for(server.base_url());
    ASSERT_FALSE(client.get<Probe>("/probe").ok());
    server.on("GET", "/probe", ScriptedResponse::json(std::string(testing::kProbeJson)));
    auto r = client.get<Probe>("/probe");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // There are two requests in all: the failed call was not retried, and the same client still
    // sent the next one.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace krovel
