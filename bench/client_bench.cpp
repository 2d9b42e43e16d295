// Client::bootstrap against a loopback server, from one thread and from eight
// threads sharing one client, next to a bare libcurl loop doing the same GET
// on one reused easy handle per thread. Prints calls per second and the
// ratio of the client to the bare loop (target: at least 0.9), and the
// number of connections each side opened over all runs.
//
// Two measurements:
// - paired (the target): each thread alternates one client call and one bare
//   call and times each, so that scheduling, thread placement and the load
//   on the machine touch both sides alike; the ratio is the bare loop's time
//   over the client's, its median over the repetitions;
// - separate runs: the client alone, then the bare loop alone, repeated and
//   interleaved at random, compared by their median calls per second. On a
//   shared virtual machine these move by about a tenth from run to run, as
//   thread placement changes, so they show throughput, not the ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "builder/client_builder.hpp"
#include "client/http_agent.hpp"
#include "models/models.hpp"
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

// The bare loop's handles, one per benchmark thread index, kept from run to
// run as the client's pool keeps its handles: both sides then reuse
// connections (and the server threads serving them) across runs, so neither
// is measured on fresh connections the other does not have.
struct BareHandles {
    std::mutex mutex;
    CURL* handles[8] = {};

    CURL* get(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        CURL*& h = handles[index];
        if (h == nullptr) h = curl_easy_init();
        return h;
    }
    ~BareHandles() {
        for (CURL* h : handles)
            if (h != nullptr) curl_easy_cleanup(h);
    }
};

BareHandles& bare_handles() {
    static BareHandles handles;
    return handles;
}

// The bare loop on one thread: the same request as the client's on the wire
// (same headers, same inflation of gzip bodies) on the thread's own handle,
// which stays (with its connection) for the next run.
class BareLoop {
public:
    explicit BareLoop(int thread_index) : url_(bare_server().base_url() + "/v1/sdk/bootstrap") {
        h_ = bare_handles().get(thread_index);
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
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
        curl_slist_free_all(headers_);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    // One GET; false with the reason on failure.
    bool call(benchmark::State& state) {
        body_.clear();
        const CURLcode rc = curl_easy_perform(h_);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            return false;
        }
        benchmark::DoNotOptimize(body_.size());
        return true;
    }

private:
    std::string url_;
    CURL* h_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

bool client_call(benchmark::State& state, const krovel::Client& client) {
    auto r = client.bootstrap();
    if (!r.ok()) {
        state.SkipWithError(r.error().fmt().c_str());
        return false;
    }
    benchmark::DoNotOptimize(r.value().service.size());
    return true;
}

void BM_ClientBootstrap(benchmark::State& state) {
    const krovel::Client& client = shared_client();
    for (auto _ : state) {
        if (!client_call(state, client)) break;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareCurl(benchmark::State& state) {
    BareLoop bare(state.thread_index());
    for (auto _ : state) {
        if (!bare.call(state)) break;
    }
    state.SetItemsProcessed(state.iterations());
}

// One client call, then one bare call, each timed; the counters are summed
// over the threads.
void BM_Paired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const krovel::Client& client = shared_client();
    BareLoop bare(state.thread_index());
    Clock::duration client_time{}, bare_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!client_call(state, client)) break;
        const auto t1 = Clock::now();
        if (!bare.call(state)) break;
        client_time += t1 - t0;
        bare_time += Clock::now() - t1;
    }
    state.counters["client_s"] = std::chrono::duration<double>(client_time).count();
    state.counters["bare_s"] = std::chrono::duration<double>(bare_time).count();
}

BENCHMARK(BM_ClientBootstrap)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCurl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Paired)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's figures so that the ratios can be printed last.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) rates_[run.benchmark_name()].push_back(rate->second.value);
            auto client = run.counters.find("client_s");
            auto bare = run.counters.find("bare_s");
            if (client != run.counters.end() && bare != run.counters.end() && client->second.value > 0) {
                Paired& p = paired_[run.benchmark_name()];
                p.ratios.push_back(bare->second.value / client->second.value);
                p.calls += static_cast<double>(run.iterations);
                p.client_s += client->second.value;
                p.bare_s += bare->second.value;
            }
        }
    }

    void print_ratios() const {
        for (const int threads : {1, 8}) {
            const std::string suffix = "/real_time/threads:" + std::to_string(threads);
            auto it = paired_.find("BM_Paired" + suffix);
            if (it == paired_.end() || it->second.ratios.empty()) continue;
            const Paired& p = it->second;
            std::vector<double> v = p.ratios;
            std::sort(v.begin(), v.end());
            // Calls per second of each side while it ran: calls over the time
            // spent in them, per thread.
            std::printf(
                "paired, %d thread(s): client %.0f calls/s, bare libcurl %.0f calls/s, ratio %.3f "
                "(median of %zu; lowest %.3f, highest %.3f; target >= 0.9)\n",
                threads, p.calls * threads / p.client_s, p.calls * threads / p.bare_s, median(v), v.size(), v.front(),
                v.back());
        }
        for (const int threads : {1, 8}) {
            const std::string suffix = "/real_time/threads:" + std::to_string(threads);
            const double client = median_rate("BM_ClientBootstrap" + suffix);
            const double bare = median_rate("BM_BareCurl" + suffix);
            if (client <= 0 || bare <= 0) continue;
            std::printf("separate runs, %d thread(s): client %.0f calls/s, bare libcurl %.0f calls/s (ratio %.3f)\n",
                        threads, client, bare, client / bare);
        }
    }

private:
    struct Paired {
        std::vector<double> ratios;
        double calls = 0, client_s = 0, bare_s = 0;
    };

    static double median(const std::vector<double>& sorted) {
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    double median_rate(const std::string& name) const {
        auto it = rates_.find(name);
        if (it == rates_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return median(v);
    }

    std::map<std::string, std::vector<double>> rates_;
    std::map<std::string, Paired> paired_;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Defaults: repeated, interleaved runs (flags given on the command line
    // come later and win).
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=15";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char min_time[] = "--benchmark_min_time=0.3";
    args.insert(args.begin() + 1, {repetitions, interleave, min_time});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    // Both sides' handles and their connections outlive each run: over all
    // runs each should have opened no more connections than threads at once.
    std::printf("connections opened over all runs: client %zu, bare loop %zu (at most 8 threads at once)\n",
                client_server().connections(), bare_server().connections());
    benchmark::Shutdown();
    return 0;
}
