// JSON read and write throughput on a response-shaped document of about
// 1 MiB, as ratios to RapidJSON on the same bytes in the same run: its
// in-memory DOM parse (default flags, not in situ) against our typed read,
// and its Writer over that DOM against our write (ratio > 1: faster).
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace bench {

namespace json = krovel::json;

enum class Tier { Bronze, Silver, Gold };

struct Party {
    std::string tenant_id;
    std::string principal_id;
    std::vector<std::string> scopes;
    std::map<std::string, std::string> claims;

    static constexpr std::string_view json_name = "Party";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("tenant_id", &Party::tenant_id),
                               json::required("principal_id", &Party::principal_id),
                               json::defaulted("scopes", &Party::scopes),
                               json::defaulted("claims", &Party::claims));
    }
};

struct Segment {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool sealed = false;
    Tier tier = Tier::Bronze;
    std::optional<std::string> digest;

    static constexpr std::string_view json_name = "Segment";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("name", &Segment::name), json::required("offset", &Segment::offset),
                               json::required("length", &Segment::length),
                               json::required("sealed", &Segment::sealed), json::required("tier", &Segment::tier),
                               json::optional("digest", &Segment::digest));
    }
};

struct Entry {
    std::string id;
    std::string description;  // long, with escapes
    Party owner;
    std::vector<Segment> segments;
    std::map<std::string, std::string> attributes;
    std::optional<uint64_t> expires_at;
    uint64_t label_count = 0;
    std::optional<Tier> requested_tier;

    static constexpr std::string_view json_name = "Entry";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("id", &Entry::id), json::required("description", &Entry::description),
                               json::required("owner", &Entry::owner), json::defaulted("segments", &Entry::segments),
                               json::defaulted("attributes", &Entry::attributes),
                               json::optional("expires_at", &Entry::expires_at),
                               json::required<json::AsUsize>("label_count", &Entry::label_count),
                               json::optional_defaulted("requested_tier", &Entry::requested_tier));
    }
};

struct Doc {
    std::string service;
    std::string status;
    Party caller;
    std::vector<Entry> entries;
    std::vector<std::string> warnings;

    static constexpr std::string_view json_name = "Doc";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("service", &Doc::service), json::required("status", &Doc::status),
                               json::required("caller", &Doc::caller), json::defaulted("entries", &Doc::entries),
                               json::defaulted("warnings", &Doc::warnings));
    }
};

}  // namespace bench

template <>
struct krovel::json::EnumTable<bench::Tier> {
    static constexpr std::string_view strings[] = {"bronze", "silver", "gold"};
};

namespace bench {
namespace {

constexpr size_t kTargetBytes = 1u << 20;

std::string random_text(std::mt19937_64& rng, size_t length, bool escapes) {
    static constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_./:";
    static constexpr std::string_view special[] = {"\"", "\\", "\n", "\t", "\x01", "\xc3\xa9", "\xe2\x82\xac", "/"};
    std::string s;
    s.reserve(length);
    while (s.size() < length) {
        const uint64_t v = rng();
        if (escapes && v % 24 == 0) {
            s += special[(v >> 8) % std::size(special)];
        } else {
            s += plain[(v >> 8) % plain.size()];
        }
    }
    return s;
}

Party make_party(std::mt19937_64& rng) {
    Party p;
    p.tenant_id = "tenant-" + std::to_string(rng() % 1000);
    p.principal_id = random_text(rng, 24, false);
    for (int k = 0; k < 3; ++k) p.scopes.push_back("scope." + random_text(rng, 8, false));
    for (int k = 0; k < 2; ++k) p.claims["claim-" + std::to_string(k)] = random_text(rng, 16, true);
    return p;
}

Doc make_doc() {
    std::mt19937_64 rng(7);
    Doc doc;
    doc.service = "krovel-bench";
    doc.status = "ok";
    doc.caller = make_party(rng);
    size_t approx = 0;
    while (approx < kTargetBytes) {
        Entry e;
        e.id = "entry-" + std::to_string(doc.entries.size());
        e.description = random_text(rng, 400 + rng() % 800, true);
        e.owner = make_party(rng);
        const size_t segments = 1 + rng() % 6;
        for (size_t k = 0; k < segments; ++k) {
            Segment s;
            s.name = random_text(rng, 12, false);
            s.offset = rng() >> (rng() % 64);
            s.length = rng() % 100000;
            s.sealed = (rng() & 1) != 0;
            s.tier = static_cast<Tier>(rng() % 3);
            if (rng() & 1) s.digest = random_text(rng, 64, false);
            e.segments.push_back(std::move(s));
        }
        for (int k = 0; k < 4; ++k) e.attributes[random_text(rng, 6, false)] = random_text(rng, 20, true);
        if (rng() & 1) e.expires_at = rng();
        e.label_count = rng() % 20;
        if (rng() & 1) e.requested_tier = static_cast<Tier>(rng() % 3);
        approx += json::to_json(e).size() + 1;
        doc.entries.push_back(std::move(e));
    }
    doc.warnings = {"first warning", "a \"quoted\" warning\nwith a line feed"};
    return doc;
}

const Doc& doc() {
    static const Doc value = make_doc();
    return value;
}

const std::string& bytes() {
    static const std::string text = json::to_json(doc());
    return text;
}

const rapidjson::Document& rapid_doc() {
    static const rapidjson::Document d = [] {
        rapidjson::Document x;
        x.Parse(bytes().data(), bytes().size());
        return x;
    }();
    return d;
}

void BM_ReadText(benchmark::State& state) {
    const std::string& in = bytes();
    for (auto _ : state) {
        auto r = json::read_text<Doc>(in);
        if (!r.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ReadBytes(benchmark::State& state) {
    const std::string& in = bytes();
    for (auto _ : state) {
        auto r = json::read_bytes<Doc>(in);
        if (!r.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ParseRapidJson(benchmark::State& state) {
    const std::string& in = bytes();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(in.data(), in.size());
        if (d.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Write(benchmark::State& state) {
    const Doc& value = doc();
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write(out, value);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out != bytes()) state.SkipWithError("write differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes().size()));
}

void BM_WriteRapidJson(benchmark::State& state) {
    const rapidjson::Document& d = rapid_doc();
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
        benchmark::ClobberMemory();
    }
    if (std::string_view(buffer.GetString(), buffer.GetSize()).size() != bytes().size())
        state.SkipWithError("RapidJSON output differs in size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes().size()));
}

// Interleaved repetitions; the ratios take the median of each benchmark's
// CPU times, which keeps them steady on a shared machine.
#define KROVEL_JSON_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(5)
KROVEL_JSON_BENCH(BM_ParseRapidJson);
KROVEL_JSON_BENCH(BM_ReadText);
KROVEL_JSON_BENCH(BM_ReadBytes);
KROVEL_JSON_BENCH(BM_WriteRapidJson);
KROVEL_JSON_BENCH(BM_Write);

// Console output as usual, plus every repetition's CPU time per iteration
// kept by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Throughput of `ours` relative to `reference` (medians); 0 when either
    // is missing.
    double ratio(const std::string& reference, const std::string& ours) const {
        const double r = median(reference);
        const double o = median(ours);
        return r > 0 && o > 0 ? r / o : 0;
    }

private:
    double median(const std::string& name) const {
        const auto it = seconds_.find(name);
        if (it == seconds_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto check = krovel::json::read_bytes<bench::Doc>(bench::bytes());
    if (!check.ok()) {
        std::fprintf(stderr, "benchmark document does not read back: %s\n", check.error().message.c_str());
        return 1;
    }
    if (bench::rapid_doc().HasParseError()) {
        std::fprintf(stderr, "RapidJSON does not parse the benchmark document\n");
        return 1;
    }
    std::printf("document: %zu bytes, %zu entries\n", bench::bytes().size(), bench::doc().entries.size());
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("read_text throughput ratio to RapidJSON Parse (target >= 1.0): %.2f\n",
                reporter.ratio("BM_ParseRapidJson", "BM_ReadText"));
    std::printf("read_bytes throughput ratio to RapidJSON Parse (target >= 1.0): %.2f\n",
                reporter.ratio("BM_ParseRapidJson", "BM_ReadBytes"));
    std::printf("write throughput ratio to RapidJSON Writer (target >= 1.0): %.2f\n",
                reporter.ratio("BM_WriteRapidJson", "BM_Write"));
    benchmark::Shutdown();
    return 0;
}
