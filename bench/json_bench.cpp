// JSON reading and writing of a response-shaped document (json_document.hpp),
// as paired ratios against references on the same bytes in the same run
// (paired.hpp):
//
//   typed read, 1 MiB, as text     simdjson On-Demand filling the same
//                                  structs, its lists grown as they fill
//                                  (target >= 1.0), the faster of its two
//                                  forms here; and with its lists reserved
//                                  as ours are, after counting them ahead
//                                  (shown)
//   typed read, 1 MiB, as bytes    the same reference (target >= 0.9); as
//                                  bytes every string read is UTF-8 checked,
//                                  as simdjson checks the whole input
//   typed read, text / bytes       RapidJSON's DOM Parse, and its in-place
//                                  ParseInsitu on a copy of the input made
//                                  in the call (its fastest), without / with
//                                  its UTF-8 check (shown)
//   flat throughput                the 16 MiB document against the 64 KiB
//                                  one read as many times (target >= 0.8),
//                                  and the 1 MiB one (shown); and the same
//                                  for a plain copy of the documents, which
//                                  builds the same heap objects without
//                                  reading (shown: what the heap alone does)
//   allocation                     bytes requested from operator new while
//                                  reading the 1 MiB document, per input byte
//                                  (target <= 1.5), with what simdjson
//                                  filling the structs, its lists reserved as
//                                  ours are, and a plain copy of the finished
//                                  document request (shown)
//   write                          RapidJSON's Writer over its DOM of the
//                                  same document (target >= 1.5)
//
// Every side builds and destroys its own result each call, as a caller does;
// simdjson gets a reused parser and a padded copy of the input made once,
// outside the measurement, as it advises.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "json_document.hpp"
#include "paired.hpp"
#include "reference/simdjson_doc.hpp"

// Bytes requested from operator new while counting is on (one thread).
namespace {
bool g_counting = false;
size_t g_counted_bytes = 0;

void* allocate(size_t n) {
    if (g_counting) g_counted_bytes += n;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace bench {
namespace {

constexpr size_t kSmall = 64u << 10;
constexpr size_t kMedium = 1u << 20;
constexpr size_t kLarge = 16u << 20;

struct Input {
    Doc doc;
    std::string text;
};

const Input& input(size_t target_bytes) {
    static std::map<size_t, Input> inputs;
    auto it = inputs.find(target_bytes);
    if (it == inputs.end()) {
        Input in;
        in.doc = make_doc(target_bytes);
        in.text = json::to_json(in.doc);
        it = inputs.emplace(target_bytes, std::move(in)).first;
    }
    return it->second;
}

void read_text(const std::string& text) {
    auto r = json::read_text<Doc>(text);
    if (!r.ok()) fail("read_text: " + r.error().message);
    benchmark::DoNotOptimize(r);
}

void read_bytes(const std::string& text) {
    auto r = json::read_bytes<Doc>(text);
    if (!r.ok()) fail("read_bytes: " + r.error().message);
    benchmark::DoNotOptimize(r);
}

template <unsigned Flags>
void rapidjson_parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    if (d.HasParseError()) fail("RapidJSON Parse");
    benchmark::DoNotOptimize(d);
}

// RapidJSON's in-place parse, its fastest: it writes the strings into the
// input, so each call parses a fresh copy, made in the call and counted.
template <unsigned Flags>
void rapidjson_parse_insitu(const std::string& text) {
    std::string copy = text;
    rapidjson::Document d;  // its strings point into `copy`, which outlives it
    d.ParseInsitu<Flags>(copy.data());
    if (d.HasParseError()) fail("RapidJSON ParseInsitu");
    benchmark::DoNotOptimize(d);
}

SimdjsonReader& simdjson_reader(SimdjsonReader::Lists lists) {
    static SimdjsonReader grown(input(kMedium).text, SimdjsonReader::Lists::Grown);
    static SimdjsonReader reserved(input(kMedium).text, SimdjsonReader::Lists::Reserved);
    return lists == SimdjsonReader::Lists::Reserved ? reserved : grown;
}

template <SimdjsonReader::Lists Lists>
void simdjson_read() {
    Doc doc;
    if (!simdjson_reader(Lists).read(doc)) fail("simdjson read");
    benchmark::DoNotOptimize(doc);
}

template <class F>
double bytes_per_input_byte(F&& operation) {
    g_counted_bytes = 0;
    g_counting = true;
    operation();
    g_counting = false;
    return static_cast<double>(g_counted_bytes) / static_cast<double>(input(kMedium).text.size());
}

const rapidjson::Document& rapid_doc() {
    static const rapidjson::Document d = [] {
        rapidjson::Document x;
        x.Parse(input(kMedium).text.data(), input(kMedium).text.size());
        return x;
    }();
    return d;
}

// Checks every side's result once before anything is measured.
void check_sides() {
    const Input& in = input(kMedium);
    auto ours = json::read_bytes<Doc>(in.text);
    if (!ours.ok()) fail("the document does not read back: " + ours.error().message);
    if (!(ours.value() == in.doc)) fail("the document reads back different");
    if (simdjson_reference_available()) {
        for (const auto lists : {SimdjsonReader::Lists::Grown, SimdjsonReader::Lists::Reserved}) {
            Doc theirs;
            if (!simdjson_reader(lists).read(theirs) || !(theirs == in.doc)) {
                fail("simdjson reads the document differently");
            }
        }
    }
    if (rapid_doc().HasParseError()) fail("RapidJSON does not parse the document");
    {
        std::string copy = in.text;
        rapidjson::Document d;
        d.ParseInsitu<rapidjson::kParseValidateEncodingFlag>(copy.data());
        if (d.HasParseError() || d != rapid_doc()) fail("RapidJSON parses the document differently in place");
    }
    std::string written;
    json::write(written, in.doc);
    if (written != in.text) fail("the write differs");
    std::printf("documents: %zu, %zu and %zu bytes\n", input(kSmall).text.size(), in.text.size(),
                input(kLarge).text.size());
}

void register_targets() {
    const std::string& text = input(kMedium).text;
    if (simdjson_reference_available()) {
        add_pair({"JSON typed read, 1 MiB, text", "simdjson On-Demand", at_least(1.0)},
                 simdjson_read<SimdjsonReader::Lists::Grown>, [&] { read_text(text); });
        add_pair({"JSON typed read, 1 MiB, bytes", "simdjson On-Demand", at_least(0.9)},
                 simdjson_read<SimdjsonReader::Lists::Grown>, [&] { read_bytes(text); });
        add_pair({"JSON typed read, 1 MiB, text", "simdjson On-Demand, lists reserved", shown()},
                 simdjson_read<SimdjsonReader::Lists::Reserved>, [&] { read_text(text); });
    } else {
        std::printf("simdjson reference skipped: this processor lacks AVX2\n");
    }
    add_pair({"JSON typed read, 1 MiB, text", "RapidJSON Parse, no UTF-8 check", shown()},
             [&] { rapidjson_parse<rapidjson::kParseDefaultFlags>(text); }, [&] { read_text(text); });
    add_pair({"JSON typed read, 1 MiB, text", "RapidJSON ParseInsitu, no UTF-8 check", shown()},
             [&] { rapidjson_parse_insitu<rapidjson::kParseDefaultFlags>(text); }, [&] { read_text(text); });
    add_pair({"JSON typed read, 1 MiB, bytes", "RapidJSON Parse, UTF-8 checked", shown()},
             [&] { rapidjson_parse<rapidjson::kParseValidateEncodingFlag>(text); }, [&] { read_bytes(text); });
    add_pair({"JSON typed read, 1 MiB, bytes", "RapidJSON ParseInsitu, UTF-8 checked", shown()},
             [&] { rapidjson_parse_insitu<rapidjson::kParseValidateEncodingFlag>(text); },
             [&] { read_bytes(text); });

    // Throughput: ours reads the larger document once, the reference the
    // 64 KiB one as many times as makes the same size.
    for (const size_t size : {kMedium, kLarge}) {
        const std::string& small = input(kSmall).text;
        const std::string& large = input(size).text;
        const long repeats = static_cast<long>(large.size() / small.size());
        PairSettings settings;
        settings.work_ratio = static_cast<double>(large.size()) / static_cast<double>(repeats * small.size());
        add_pair({size == kLarge ? "JSON read throughput, bytes, 16 MiB" : "JSON read throughput, bytes, 1 MiB",
                  "the same reader on 64 KiB", size == kLarge ? at_least(0.8) : shown()},
                 [&small, repeats] {
                     for (long k = 0; k < repeats; ++k) read_bytes(small);
                 },
                 [&large] { read_bytes(large); }, settings);
    }

    // What building the structs alone does over the same sizes: a copy of
    // the 16 MiB document against copies of the 64 KiB one (the same heap
    // objects, the same allocator, no reading at all).
    {
        const Doc& small = input(kSmall).doc;
        const Doc& large = input(kLarge).doc;
        const long repeats = static_cast<long>(input(kLarge).text.size() / input(kSmall).text.size());
        PairSettings settings;
        settings.work_ratio = static_cast<double>(input(kLarge).text.size()) /
                              static_cast<double>(repeats * input(kSmall).text.size());
        add_pair({"document copy throughput, 16 MiB", "the same copy of 64 KiB", shown()},
                 [&small, repeats] {
                     for (long k = 0; k < repeats; ++k) {
                         Doc copy = small;
                         benchmark::DoNotOptimize(copy);
                     }
                 },
                 [&large] {
                     Doc copy = large;
                     benchmark::DoNotOptimize(copy);
                 },
                 settings);
    }

    add_figure({"JSON read, 1 MiB: bytes allocated per input byte", "-", at_most(1.5)},
               [&] { return bytes_per_input_byte([&] { read_text(text); }); });
    if (simdjson_reference_available()) {
        add_figure({"simdjson, lists reserved: bytes allocated per input byte", "-", shown()},
                   [] { return bytes_per_input_byte(simdjson_read<SimdjsonReader::Lists::Reserved>); });
    }
    add_figure({"a copy of the finished document: bytes allocated per input byte", "-", shown()}, [] {
        return bytes_per_input_byte([] {
            Doc copy = input(kMedium).doc;
            benchmark::DoNotOptimize(copy);
        });
    });

    static std::string ours_out;
    static rapidjson::StringBuffer theirs_out;
    add_pair({"JSON write, 1 MiB", "RapidJSON Writer", at_least(1.5)},
             [] {
                 theirs_out.Clear();
                 rapidjson::Writer<rapidjson::StringBuffer> writer(theirs_out);
                 rapid_doc().Accept(writer);
                 benchmark::DoNotOptimize(theirs_out.GetString());
             },
             [] {
                 ours_out.clear();
                 json::write(ours_out, input(kMedium).doc);
                 benchmark::DoNotOptimize(ours_out.data());
             });
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::check_sides();
    bench::register_targets();
    return bench::run_main(argc, argv);
}
