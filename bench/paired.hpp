// Paired measurements, shared by every benchmark program: our operation
// against a reference doing the same work, timed in the same run.
//
// A pair runs a batch of the reference and a batch of ours, each timed on its
// own, the order swapped from one pair to the next; the pair's ratio is the
// reference's time over ours (above 1: ours is faster). Before the counted
// pairs, one call of each side pays for any set-up done on first use, a
// second sets the batch size (so that one side of a pair lasts at least
// `side_seconds`) and one uncounted pair warms both sides
// alike. The ratio's minimum, median and maximum over the pairs (at least 7)
// are what a target is judged on, never one side's time alone.
//
// Allocator state: both sides run under glibc's default malloc settings, as
// a host has them; nothing here calls mallopt. glibc then maps a block at or
// above its mmap threshold (which rises with the blocks freed, up to 32 MiB
// on 64-bit) afresh on every call and unmaps it when freed, so a side that
// allocates large buffers pays the kernel for their fresh pages on each call,
// the warm-up notwithstanding: that is what a host pays too. Each side's
// minor page faults per pair and per call (and the fresh memory they stand
// for, a page each) are printed next to the ratios, which shows where it
// happens.
// `hold_freed_memory` is there for a program that also shows a pair with
// freed memory held (in a process of its own: the settings are process-wide
// and cannot be undone), marked as such in what it measures.
//
// Output: Google Benchmark's table (one benchmark per paired target, one
// iteration per pair), then one machine-readable line per target, fields
// separated by tabs, in this fixed order:
//
//   KROVEL_TARGET  what  reference  median  min  max  pairs  goal  met
//
// `goal` is ">= x", "<= x" or "-" (shown for comparison, no target) and `met`
// is "yes", "no" or "-". scripts/bench collects these lines.
//
// Use:
//
//   bench::add_pair({"base64 encode, 64 MiB", "modp_b64", bench::at_least(1.3)},
//                   [] { /* reference, once */ }, [] { /* ours, once */ });
//   int main(int argc, char** argv) { return bench::run_main(argc, argv); }
//
// A figure that is not a pair of times (bytes allocated, say) is given with
// `bench::add_figure`; targets measured by this program run again in a
// process of its own (other allocator settings, say) with
// `bench::add_from_child`. Sides report a failure with `bench::fail`, which
// ends the program: a benchmark whose operation fails has nothing to compare.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// What a target asks of its figure.
struct Goal {
    enum class Kind { Shown, AtLeast, AtMost };
    Kind kind = Kind::Shown;
    double value = 0;

    bool met(double figure) const {
        switch (kind) {
            case Kind::AtLeast: return figure >= value;
            case Kind::AtMost: return figure <= value;
            case Kind::Shown: break;
        }
        return true;
    }
    std::string text() const {
        if (kind == Kind::Shown) return "-";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s %.2f", kind == Kind::AtLeast ? ">=" : "<=", value);
        return buf;
    }
};

inline Goal at_least(double value) { return {Goal::Kind::AtLeast, value}; }
inline Goal at_most(double value) { return {Goal::Kind::AtMost, value}; }
inline Goal shown() { return {}; }

struct Target {
    std::string what;       // what is measured: "JSON typed read, 1 MiB, from text"
    std::string reference;  // what it is measured against
    Goal goal;
};

// How a side's time is taken: the calling thread's CPU time (for work on
// that thread alone: a preempted thread is not charged, so the load of a
// shared machine touches the figures less) or the wall clock (for work that
// waits on other threads or on a peer).
enum class Clock { ThreadCpu, Wall };

struct PairSettings {
    int pairs = 11;
    double side_seconds = 0.05;
    Clock clock = Clock::ThreadCpu;
    // Our side's work per call over the reference's (bytes or items), when
    // the two differ: every ratio is multiplied by it, so that it compares
    // throughput rather than time.
    double work_ratio = 1.0;
};

// Ends the program with a message: an operation under measurement failed.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "benchmark operation failed: %s\n", what.c_str());
    std::exit(1);
}

namespace detail {

struct Figures {
    std::vector<double> ratios;
    long reference_faults = 0;
    long our_faults = 0;
    long counted_pairs = 0;
    long batch = 0;
};

struct Registered {
    Target target;
    PairSettings settings;
    std::function<void()> reference;
    std::function<void()> ours;
    Figures figures;
    bool is_figure = false;  // a single value rather than pairs
    double value = 0;
    bool from_child = false;                // summary lines of another process
    std::vector<std::string> child_lines;  // printed as they came
};

// Whether `hold_freed_memory` has been called in this process.
inline bool& freed_memory_held() {
    static bool held = false;
    return held;
}

inline std::vector<std::unique_ptr<Registered>>& registry() {
    static std::vector<std::unique_ptr<Registered>> r;
    return r;
}

inline double seconds_now(Clock clock) {
    timespec ts;
    clock_gettime(clock == Clock::Wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline long minor_faults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct SideRun {
    double seconds;
    long faults;
};

inline SideRun run_side(const std::function<void()>& side, long batch, Clock clock) {
    const long faults = minor_faults();
    const double t0 = seconds_now(clock);
    for (long k = 0; k < batch; ++k) side();
    const double t1 = seconds_now(clock);
    return {t1 - t0, minor_faults() - faults};
}

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One benchmark per paired target: calibration and the warm-up pair first,
// then one iteration per counted pair.
inline void run_registered(benchmark::State& state, Registered& entry) {
    const PairSettings& s = entry.settings;
    // The first call of a side may pay for one-time set-up (a connection, a
    // child process, a table built on first use); the batch is sized on a
    // second call, so that this cost does not make the batch too small.
    run_side(entry.reference, 1, s.clock);
    run_side(entry.ours, 1, s.clock);
    const double ref_once = run_side(entry.reference, 1, s.clock).seconds;
    const double ours_once = run_side(entry.ours, 1, s.clock).seconds;
    const double slower = std::max({ref_once, ours_once, 1e-9});
    const long batch = std::max(1L, static_cast<long>(std::ceil(s.side_seconds / slower)));
    run_side(entry.ours, batch, s.clock);
    run_side(entry.reference, batch, s.clock);

    Figures& f = entry.figures;
    f.batch = batch;
    for (auto _ : state) {
        const bool reference_first = f.counted_pairs % 2 == 0;
        SideRun ref, ours;
        if (reference_first) {
            ref = run_side(entry.reference, batch, s.clock);
            ours = run_side(entry.ours, batch, s.clock);
        } else {
            ours = run_side(entry.ours, batch, s.clock);
            ref = run_side(entry.reference, batch, s.clock);
        }
        f.ratios.push_back(s.work_ratio * ref.seconds / std::max(ours.seconds, 1e-12));
        f.reference_faults += ref.faults;
        f.our_faults += ours.faults;
        ++f.counted_pairs;
        state.SetIterationTime(ref.seconds + ours.seconds);
    }
    state.counters["batch"] = static_cast<double>(batch);
    state.counters["ratio_median"] = median_of(f.ratios);
}

inline void print_line(const Target& t, double median, double min, double max, long pairs) {
    std::printf("KROVEL_TARGET\t%s\t%s\t%.3f\t%.3f\t%.3f\t%ld\t%s\t%s\n", t.what.c_str(), t.reference.c_str(), median,
                min, max, pairs, t.goal.text().c_str(),
                t.goal.kind == Goal::Kind::Shown ? "-" : (t.goal.met(median) ? "yes" : "no"));
}

}  // namespace detail

// Registers a paired target. Each side is one call of the operation; a side
// that fails calls `fail`.
inline void add_pair(Target target, std::function<void()> reference, std::function<void()> ours,
                     PairSettings settings = {}) {
    if (settings.pairs < 7) settings.pairs = 7;
    auto entry = std::make_unique<detail::Registered>();
    entry->target = std::move(target);
    entry->settings = settings;
    entry->reference = std::move(reference);
    entry->ours = std::move(ours);
    detail::Registered* e = entry.get();
    detail::registry().push_back(std::move(entry));
    benchmark::RegisterBenchmark(e->target.what.c_str(),
                                 [e](benchmark::State& state) { detail::run_registered(state, *e); })
        ->Iterations(settings.pairs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Registers a target whose figure is one value computed by `measure` when the
// benchmarks run (after the paired ones registered before it).
inline void add_figure(Target target, std::function<double()> measure) {
    auto entry = std::make_unique<detail::Registered>();
    entry->target = std::move(target);
    entry->is_figure = true;
    detail::Registered* e = entry.get();
    detail::registry().push_back(std::move(entry));
    auto run = std::make_shared<std::function<double()>>(std::move(measure));
    benchmark::RegisterBenchmark(e->target.what.c_str(),
                                 [e, run](benchmark::State& state) {
                                     for (auto _ : state) e->value = (*run)();
                                     e->figures.counted_pairs = 1;
                                     state.counters["value"] = e->value;
                                 })
        ->Iterations(1);
}

// Runs this program again with `args` (each passed as it is) and returns the
// lines of its output that begin with `keep`; every other line is copied to
// this program's output, indented. Ends the program when the other one
// fails.
inline std::vector<std::string> run_self(const std::vector<std::string>& args, std::string_view keep) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("cannot find this program");
    self[n] = '\0';
    const auto quoted = [](std::string_view text) {
        std::string q = "'";
        for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string command = quoted(self);
    for (const std::string& a : args) command += " " + quoted(a);
    command += " 2>&1";
    std::fflush(stdout);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) fail("cannot run " + command);
    std::vector<std::string> kept;
    std::string line;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, child) != nullptr) {
        line += chunk;
        if (line.back() != '\n') continue;
        if (line.compare(0, keep.size(), keep) == 0) {
            line.pop_back();
            kept.push_back(line);
        } else {
            std::printf("    | %s", line.c_str());
        }
        line.clear();
    }
    if (!line.empty()) std::printf("    | %s\n", line.c_str());
    std::fflush(stdout);
    if (pclose(child) != 0) fail(command);
    return kept;
}

// Registers a run of this program with `args` in a process of its own, whose
// summary lines (KROVEL_TARGET) stand among this program's in the order of
// registration. `name` names the run in Google Benchmark's table.
inline void add_from_child(std::string name, std::vector<std::string> args) {
    auto entry = std::make_unique<detail::Registered>();
    entry->target.what = std::move(name);
    entry->from_child = true;
    detail::Registered* e = entry.get();
    detail::registry().push_back(std::move(entry));
    benchmark::RegisterBenchmark(e->target.what.c_str(),
                                 [e, args = std::move(args)](benchmark::State& state) {
                                     for (auto _ : state) e->child_lines = run_self(args, "KROVEL_TARGET\t");
                                     e->figures.counted_pairs = 1;
                                     state.counters["targets"] = static_cast<double>(e->child_lines.size());
                                 })
        ->Iterations(1);
}

// Keeps freed memory in the process for the rest of the run: no heap
// trimming, no mmap for large blocks, so that after a warm-up neither side
// pays the kernel for fresh pages. Not what a host has (see the top of this
// file): only for a pair shown beside the default one, in a process of its
// own, called before anything is allocated.
inline void hold_freed_memory() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    detail::freed_memory_held() = true;
}

// Prints the per-target details and the summary lines of every target that
// ran.
inline void print_summary() {
    std::printf("\nratio = reference time / our time over interleaved pairs (above 1: ours is faster)\n");
    std::printf("allocator: %s\n", detail::freed_memory_held()
                                       ? "freed memory held (M_MMAP_MAX=0, no trim), not a host's settings"
                                       : "glibc's default settings, as a host has them");
    for (const auto& e : detail::registry()) {
        const detail::Figures& f = e->figures;
        if (f.counted_pairs == 0 || e->is_figure || e->from_child) continue;
        const double pairs = static_cast<double>(f.counted_pairs);
        const double calls = pairs * static_cast<double>(f.batch);
        const double page_mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
        const auto per_call = [&](long faults) { return static_cast<double>(faults) / calls; };
        std::printf("  %s vs %s: batch %ld per side; minor page faults per pair: reference %.1f, ours %.1f; "
                    "per call: reference %.1f (%.1f MiB of fresh pages), ours %.1f (%.1f MiB)\n",
                    e->target.what.c_str(), e->target.reference.c_str(), f.batch,
                    static_cast<double>(f.reference_faults) / pairs, static_cast<double>(f.our_faults) / pairs,
                    per_call(f.reference_faults), per_call(f.reference_faults) * page_mib, per_call(f.our_faults),
                    per_call(f.our_faults) * page_mib);
    }
    for (const auto& e : detail::registry()) {
        const detail::Figures& f = e->figures;
        if (f.counted_pairs == 0) continue;
        if (e->from_child) {
            for (const std::string& line : e->child_lines) std::printf("%s\n", line.c_str());
            continue;
        }
        if (e->is_figure) {
            detail::print_line(e->target, e->value, e->value, e->value, 1);
            continue;
        }
        const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
        detail::print_line(e->target, detail::median_of(f.ratios), *lo, *hi, f.counted_pairs);
    }
    std::fflush(stdout);
}

// The whole main of a benchmark program built from `add_pair` and
// `add_figure` registrations made before it is called.
inline int run_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
