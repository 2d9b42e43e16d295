// Protect and access through the C interface against the local stand-in
// service on loopback (started by this program), as paired ratios
// (paired.hpp) against references doing the work the operation cannot avoid,
// in the same run, under the allocator's default settings as a host has them:
//
//   throughput, 64 MiB   krovel_sdk_protect_bytes_with_{tdf,envelope} and
//                        krovel_sdk_access_bytes_with_{tdf,envelope}, the
//                        argument built beforehand, the result released,
//                        against the floor of primitives the operation cannot
//                        avoid (our own base64 and OpenSSL's SHA-256 and
//                        AES-256-GCM, each into fresh buffers):
//                          protect: base64 decode of the plaintext, SHA-256
//                          of it, the seal, base64 of the sealed bytes (the
//                          artifact's text), SHA-256 of that text (the
//                          artifact's digest), base64 of it (the result's
//                          artifact_bytes_b64);
//                          access: base64 decode of the argument, SHA-256 of
//                          the artifact, base64 decode of its ciphertext, the
//                          open, SHA-256 of the plaintext, base64 of it;
//                        ratio = floor time / our time (target >= 0.8)
//   held memory          the TDF pairs above again in a process of their own
//                        (this program with --held-memory) whose allocator
//                        keeps freed memory (M_MMAP_MAX=0, no trimming), so
//                        that neither side maps fresh pages after the
//                        warm-up: not what a host has, shown beside (no
//                        target)
//   the wipe's cost      the TDF access above with its text released by
//                        krovel_sdk_string_free (overwritten, then freed)
//                        against the same access with the text's block
//                        freed unwiped; ratio = unwiped time / wiped time
//                        (shown, no target)
//   1 KiB protect        one TDF protect, end to end, against six bare
//                        libcurl requests to the same service on one reused
//                        handle (the operation's routes, bodies of the same
//                        size); ratio = bare time / our time (shown, no
//                        target)
//   peak memory          protect and access of 1, 4, 16, 64 and 128 MiB, each
//                        in a process of its own (this program with
//                        --peak-rss protect|access tdf|envelope MiB): after
//                        one call of the same size (the first call's set-up
//                        and the allocator's thresholds are then as a host's
//                        later calls find them) and the freed memory returned
//                        to the system, the peak resident memory during one
//                        more call above what the process held before it,
//                        less its argument, over the size of the argument
//                        text plus the result text (target <= 1.5)
//
// The pairs are timed on the wall clock: the operation waits on the service.
//
// Fresh memory. Under the default settings every block of 32 MiB and more is
// mapped afresh on each call, on both sides; the page faults per call printed
// beside the ratios count it. For n bytes of plaintext, our protect maps the
// decoded plaintext (n), the sealed text (4n/3, base64 from the start), the
// artifact's JSON text (4n/3, a second copy of the sealed text) and the
// result (about 3.1n: the artifact's JSON text once more, then its base64),
// about 6.8n in all; its floor maps the plaintext, the raw sealed bytes (n),
// their base64 and the base64 of that, about 5.1n. Our access maps the
// decoded artifact (4n/3), the artifact record's copy of its sealed text
// (4n/3), the plaintext (n) and the result (8n/3: the sealed text again and
// the plaintext's base64), about 6.3n; its floor the decoded artifact, the
// raw sealed bytes, the plaintext and its base64, about 4.7n. The
// difference, 5n/3 either way, is the sealed text's: the result's copy of
// the artifact's text (protect) or of the sealed text (access), 4n/3, which
// the floor does not write, and the sealed text held as base64 where the
// floor holds raw bytes, n/3.
//
// Peak memory. A block below the allocator's mmap threshold (up to 32 MiB
// once blocks that size have been freed) comes from the heap, and a freed one
// stays there, resident, for the rest of the call, where the result, larger,
// does not fit: at those sizes the peak holds every buffer the call
// allocates, about 1.8 times argument + result, against about 1.3 (protect)
// and 1.2 (access) where the large buffers are mapped and unmapped.
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "ffi/c_string.hpp"
#include "json/json.hpp"
#include "krovel_sdk.h"
#include "models/models.hpp"
#include "paired.hpp"

extern char** environ;

namespace {

using namespace krovel;

constexpr size_t kPayloadBytes = 64u << 20;

// ---- The stand-in service, in a process of its own -----------------------

class Standin {
public:
    Standin() {
        char dir_template[] = "/tmp/krovel-bench-XXXXXX";
        dir_ = mkdtemp(dir_template);
        const std::string port_file = dir_ + "/port";
        const char* argv[] = {KROVEL_STANDIN_PROGRAM, "--port", "0", "--port-file", port_file.c_str(),
                              "--log", "/dev/null", nullptr};
        posix_spawn_file_actions_t quiet;  // its "listening on" line is not ours to print
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            std::fprintf(stderr, "cannot start %s\n", argv[0]);
            std::exit(1);
        }
        for (int i = 0; i < 400 && port_.empty(); ++i) {
            std::ifstream in(port_file);
            std::getline(in, port_);
            if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port_.empty()) {
            std::fprintf(stderr, "the stand-in service did not report its port\n");
            std::exit(1);
        }
    }
    ~Standin() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::remove((dir_ + "/port").c_str());
        rmdir(dir_.c_str());
    }
    std::string base_url() const { return "http://127.0.0.1:" + port_; }

private:
    std::string dir_;
    pid_t pid_ = 0;
    std::string port_;
};

Standin& standin() {
    static Standin s;
    return s;
}

// ---- The C interface ------------------------------------------------------

struct ClientFree {
    void operator()(krovel_sdk_client* c) const { krovel_sdk_client_free(c); }
};

krovel_sdk_client* client() {
    static std::unique_ptr<krovel_sdk_client, ClientFree> c(
        krovel_sdk_client_new((R"({"base_url":")" + standin().base_url() + R"("})").c_str()));
    if (!c) std::abort();
    return c.get();
}

using Export = char* (*)(const krovel_sdk_client*, const char*);

std::string last_error() {
    char* text = krovel_sdk_last_error_message();
    std::string out = text;
    krovel_sdk_string_free(text);
    return out;
}

// Calls an export and releases its result; aborts on failure.
size_t call(Export fn, const char* argument) {
    char* result = fn(client(), argument);
    if (result == nullptr) {
        std::fprintf(stderr, "call failed: %s\n", last_error().c_str());
        std::abort();
    }
    const size_t n = std::strlen(result);
    krovel_sdk_string_free(result);
    return n;
}

const uint8_t kKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::string kRequest =
    R"({"workload":{"application":"bench","environment":"prod"},"resource":{"kind":"document","id":"doc-1"},)"
    R"("labels":["confidential"],"attributes":{"team":"storage"}})";

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

// A text allocated at its exact size, as a host builds an argument.
struct Text {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    const char* c_str() const { return data.get(); }
};

Text exact_text(const std::vector<std::string_view>& parts) {
    Text t;
    for (auto p : parts) t.size += p.size();
    t.data = std::make_unique_for_overwrite<char[]>(t.size + 1);
    char* out = t.data.get();
    for (auto p : parts) {
        std::memcpy(out, p.data(), p.size());
        out += p.size();
    }
    *out = '\0';
    return t;
}

const std::string& key_member() {
    static const std::string m = R"({"key_b64":")" + base64::encode(std::span<const uint8_t>(kKey, 32)) + "\",";
    return m;
}

// {"key_b64":"...","plaintext_b64":"<payload>","request":{...}}
Text protect_argument(std::span<const uint8_t> plaintext) {
    std::string b64(base64::encoded_length(plaintext.size()), '\0');
    base64::encode_to(plaintext.data(), plaintext.size(), b64.data());
    return exact_text({key_member(), R"("plaintext_b64":")", b64, R"(","request":)", kRequest, "}"});
}

// {"key_b64":"...","artifact_bytes_b64":"<artifact>"} from a protect result.
Text access_argument(const char* protect_result) {
    const std::string_view text(protect_result);
    const std::string_view key = R"("artifact_bytes_b64":")";
    const size_t begin = text.find(key) + key.size();
    const size_t end = text.find('"', begin);
    return exact_text({key_member(), key, text.substr(begin, end - begin), "\"}"});
}

// ---- The floor ------------------------------------------------------------

const uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kAad[300] = {1};

void bare_seal(std::span<const uint8_t> in, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, kNonce);
    EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad);
    EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + in.size());
    EVP_CIPHER_CTX_free(ctx);
}

bool bare_open(std::span<const uint8_t> sealed, uint8_t* out) {
    const size_t n = sealed.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    uint8_t tag[16];
    std::memcpy(tag, sealed.data() + n, 16);
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, kNonce);
    EVP_DecryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad);
    EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    const bool ok = EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::unique_ptr<uint8_t[]> decode(std::string_view text, size_t& n) {
    auto out = std::make_unique_for_overwrite<uint8_t[]>(base64::decode_capacity(text.size()));
    auto decoded = base64::decode_to(text, out.get());
    if (!decoded.ok()) std::abort();
    n = decoded.value();
    return out;
}

std::unique_ptr<char[]> encode(const uint8_t* in, size_t n) {
    auto out = std::make_unique_for_overwrite<char[]>(base64::encoded_length(n));
    base64::encode_to(in, n, out.get());
    return out;
}

// The base64 text of a field in the argument, found before the clock starts.
std::string_view field_text(const Text& argument, std::string_view key) {
    const std::string_view text(argument.c_str(), argument.size);
    const size_t begin = text.find(key) + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

void floor_protect(std::string_view plaintext_b64) {
    size_t n = 0;
    const auto plaintext = decode(plaintext_b64, n);
    benchmark::DoNotOptimize(crypto::sha256_prefixed(std::span<const uint8_t>(plaintext.get(), n)));
    const auto sealed = std::make_unique_for_overwrite<uint8_t[]>(n + 16);
    bare_seal(std::span<const uint8_t>(plaintext.get(), n), sealed.get());
    const size_t text_n = base64::encoded_length(n + 16);
    const auto text = encode(sealed.get(), n + 16);
    benchmark::DoNotOptimize(crypto::sha256_prefixed(std::string_view(text.get(), text_n)));
    const auto out = encode(reinterpret_cast<const uint8_t*>(text.get()), text_n);
    benchmark::DoNotOptimize(out[0]);
}

// `ciphertext` is where the artifact's ciphertext text stands in the decoded
// artifact (found before the clock starts).
struct CiphertextAt {
    size_t offset = 0;
    size_t size = 0;
};

void floor_access(std::string_view artifact_b64, CiphertextAt at) {
    size_t n = 0;
    const auto artifact = decode(artifact_b64, n);
    benchmark::DoNotOptimize(crypto::sha256_prefixed(std::span<const uint8_t>(artifact.get(), n)));
    size_t sealed_n = 0;
    const auto sealed = decode(std::string_view(reinterpret_cast<const char*>(artifact.get()) + at.offset, at.size),
                               sealed_n);
    const auto plaintext = std::make_unique_for_overwrite<uint8_t[]>(sealed_n - 16);
    // The seal under the floor's own key and nonce fails its tag here; the
    // work is the same.
    benchmark::DoNotOptimize(bare_open(std::span<const uint8_t>(sealed.get(), sealed_n), plaintext.get()));
    benchmark::DoNotOptimize(crypto::sha256_prefixed(std::span<const uint8_t>(plaintext.get(), sealed_n - 16)));
    const auto out = encode(plaintext.get(), sealed_n - 16);
    benchmark::DoNotOptimize(out[0]);
}

CiphertextAt ciphertext_in(std::string_view artifact_b64, std::string_view key) {
    size_t n = 0;
    const auto artifact = decode(artifact_b64, n);
    const std::string_view text(reinterpret_cast<const char*>(artifact.get()), n);
    const size_t begin = text.find(key) + key.size();
    return CiphertextAt{begin, text.find('"', begin) - begin};
}

// ---- Pairs ----------------------------------------------------------------

struct Large {
    std::vector<uint8_t> payload = random_bytes(kPayloadBytes);
    Text protect_argument = ::protect_argument(payload);
};

Large& large() {
    static Large l;
    return l;
}

// The access argument of one profile and where its floor finds the
// ciphertext, made once (on the first call of either side).
struct AccessCase {
    Text argument;
    std::string_view artifact_b64;
    CiphertextAt at;
};

const AccessCase& access_case(Export protect, const char* ciphertext_key) {
    static std::map<Export, AccessCase> cases;
    auto it = cases.find(protect);
    if (it == cases.end()) {
        char* result = protect(client(), large().protect_argument.c_str());
        if (result == nullptr) std::abort();
        AccessCase c;
        c.argument = access_argument(result);
        krovel_sdk_string_free(result);
        c.artifact_b64 = field_text(c.argument, R"("artifact_bytes_b64":")");
        c.at = ciphertext_in(c.artifact_b64, ciphertext_key);
        it = cases.emplace(protect, std::move(c)).first;
    }
    return it->second;
}

// The six requests of one protection, as a bare loop sends them.
class BareSequence {
public:
    BareSequence() : h_(curl_easy_init()) {
        const std::string base = standin().base_url() + "/v1/sdk/";
        WorkloadDescriptor workload{"bench", std::string("prod"), std::nullopt};
        ResourceDescriptor resource{"document", std::string("doc-1"), std::nullopt};
        const std::string digest = crypto::sha256_prefixed("x");
        SdkPolicyResolveRequest policy{ProtectionOperation::Protect, workload, resource, digest, 1024,
                                       std::nullopt, {"confidential"}, {{"team", "storage"}}};
        SdkProtectionPlanRequest plan{ProtectionOperation::Protect, workload, resource, ArtifactProfile::Tdf,
                                      digest, 1024, std::nullopt, {"confidential"}, {{"team", "storage"}}};
        SdkKeyAccessPlanRequest keys{KeyAccessOperation::Wrap, workload, resource, ArtifactProfile::Tdf,
                                     std::string("local-tdf-key"), digest, std::nullopt, {"confidential"},
                                     {{"team", "storage"}}};
        SdkArtifactRegisterRequest registration{ProtectionOperation::Protect, workload, resource,
                                                ArtifactProfile::Tdf, digest, std::nullopt, std::nullopt,
                                                std::string("local-tdf-key"), std::nullopt, {"confidential"},
                                                {{"team", "storage"}}};
        SdkEvidenceIngestRequest evidence{EvidenceEventType::Protect, workload, resource, ArtifactProfile::Tdf,
                                          digest, std::nullopt, std::string("success"), std::nullopt,
                                          std::nullopt, {"confidential"}, {{"team", "storage"}}};
        steps_ = {{base + "bootstrap", ""},
                  {base + "policy-resolve", json::to_json(policy)},
                  {base + "protection-plan", json::to_json(plan)},
                  {base + "key-access-plan", json::to_json(keys)},
                  {base + "artifact-register", json::to_json(registration)},
                  {base + "evidence", json::to_json(evidence)}};
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareSequence() {
        curl_easy_cleanup(h_);
        curl_slist_free_all(headers_);
    }

    void run() {
        for (const auto& [url, body] : steps_) {
            body_.clear();
            curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
            if (body.empty()) {
                curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
            } else {
                curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            }
            if (curl_easy_perform(h_) != CURLE_OK) std::abort();
            benchmark::DoNotOptimize(body_.size());
        }
    }

private:
    static size_t collect(char* data, size_t size, size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
    }

    CURL* h_;
    curl_slist* headers_ = nullptr;
    std::vector<std::pair<std::string, std::string>> steps_;
    std::string body_;
};

BareSequence& bare_sequence() {
    static BareSequence bare;
    return bare;
}

const Text& small_argument() {
    static const Text argument = protect_argument(random_bytes(1024));
    return argument;
}

struct Profile {
    const char* name;
    Export protect;
    Export access;
    const char* ciphertext_key;
};

const Profile kProfiles[] = {
    {"TDF", krovel_sdk_protect_bytes_with_tdf, krovel_sdk_access_bytes_with_tdf, "\"payload_ciphertext_b64\":\""},
    {"envelope", krovel_sdk_protect_bytes_with_envelope, krovel_sdk_access_bytes_with_envelope,
     "\"ciphertext_b64\":\""},
};

bench::PairSettings large_settings() {
    bench::PairSettings settings;
    settings.pairs = 9;
    settings.clock = bench::Clock::Wall;
    return settings;
}

// The 64 MiB pairs of one profile; `marked` follows what each measures.
void add_large_pairs(const Profile& p, const std::string& marked, bench::Goal goal) {
    bench::add_pair(
        {std::string(p.name) + " protect, 64 MiB" + marked, "floor of primitives", goal},
        [] { floor_protect(field_text(large().protect_argument, R"("plaintext_b64":")")); },
        [&p] { call(p.protect, large().protect_argument.c_str()); }, large_settings());
    bench::add_pair(
        {std::string(p.name) + " access, 64 MiB" + marked, "floor of primitives", goal},
        [&p] {
            const AccessCase& c = access_case(p.protect, p.ciphertext_key);
            floor_access(c.artifact_b64, c.at);
        },
        [&p] { call(p.access, access_case(p.protect, p.ciphertext_key).argument.c_str()); }, large_settings());
}

constexpr const char* kHeldMemory = ", held memory (M_MMAP_MAX=0, no trim)";

// The pairs of the --held-memory process.
void register_held_pairs() { add_large_pairs(kProfiles[0], kHeldMemory, bench::shown()); }

void register_pairs() {
    for (const Profile& p : kProfiles) add_large_pairs(p, "", bench::at_least(0.8));
    bench::add_from_child(std::string("TDF 64 MiB") + kHeldMemory, {"--held-memory"});
    // What overwriting a returned text on release costs, beside the whole
    // call: the same access, its text released by krovel_sdk_string_free
    // (wiped) against its block freed as it is.
    const Profile& tdf = kProfiles[0];
    bench::add_pair(
        {"TDF access, 64 MiB, text wiped on release", "the same, freed unwiped", bench::shown()},
        [&tdf] {
            char* result = tdf.access(client(), access_case(tdf.protect, tdf.ciphertext_key).argument.c_str());
            if (result == nullptr) bench::fail("access: " + last_error());
            benchmark::DoNotOptimize(std::strlen(result));  // as `call` does
            std::free(ffi::detail::text_block(result));
        },
        [&tdf] { call(tdf.access, access_case(tdf.protect, tdf.ciphertext_key).argument.c_str()); },
        large_settings());
    bench::PairSettings small_settings;
    small_settings.pairs = 15;
    small_settings.clock = bench::Clock::Wall;
    small_settings.side_seconds = 0.1;
    bench::add_pair({"TDF protect, 1 KiB", "six bare libcurl round trips", bench::shown()},
                    [] { bare_sequence().run(); },
                    [] { call(krovel_sdk_protect_bytes_with_tdf, small_argument().c_str()); }, small_settings);
}

// ---- Peak memory, in a process of its own ---------------------------------

// A field of /proc/self/status, in bytes.
size_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stoull(line.substr(n + 1)) * 1024;
    }
    return 0;
}

// Sets the peak to what is resident now.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

int peak_rss(const std::string& which, const std::string& profile, size_t mib) {
    const bool tdf = profile != "envelope";
    const Export protect = tdf ? krovel_sdk_protect_bytes_with_tdf : krovel_sdk_protect_bytes_with_envelope;
    const Export access = tdf ? krovel_sdk_access_bytes_with_tdf : krovel_sdk_access_bytes_with_envelope;
    const Export measured = which == "access" ? access : protect;
    Text argument;
    {
        std::vector<uint8_t> payload = random_bytes(mib << 20);
        argument = protect_argument(payload);
    }
    if (which == "access") {
        char* result = protect(client(), argument.c_str());
        if (result == nullptr) bench::fail("protect: " + last_error());
        argument = Text{};
        argument = access_argument(result);
        krovel_sdk_string_free(result);
    }
    // A call of the same size first: the connection, the client's handle and
    // whatever is set up on first use exist, and the allocator's mmap and
    // trim thresholds (which rise with the blocks freed) stand where they
    // stand for every later call of a host.
    call(measured, argument.c_str());
    // Freed memory goes back to the system, so that the call's own memory is
    // what it touches above this. Resident now: the process and its
    // argument; the argument's pages are all touched, so what the process
    // holds besides is this less its size.
    malloc_trim(0);
    const size_t before = status_bytes("VmRSS") - argument.size;
    reset_peak();
    char* result = measured(client(), argument.c_str());
    const size_t peak = status_bytes("VmHWM");
    if (result == nullptr) bench::fail(which + ": " + last_error());
    const size_t result_size = std::strlen(result);
    krovel_sdk_string_free(result);
    const double budget = static_cast<double>(argument.size + result_size);
    std::printf("%-8s %-7s %3zu MiB: argument %7.2f MiB + result %7.2f MiB; peak above the process %7.2f MiB: "
                "%.3f of argument + result\n",
                profile.c_str(), which.c_str(), mib, argument.size / 1048576.0, result_size / 1048576.0,
                (peak - before) / 1048576.0, (peak - before) / budget);
    std::printf("KROVEL_PEAK %.6f\n", (peak - before) / budget);
    return 0;
}

// Runs this program again for one peak-memory measurement and returns its
// figure (its detail line goes to this program's output).
double peak_in_child(const char* which, const char* profile, size_t mib) {
    const std::vector<std::string> kept =
        bench::run_self({"--peak-rss", which, profile, std::to_string(mib)}, "KROVEL_PEAK ");
    double figure = -1;
    if (kept.size() != 1 || std::sscanf(kept[0].c_str(), "KROVEL_PEAK %lf", &figure) != 1 || figure < 0) {
        bench::fail(std::string("peak memory of ") + which + " " + profile);
    }
    return figure;
}

void register_peaks() {
    for (const char* profile : {"tdf", "envelope"}) {
        for (const size_t mib : {1, 4, 16, 64, 128}) {
            for (const char* which : {"protect", "access"}) {
                bench::add_figure({std::string("peak memory, ") + profile + " " + which + " " + std::to_string(mib) +
                                       " MiB",
                                   "argument + result", bench::at_most(1.5)},
                                  [profile, which, mib] { return peak_in_child(which, profile, mib); });
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--peak-rss") {
        return peak_rss(argv[2], argc >= 4 ? argv[3] : "tdf",
                        argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : kPayloadBytes >> 20);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--held-memory") {
        // Before anything is allocated: the settings hold for the process.
        bench::hold_freed_memory();
        argv[1] = argv[0];
        register_held_pairs();
        return bench::run_main(argc - 1, argv + 1);
    }
    register_pairs();
    register_peaks();
    return bench::run_main(argc, argv);
}
