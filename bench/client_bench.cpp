// Client::bootstrap against a loopback server, from one thread and from eight
// threads sharing one client, next to a bare libcurl loop doing the same GET
// on one reused easy handle per thread. Prints calls per second and the
// ratio of the client to the bare loop (target: at least 0.9), and the
// number of connections each side opened over all runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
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

void BM_ClientBootstrap(benchmark::State& state) {
    const krovel::Client& client = shared_client();
    for (auto _ : state) {
        auto r = client.bootstrap();
        if (!r.ok()) {
            state.SkipWithError(r.error().fmt().c_str());
            break;
        }
        benchmark::DoNotOptimize(r.value().service.size());
    }
    state.SetItemsProcessed(state.iterations());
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

void BM_BareCurl(benchmark::State& state) {
    const std::string url = bare_server().base_url() + "/v1/sdk/bootstrap";
    CURL* h = bare_handles().get(state.thread_index());
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The same request as the client's on the wire: same headers, same
    // inflation of gzip bodies.
    curl_slist* headers = nullptr;
    for (const char* line : {"Authorization: Bearer token", "x-krovel-tenant-id: tenant", "x-krovel-user-id: user",
                             "accept-encoding: gzip", "Expect:"})
        headers = curl_slist_append(headers, line);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, krovel::client::HttpAgent::user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
        benchmark::DoNotOptimize(body.size());
    }
    // The handle stays (with its connection) for the next run; the list and
    // the body go now.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClientBootstrap)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCurl)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's calls per second so that the ratios can be printed last.
// Runs are repeated and interleaved at random, so that a change of load on
// the machine touches both sides alike; the ratio compares medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second.value);
        }
    }

    void print_ratios() const {
        for (const char* threads : {"threads:1", "threads:8"}) {
            const double client = median(std::string("BM_ClientBootstrap/real_time/") + threads);
            const double bare = median(std::string("BM_BareCurl/real_time/") + threads);
            if (client <= 0 || bare <= 0) continue;
            std::printf("%s: client %.0f calls/s, bare libcurl %.0f calls/s, ratio %.3f (target >= 0.9)\n", threads,
                        client, bare, client / bare);
        }
    }

private:
    double median(const std::string& name) const {
        auto it = rates_.find(name);
        if (it == rates_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Defaults: repeated, interleaved runs (flags given on the command line
    // come later and win).
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=7";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char min_time[] = "--benchmark_min_time=0.5";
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
