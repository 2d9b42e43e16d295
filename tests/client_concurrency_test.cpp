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
        // A body that does not parse gets a 400 carrying the parser's message, and the calling
        // thread records that as its failure text.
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
    // There is one slot per thread, and each thread writes only its own entry, so the vector needs
    // no lock. An empty string means that thread finished all its calls.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable moves on while the thread runs.
        // Everything else is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                SdkPolicyResolveRequest request{};
                request.operation = ProtectionOperation::Protect;
                request.workload.application = "thread-" + std::to_string(t) + "-call-" + std::to_string(i);
                auto r = client.policy_resolve(request);
                if (!r.ok()) {
                    failures[t] = r.error().fmt();
                    // A thread stops at its first failure, so the good count then falls short of
                    // kThreads * kCalls.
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
    // One recorded request per call means no call was retried or sent twice.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kCalls));
    // At most one connection for each thread that was ever in flight at once.
    EXPECT_GE(server.connections(), 1u);
    EXPECT_LE(server.connections(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace krovel
