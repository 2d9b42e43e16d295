// A host thread cancelled (pthread_cancel) while it waits inside a call:
// the cancel is held off until the call returns, so the call ends as it
// would have, everything it held is released, and the thread then ends at
// its next cancellation point. Before, the cancel acted at one of the
// library's waits and its forced unwind aborted the whole host.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/http_fixture.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using krovel::testing::Handle;
using krovel::testing::last_message;
using krovel::testing::make_client;
using krovel::testing::ScriptedResponse;
using krovel::testing::ServiceFixture;
using krovel::testing::take;
using Clock = std::chrono::steady_clock;

using Export = char* (*)(const krovel_sdk_client*, const char*);

// One call on a thread of its own, which the test cancels while it waits.
struct CancelledCall {
    const krovel_sdk_client* client = nullptr;
    Export call = nullptr;
    std::string argument;
    // Filled in by the thread once the call has returned.
    std::atomic<bool> returned{false};
    bool returned_null = false;
    std::string last_error;
};

// The thread: makes the call, notes how it ended, then reaches a
// cancellation point, where a pending cancel ends it.
void* call_then_reach_a_cancellation_point(void* arg) {
    auto* c = static_cast<CancelledCall*>(arg);
    char* result = c->call(c->client, c->argument.c_str());
    c->returned_null = result == nullptr;
    char* error = krovel_sdk_last_error_message();
    c->last_error = error;
    krovel_sdk_string_free(error);
    krovel_sdk_string_free(result);
    c->returned = true;
    for (;;) {
        pthread_testcancel();
        usleep(1000);  // itself a cancellation point
    }
    return nullptr;
}

// Runs `c` on a new thread, cancels that thread once the call has waited
// for `cancel_after`, and joins it. The thread must have been ended by the
// cancel, and only after its call returned.
void cancel_while_waiting(CancelledCall& c, std::chrono::milliseconds cancel_after) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, call_then_reach_a_cancellation_point, &c), 0);
    std::this_thread::sleep_for(cancel_after);
    EXPECT_FALSE(c.returned) << "the call ended before the cancel: nothing was tested";
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* ended = nullptr;
    ASSERT_EQ(pthread_join(thread, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    EXPECT_TRUE(c.returned) << "the thread ended inside the call";
}

const std::string kPolicyRequest =
    R"({"operation":"protect","workload":{"application":"a"},"resource":{"kind":"k"},"labels":[],"attributes":{}})";

// Waiting for a service that accepted the connection and does not answer:
// the call runs to its time-out, then the thread ends; the client goes on
// serving other threads.
TEST(Cancellation, WhileWaitingForTheService) {
    krovel::testing::HttpFixture service;
    ScriptedResponse silent = ScriptedResponse::json("{}");
    silent.delay = std::chrono::seconds(30);
    service.on("POST", "/v1/sdk/policy-resolve", silent);
    service.on("GET", "/v1/sdk/whoami", ScriptedResponse::json(krovel::testing::standin_body("GET /v1/sdk/whoami")));
    Handle client = make_client(R"({"base_url":")" + service.base_url() + R"(","timeout_secs":1})");

    CancelledCall c;
    c.client = client.get();
    c.call = krovel_sdk_policy_resolve;
    c.argument = kPolicyRequest;
    const auto started = Clock::now();
    cancel_while_waiting(c, std::chrono::milliseconds(300));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900)) << "the call did not run to its time-out";
    EXPECT_TRUE(c.returned_null);
    EXPECT_EQ(c.last_error.rfind("Connection error: ", 0), 0u) << c.last_error;

    std::string answer;
    std::thread other([&] { answer = take(krovel_sdk_whoami(client.get())); });
    other.join();
    EXPECT_NE(answer.find("\"caller\""), std::string::npos) << answer;
}

// Waiting for a key command that does not answer: the command is ended at
// the time-out and reaped before the call returns, so no process is left
// behind; then the thread ends, and the client goes on serving.
TEST(Cancellation, WhileWaitingForAKeyCommand) {
    ServiceFixture service;
    char pid_file[] = "/tmp/krovel-cancel-XXXXXX";
    const int fd = mkstemp(pid_file);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string options = R"({"base_url":")" + service.base_url() +
                                R"(","timeout_secs":1,"managed_symmetric_key_providers":[)"
                                R"({"kind":"command","name":"cmd","command":"/bin/sh","args":["-c",)"
                                R"("echo $$ > )" + std::string(pid_file) + R"(; exec sleep 30"]},)"
                                R"({"kind":"in_memory","name":"vault","keys":{"k":")" +
                                std::string(44 - 1, 'A') + R"(="}}]})";
    Handle client = make_client(options);
    const std::string request = R"("request":{"workload":{"application":"a"},"resource":{"kind":"k"}}})";

    CancelledCall c;
    c.client = client.get();
    c.call = krovel_sdk_protect_bytes_with_tdf;
    c.argument = R"({"key_source":["managed_reference","k","cmd"],"plaintext_b64":"aGk=",)" + request;
    cancel_while_waiting(c, std::chrono::milliseconds(500));
    EXPECT_TRUE(c.returned_null);
    EXPECT_EQ(c.last_error,
              "Connection error: failed waiting for managed symmetric key provider command \"/bin/sh\": "
              "timed out after 1 second");

    int command = 0;
    std::ifstream(pid_file) >> command;
    unlink(pid_file);
    ASSERT_GT(command, 0) << "the command never started";
    EXPECT_EQ(kill(command, 0), -1) << "the key command is still there";
    EXPECT_EQ(errno, ESRCH);

    std::string answer;
    const std::string argument =
        R"({"key_source":["managed_reference","k","vault"],"plaintext_b64":"aGk=",)" + request;
    std::thread other([&] { answer = take(krovel_sdk_protect_bytes_with_tdf(client.get(), argument.c_str())); });
    other.join();
    EXPECT_NE(answer.find("\"artifact_bytes_b64\""), std::string::npos) << answer;
}

// A thread that runs with the asynchronous cancel type switches to the
// deferred type around its call and keeps the returned text where its
// clean-up handler releases it: switching back acts on the pending cancel
// at once, and the handler is what releases the text.
struct AsyncTypeCall {
    const krovel_sdk_client* client = nullptr;
    std::atomic<bool> deferred{false};  // set once the deferred type is on
    char* kept = nullptr;               // the call's text, for the clean-up handler
    bool returned_text = false;
    bool ran_past_the_switch = false;
    bool released_by_clean_up = false;
};

void release_kept_text(void* arg) {
    auto* c = static_cast<AsyncTypeCall*>(arg);
    if (c->kept == nullptr) return;
    krovel_sdk_string_free(c->kept);
    c->kept = nullptr;
    c->released_by_clean_up = true;
}

void* call_with_the_asynchronous_type(void* arg) {
    auto* c = static_cast<AsyncTypeCall*>(arg);
    int previous = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
    pthread_cleanup_push(release_kept_text, c);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous);
    c->deferred = true;
    c->kept = krovel_sdk_whoami(c->client);
    c->returned_text = c->kept != nullptr;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
    c->ran_past_the_switch = true;
    pthread_cleanup_pop(1);
    return nullptr;
}

TEST(Cancellation, AsynchronousTypeThreadReleasesItsTextInItsCleanUp) {
    krovel::testing::HttpFixture service;
    ScriptedResponse slow = ScriptedResponse::json(krovel::testing::standin_body("GET /v1/sdk/whoami"));
    slow.delay = std::chrono::milliseconds(600);
    service.on("GET", "/v1/sdk/whoami", slow);
    Handle client = make_client(R"({"base_url":")" + service.base_url() + R"(","timeout_secs":10})");

    AsyncTypeCall c;
    c.client = client.get();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, call_with_the_asynchronous_type, &c), 0);
    while (!c.deferred) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* ended = nullptr;
    ASSERT_EQ(pthread_join(thread, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    EXPECT_TRUE(c.returned_text) << "the call did not run to its answer";
    EXPECT_FALSE(c.ran_past_the_switch) << "the pending cancel was not acted on at the switch";
    EXPECT_TRUE(c.released_by_clean_up);
}

}  // namespace
