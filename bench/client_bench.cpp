// Client::bootstrap against a loopback server, from one thread and from eight
// threads sharing one client, as paired ratios (paired.hpp) against a bare
// libcurl loop doing the same GET on one reused easy handle per thread
// (target >= 0.95 at both thread counts). Prints the number of connections
// each side opened over all runs.
//
// A side of a pair is a fixed number of calls on every thread at once: the
// threads are kept from one side to the next (a gang started once), so that
// neither side pays for starting threads, and a side's time is the wall
// clock from the start of its calls to the end of the last thread's. With
// eight threads the two sides never run at the same time, so each meets the
// machine alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <barrier>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/client_builder.hpp"
#include "client/http_agent.hpp"
#include "models/models.hpp"
#include "paired.hpp"
#include "support/http_fixture.hpp"

namespace {

using krovel::testing::HttpFixture;
using krovel::testing::ScriptedResponse;

// Two servers with the same answer, one for the client and one for the bare
// loop, so that each side's connections are counted apart.
HttpFixture* make_server() {
    auto* f = new HttpFixture();
    f->set_recording(false);
    // A typical bootstrap answer (about 600 bytes).
    const std::string answer =
        R"({"service":"krovel-bench","status":"ok","auth_mode":"bearer_token","auth_configuration":)"
        R"({"mode":"bearer_token_validation","proof_of_possession":"mtls","oidc_issuer":null,)"
        R"("oidc_audience":null,"oidc_issuer_ready":false,"mtls_ready":false},"caller":{"tenant_id":"tenant",)"
        R"("principal_id":"principal","subject":"subject","auth_source":"bearer","scopes":["sdk:read",)"
        R"("sdk:write"]},"enforcement_model":"embedded_local_library","plaintext_to_platform":false,)"
        R"("policy_resolution_mode":"platform","supported_operations":["protect","access","rewrap"],)"
        R"("supported_artifact_profiles":["tdf","envelope","detached_signature"],"platform_domains":[)"
        R"({"domain":"policy","configured":true,"reason":"ready"},{"domain":"keys","configured":true,)"
        R"("reason":"ready"}]})";
    f->on("GET", "/v1/sdk/bootstrap", ScriptedResponse::json(answer));
    return f;
}

HttpFixture& client_server() {
    static HttpFixture* s = make_server();
    return *s;
}

HttpFixture& bare_server() {
    static HttpFixture* s = make_server();
    return *s;
}

const krovel::Client& shared_client() {
    static const krovel::Client* c = [] {
        auto built = krovel::ClientBuilder(client_server().base_url())
                         .with_tenant_id("tenant")
                         .with_user_id("user")
                         .with_bearer_token("token")
                         .build();
        return new krovel::Client(std::move(built).value());
    }();
    return *c;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The bare loop on one thread: the same request as the client's on the wire
// (same headers, same inflation of gzip bodies) on the thread's own handle,
// which stays (with its connection) from one pair to the next, as the
// client's pool keeps its handles.
class BareLoop {
public:
    BareLoop() : url_(bare_server().base_url() + "/v1/sdk/bootstrap") {
        h_ = curl_easy_init();
        if (h_ == nullptr) bench::fail("curl_easy_init");
        curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        for (const char* line : {"Authorization: Bearer token", "x-krovel-tenant-id: tenant",
                                 "x-krovel-user-id: user", "accept-encoding: gzip", "Expect:"})
            headers_ = curl_slist_append(headers_, line);
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(h_, CURLOPT_USERAGENT, krovel::client::HttpAgent::user_agent().c_str());
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareLoop() {
        curl_easy_cleanup(h_);
        curl_slist_free_all(headers_);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // One GET.
    void call() {
        body_.clear();
        const CURLcode rc = curl_easy_perform(h_);
        if (rc != CURLE_OK) bench::fail(curl_easy_strerror(rc));
        benchmark::DoNotOptimize(body_.size());
    }

private:
    std::string url_;
    CURL* h_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

void client_call() {
    auto r = shared_client().bootstrap();
    if (!r.ok()) bench::fail(r.error().fmt());
    benchmark::DoNotOptimize(r.value().service.size());
}

// Threads started once that run one job on all of them at once.
class Gang {
public:
    explicit Gang(int threads) : start_(threads + 1), done_(threads + 1) {
        for (int k = 0; k < threads; ++k) {
            threads_.emplace_back([this, k] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_) return;
                    job_(k);
                    done_.arrive_and_wait();
                }
            });
        }
    }
    ~Gang() {
        stop_ = true;
        start_.arrive_and_wait();
        for (auto& t : threads_) t.join();
    }
    Gang(const Gang&) = delete;
    Gang& operator=(const Gang&) = delete;

    // Runs `job(thread index)` on every thread and returns when all are done.
    void run(std::function<void(int)> job) {
        job_ = std::move(job);
        start_.arrive_and_wait();
        done_.arrive_and_wait();
    }

private:
    std::barrier<> start_;
    std::barrier<> done_;
    std::function<void(int)> job_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

constexpr int kCallsPerSide = 32;  // per thread

void register_targets() {
    // One thread: the calls on the benchmark's own thread.
    static BareLoop bare_alone;
    bench::PairSettings one;
    one.clock = bench::Clock::Wall;
    bench::add_pair(
        {"service client bootstrap, 1 thread", "bare libcurl loop", bench::at_least(0.95)},
        [] {
            for (int k = 0; k < kCallsPerSide; ++k) bare_alone.call();
        },
        [] {
            for (int k = 0; k < kCallsPerSide; ++k) client_call();
        },
        one);

    // Eight threads: each side's calls on all eight at once.
    static Gang gang(8);
    static std::vector<std::unique_ptr<BareLoop>> bare_loops = [] {
        std::vector<std::unique_ptr<BareLoop>> v;
        for (int k = 0; k < 8; ++k) v.push_back(std::make_unique<BareLoop>());
        return v;
    }();
    bench::PairSettings eight = one;
    bench::add_pair(
        {"service client bootstrap, 8 threads", "bare libcurl loop", bench::at_least(0.95)},
        [] {
            gang.run([](int index) {
                for (int k = 0; k < kCallsPerSide; ++k) bare_loops[static_cast<size_t>(index)]->call();
            });
        },
        [] {
            gang.run([](int) {
                for (int k = 0; k < kCallsPerSide; ++k) client_call();
            });
        },
        eight);
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    register_targets();
    const int rc = bench::run_main(argc, argv);
    // Both sides' handles and their connections outlive each pair: the
    // client's pool should open no more connections than threads at once
    // (8), the bare loop one per handle (9: one alone, eight in the gang).
    std::printf("connections opened over all runs: client %zu, bare loop %zu\n",
                client_server().connections(), bare_server().connections());
    return rc;
}
