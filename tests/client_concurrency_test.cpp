// One client called from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "builder/client_builder.hpp"
#include "models/models.hpp"
#include "support/http_fixture.hpp"

namespace krovel {
namespace {

using testing::HttpFixture;
using testing::RecordedRequest;
using testing::ScriptedResponse;

TEST(ClientConcurrency, EightThreadsShareOneClientAndReuseConnections) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 40;
    HttpFixture server;
    // The answer names the caller after the request's application, so each
    // thread can tell its own answer from another's.
    server.set_handler([](const RecordedRequest& req) {
        auto parsed = json::read_text<SdkPolicyResolveRequest>(req.body);
        if (!parsed.ok()) return ScriptedResponse::json(parsed.error().message, 400);
        SdkPolicyResolveResponse answer{};
        answer.caller.tenant_id = parsed->workload.application;
        answer.caller.principal_id = req.header("x-krovel-user-id");
        return ScriptedResponse::json(json::to_json(answer));
    });
    auto built = ClientBuilder(server.base_url()).with_user_id("u").with_timeout_secs(30).build();
    ASSERT_TRUE(built.ok());
    const Client& client = built.value();

    std::atomic<int> good{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                SdkPolicyResolveRequest request{};
                request.operation = ProtectionOperation::Protect;
                request.workload.application = "thread-" + std::to_string(t) + "-call-" + std::to_string(i);
                auto r = client.policy_resolve(request);
                if (!r.ok()) {
                    failures[t] = r.error().fmt();
                    return;
                }
                if (r->caller.tenant_id != request.workload.application || r->caller.principal_id != "u") {
                    failures[t] = "wrong answer " + r->caller.tenant_id;
                    return;
                }
                ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kCalls));
    // Connections are reused: far fewer than calls, although only one idle
    // connection per host is kept between calls.
    EXPECT_GE(server.connections(), 1u);
    EXPECT_LT(server.connections(), static_cast<size_t>(kThreads * kCalls / 2));
}

TEST(ClientConcurrency, KeepsOneIdleConnectionPerHost) {
    HttpFixture server;
    auto answer = ScriptedResponse::json(
        R"({"service":"s","status":"ok","caller":{"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a"}})");
    answer.delay = std::chrono::milliseconds(150);  // keeps two calls in flight together
    server.on("GET", "/v1/sdk/whoami", answer);
    auto built = ClientBuilder(server.base_url()).build();
    ASSERT_TRUE(built.ok());
    const Client& client = built.value();
    const auto two_at_once = [&] {
        std::thread a([&] { EXPECT_TRUE(client.whoami().ok()); });
        std::thread b([&] { EXPECT_TRUE(client.whoami().ok()); });
        a.join();
        b.join();
    };
    two_at_once();
    EXPECT_EQ(server.connections(), 2u);
    // Only one of the two connections was kept idle: the next pair reuses it
    // and opens one more.
    two_at_once();
    EXPECT_EQ(server.connections(), 3u);
}

}  // namespace
}  // namespace krovel
