// Memory exhaustion reported as such, wherever it strikes an export call:
// the call returns NULL with the fixed out-of-memory text as the last error,
// not a transfer, cipher or signature failure, and once memory is back the
// same call succeeds (nothing remembers the failure).
//
// Every trial runs in a forked child against the service fixture, which
// runs in a process of its own. Memory runs out in one of three ways:
//   - allocations inside one library call fail (libcurl's handle creation,
//     OpenSSL's cipher fetch, contexts and initialisation, its Ed25519
//     check: the test program wraps these calls at link time, see
//     memory_exhaustion.cmake), or the call's last allocation, which is the
//     returned text;
//   - the Nth allocation of a protect fails, N running over the whole call;
//   - the heap's free room is taken up and the address-space limit lowered
//     to the process's size plus a headroom of some KiB, as a host under a
//     memory limit meets it.
// For the first two the test program replaces malloc, calloc and realloc
// (forwarding to glibc's own), which the sanitizers' allocators do not
// allow; nor do their shadow mappings fit under a lowered address-space
// limit: under the sanitizers these tests are skipped.
//
// OpenSSL 3.0 builds its tables of names and algorithms on first use and,
// when that runs out of memory, may stay without them for the life of the
// process. That is OpenSSL's own state, not the library's: the parent builds
// them before the children fork, as any process that has sealed, digested
// and verified once has them (the cipher's table is left to the child where
// its fetch is the case).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KROVEL_SANITIZED 1
#else
#define KROVEL_SANITIZED 0
#endif

namespace {

// Where an allocation was asked for: inside one of the wrapped library calls
// below, or elsewhere.
enum Site : int {
    kElsewhere,
    kCurlEasyInit,
    kCurlMultiInit,
    kCipherFetch,
    kCipherContext,
    kCipherInit,
    kSignatureCheck,
};
const char* const kSiteNames[] = {"elsewhere",          "curl_easy_init",          "curl_multi_init",
                                  "EVP_CIPHER_fetch",   "EVP_CIPHER_CTX_new",      "EVP_{En,De}cryptInit_ex",
                                  "EVP_DigestVerify"};

thread_local int current_site = kElsewhere;

struct SiteScope {
    int previous;
    explicit SiteScope(int site) noexcept : previous(current_site) { current_site = site; }
    ~SiteScope() { current_site = previous; }
};

// How a trial's call runs out of memory.
struct Exhaustion {
    // Without a site: the Nth allocation of the call fails (1-based; 0:
    // none). With one: the Nth allocation inside it fails (0: every one).
    long fail_at = 0;
    int fail_site = -1;
    long headroom = -1;  // address-space limit: the process's size plus this many bytes; -1: none
};

// The allocations of one call in a child: counted, and failed as asked, on
// the thread that armed the count alone.
struct AllocationWatch {
    Exhaustion exhaustion;
    long seen = 0;          // allocations asked for
    long seen_in_site = 0;  // of which inside exhaustion.fail_site
    long failed = 0;        // allocations that returned null, made to fail or not
    long first_failed = 0;  // the number of the first of them
    int first_failed_site = -1;
};
AllocationWatch watch;
std::atomic<bool> watching{false};
thread_local bool watching_thread = false;

bool fails_by_design() noexcept {
    const Exhaustion& e = watch.exhaustion;
    if (e.fail_site < 0) return watch.seen == e.fail_at;
    if (current_site != e.fail_site) return false;
    return e.fail_at == 0 || ++watch.seen_in_site == e.fail_at;
}

template <class Allocate>
void* watched(Allocate allocate) noexcept {
    if (!watching_thread || !watching.load(std::memory_order_relaxed)) return allocate();
    ++watch.seen;
    void* p = fails_by_design() ? nullptr : allocate();
    if (p == nullptr && watch.failed++ == 0) {
        watch.first_failed = watch.seen;
        watch.first_failed_site = current_site;
    }
    return p;
}

}  // namespace

#if !KROVEL_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    return watched([&] { return __libc_malloc(n); });
}
void* calloc(size_t n, size_t size) {
    return watched([&] { return __libc_calloc(n, size); });
}
// A realloc to zero bytes frees: it is neither counted nor made to fail.
void* realloc(void* p, size_t n) {
    if (n == 0) return __libc_realloc(p, n);
    return watched([&] { return __libc_realloc(p, n); });
}
void free(void* p) { __libc_free(p); }
}
#endif

// The wrapped library calls: each marks the allocations made inside it.
extern "C" {
CURL* __real_curl_easy_init(void);
CURLM* __real_curl_multi_init(void);
EVP_CIPHER* __real_EVP_CIPHER_fetch(OSSL_LIB_CTX*, const char*, const char*);
EVP_CIPHER_CTX* __real_EVP_CIPHER_CTX_new(void);
int __real_EVP_EncryptInit_ex(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
int __real_EVP_DecryptInit_ex(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
int __real_EVP_DigestVerify(EVP_MD_CTX*, const unsigned char*, size_t, const unsigned char*, size_t);

CURL* __wrap_curl_easy_init(void) {
    SiteScope site(kCurlEasyInit);
    return __real_curl_easy_init();
}
CURLM* __wrap_curl_multi_init(void) {
    SiteScope site(kCurlMultiInit);
    return __real_curl_multi_init();
}
EVP_CIPHER* __wrap_EVP_CIPHER_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
    SiteScope site(kCipherFetch);
    return __real_EVP_CIPHER_fetch(ctx, algorithm, properties);
}
EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new(void) {
    SiteScope site(kCipherContext);
    return __real_EVP_CIPHER_CTX_new();
}
int __wrap_EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                              const unsigned char* iv) {
    SiteScope site(kCipherInit);
    return __real_EVP_EncryptInit_ex(ctx, cipher, engine, key, iv);
}
int __wrap_EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                              const unsigned char* iv) {
    SiteScope site(kCipherInit);
    return __real_EVP_DecryptInit_ex(ctx, cipher, engine, key, iv);
}
int __wrap_EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* signature, size_t signature_length,
                            const unsigned char* message, size_t message_length) {
    SiteScope site(kSignatureCheck);
    return __real_EVP_DigestVerify(ctx, signature, signature_length, message, message_length);
}
}

namespace {

using krovel::testing::Handle;
using krovel::testing::members;

constexpr std::string_view kOutOfMemory = "IO error: Cannot allocate memory (os error 12)";

// libcurl 7.88 words some failed allocations of its own while it resolves
// the service's host as a resolution failure; nothing tells them apart.
constexpr std::string_view kResolverText = "Connection error: Could not resolve host: ";

// The service fixture in a process of its own: the test process then forks
// its children while it has no other thread (a thread writing to memory
// shared copy-on-write with the children slows every fork down).
class ServiceProcess {
public:
    ServiceProcess() {
        int url_pipe[2];
        int stop_pipe[2];
        if (pipe(url_pipe) != 0) return;
        if (pipe(stop_pipe) != 0) {
            close(url_pipe[0]);
            close(url_pipe[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(url_pipe[0]);
            close(stop_pipe[1]);
            {
                krovel::testing::ServiceFixture service;
                const std::string url = service.base_url();
                (void)!write(url_pipe[1], url.data(), url.size());
                close(url_pipe[1]);
                char byte;
                while (read(stop_pipe[0], &byte, 1) > 0) {
                }
            }
            _exit(0);
        }
        close(url_pipe[1]);
        close(stop_pipe[0]);
        stop_ = stop_pipe[1];
        char buf[256];
        for (ssize_t n; pid_ > 0 && (n = read(url_pipe[0], buf, sizeof buf)) > 0;)
            base_url_.append(buf, static_cast<size_t>(n));
        close(url_pipe[0]);
    }
    ~ServiceProcess() {
        close(stop_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool running() const { return !base_url_.empty(); }
    // A client of the service. It has sent nothing yet, so that each child
    // opens connections of its own.
    Handle client() const { return krovel::testing::make_client(R"({"base_url":")" + base_url_ + R"("})"); }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::string base_url_;
};

// OpenSSL's one-time tables (see the top of the file): names, digests and
// Ed25519, and with `cipher` the ciphers' too.
void build_openssl_tables(bool cipher) {
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    const unsigned char seed[32] = {1};
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    if (key != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, signature, &length, seed, sizeof seed) == 1 &&
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
        (void)EVP_DigestVerify(ctx, signature, length, seed, sizeof seed);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (cipher) EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
}

using Call = std::function<char*()>;

// What a child saw: the call under exhaustion, then the same call again.
struct Outcome {
    bool ran = false;
    bool returned_null = false;
    char last_error[200] = {};
    long allocations = 0;
    long failed_allocations = 0;
    long first_failed = 0;
    int first_failed_site = -1;
    bool again_ok = false;
    char again_error[200] = {};
};

// The process's address space in use, in bytes.
long address_space_in_use() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    if (statm != nullptr) std::fclose(statm);
    return pages * sysconf(_SC_PAGESIZE);
}

void copy_last_error(char (&out)[200]) {
    char* message = krovel_sdk_last_error_message();
    std::snprintf(out, sizeof out, "%s", message != nullptr ? message : "(null)");
    krovel_sdk_string_free(message);
}

// The call under exhaustion, then once more with memory back.
Outcome trial(const Call& call, const Exhaustion& exhaustion) {
    Outcome seen;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    struct Block {
        Block* next;
    };
    Block* filler = nullptr;
    if (exhaustion.headroom >= 0) {
        // The heap's free room is taken up first (small blocks until the
        // heap has to grow, by no more than it needs), so that the call's
        // memory comes from under the limit.
        mallopt(M_TOP_PAD, 0);
        malloc_trim(0);
        for (void* const end = sbrk(0); sbrk(0) == end;) {
            void* p = malloc(64);
            if (p == nullptr) break;
            filler = new (p) Block{filler};
        }
        limit.rlim_cur = static_cast<rlim_t>(address_space_in_use() + exhaustion.headroom);
        if (setrlimit(RLIMIT_AS, &limit) != 0) return seen;
    }
    krovel_sdk_string_free(krovel_sdk_last_error_message());  // sets up the thread's last-error slot
    watch = AllocationWatch{exhaustion};
    watching_thread = true;
    watching.store(true);
    char* text = call();
    watching.store(false);
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_AS, &limit);
    while (filler != nullptr) {
        Block* next = filler->next;
        free(filler);
        filler = next;
    }

    seen.returned_null = text == nullptr;
    krovel_sdk_string_free(text);
    if (seen.returned_null) copy_last_error(seen.last_error);
    seen.allocations = watch.seen;
    seen.failed_allocations = watch.failed;
    seen.first_failed = watch.first_failed;
    seen.first_failed_site = watch.first_failed_site;
    char* again = call();
    seen.again_ok = again != nullptr;
    krovel_sdk_string_free(again);
    if (!seen.again_ok) copy_last_error(seen.again_error);
    seen.ran = true;
    return seen;
}

// A child's whole life. The trial runs on a thread of its own, whose stack
// is mapped whole before any limit is lowered, and which allocates from the
// main heap (a thread's own heap is reserved in advance, out of reach of an
// address-space limit).
[[noreturn]] void run_trial(const Call& call, const Exhaustion& exhaustion, int out_fd) {
    Outcome seen;
    mallopt(M_ARENA_MAX, 1);
    std::thread([&] { seen = trial(call, exhaustion); }).join();
    const bool written = write(out_fd, &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    _exit(written ? 0 : 3);
}

// Runs one trial per exhaustion, each in a child of its own, a few at once.
std::vector<Outcome> run_trials(const Call& call, const std::vector<Exhaustion>& trials) {
    constexpr size_t kAtOnce = 4;
    std::vector<Outcome> out(trials.size());
    for (size_t first = 0; first < trials.size(); first += kAtOnce) {
        struct Running {
            pid_t pid;
            int fd;
        };
        std::vector<Running> running;
        for (size_t i = first; i < trials.size() && i < first + kAtOnce; ++i) {
            int fds[2];
            if (pipe(fds) != 0) break;
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                run_trial(call, trials[i], fds[1]);
            }
            close(fds[1]);
            running.push_back(Running{pid, fds[0]});
        }
        for (size_t k = 0; k < running.size(); ++k) {
            Outcome& o = out[first + k];
            if (read(running[k].fd, &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = Outcome{};
            close(running[k].fd);
            int status = 0;
            if (running[k].pid > 0 && waitpid(running[k].pid, &status, 0) == running[k].pid &&
                !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                o.ran = false;
        }
    }
    return out;
}

Outcome run_trial_of(const Call& call, const Exhaustion& exhaustion) { return run_trials(call, {exhaustion})[0]; }

// The text `call` returns in a child of its own: the parent stays as it was.
std::string text_from_child(const Call& call) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char* text = call();
        const size_t n = text != nullptr ? std::strlen(text) : 0;
        const bool written = write(fds[1], text, n) == static_cast<ssize_t>(n);
        _exit(text != nullptr && written ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return out;
}

const std::string kRequest = R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"}})";
const std::string kKey = R"("key_b64":")" + krovel::testing::key_text(7) + R"(",)";
const std::string kSigningKey = krovel::testing::key_text(9);
const std::string kContent = "aGVsbG8=";

std::string protect_argument(size_t plaintext_bytes) {
    return "{" + kKey + R"("plaintext_b64":")" + krovel::base64::encode(std::string(plaintext_bytes, 'p')) +
           R"(","request":)" + kRequest + "}";
}

// The calls of the cases, on one client. An access and a verify use an
// artifact made in a child, so that making it changes nothing here.
struct Calls {
    explicit Calls(const Handle& h) : client(h.get()) {}

    Call protect(size_t plaintext_bytes = 5) {
        arguments.push_back(protect_argument(plaintext_bytes));
        const char* argument = arguments.back().c_str();
        return [this, argument] { return krovel_sdk_protect_bytes_with_tdf(client, argument); };
    }
    Call access() {
        const std::string artifact = members(text_from_child(protect()))["artifact"];
        arguments.push_back("{" + kKey + R"("artifact_bytes_b64":)" + members(artifact)["artifact_bytes_b64"] + "}");
        const char* argument = arguments.back().c_str();
        return [this, argument] { return krovel_sdk_access_bytes_with_tdf(client, argument); };
    }
    Call verify() {
        const std::string sign = R"({"signing_key_b64":")" + kSigningKey + R"(","content_b64":")" + kContent +
                                 R"(","request":)" + kRequest + "}";
        const Call sign_call = [&] { return krovel_sdk_sign_bytes_with_detached_signature(client, sign.c_str()); };
        auto artifact = members(members(text_from_child(sign_call))["artifact"]);
        auto signature = members(artifact["detached_signature"]);
        arguments.push_back(R"({"verifying_key_b64":)" + signature["signer_public_key_b64"] + R"(,"content_b64":")" +
                            kContent + R"(","artifact_bytes_b64":)" + artifact["artifact_bytes_b64"] + "}");
        const char* argument = arguments.back().c_str();
        return [this, argument] { return krovel_sdk_verify_bytes_with_detached_signature(client, argument); };
    }

    const krovel_sdk_client* client;
    std::deque<std::string> arguments;  // the calls' arguments, which stay where they are
};

std::string describe(const Outcome& o) {
    if (!o.ran) return "the child did not report";
    std::string text = o.returned_null ? "NULL, " + std::string(o.last_error) : "a result";
    text += " (" + std::to_string(o.failed_allocations) + " of " + std::to_string(o.allocations) +
            " allocations failed";
    if (o.failed_allocations > 0)
        text += ", the first #" + std::to_string(o.first_failed) + " in " + kSiteNames[o.first_failed_site];
    text += ")";
    if (!o.again_ok) text += "; again: " + std::string(o.again_error);
    return text;
}

enum class Operation { Protect, Access };

struct SiteCase {
    const char* name;
    Operation operation;
    int site;  // every allocation inside it fails; kElsewhere: the call's last allocation
};

// Where the cause is known to be memory - libcurl cannot create a handle,
// OpenSSL cannot fetch the cipher or create its context or its provider's -
// and where the returned text cannot be made, the call reads the
// out-of-memory text.
TEST(MemoryExhaustion, KnownCausesReadTheOutOfMemoryText) {
    if (KROVEL_SANITIZED) GTEST_SKIP() << "the sanitizers keep their own allocator";
    const SiteCase cases[] = {
        {"the transfer's easy handle", Operation::Protect, kCurlEasyInit},
        {"the transfer's multi handle", Operation::Protect, kCurlMultiInit},
        {"the cipher's first fetch", Operation::Protect, kCipherFetch},
        {"the cipher context", Operation::Protect, kCipherContext},
        {"the provider's cipher context", Operation::Protect, kCipherInit},
        {"the cipher context, opening", Operation::Access, kCipherContext},
        {"the provider's cipher context, opening", Operation::Access, kCipherInit},
        {"the returned text (the call's last allocation)", Operation::Protect, kElsewhere},
    };
    const ServiceProcess service;
    ASSERT_TRUE(service.running());
    const Handle h = service.client();
    build_openssl_tables(false);  // the cipher's fetch is a case of its own
    Calls calls(h);
    const Call protect = calls.protect();
    const Call access = calls.access();
    const Outcome whole = run_trial_of(protect, Exhaustion{});
    ASSERT_TRUE(whole.ran && !whole.returned_null) << describe(whole);

    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Call& call = c.operation == Operation::Protect ? protect : access;
        const Outcome o =
            run_trial_of(call, c.site == kElsewhere ? Exhaustion{whole.allocations} : Exhaustion{0, c.site});
        ASSERT_TRUE(o.ran);
        EXPECT_GT(o.failed_allocations, 0) << "memory never ran out there: " << describe(o);
        EXPECT_TRUE(o.returned_null && o.last_error == kOutOfMemory) << describe(o);
        EXPECT_TRUE(o.again_ok) << describe(o);
    }
}

// Inside a signature check, an allocation OpenSSL is known to have failed
// (the provider's SHA-512 context) reads the out-of-memory text, not a
// refused signature. Documented exception: OpenSSL leaves no word of a
// digest context (EVP_MD_CTX) it could not create there, and that signature
// reads as refused.
TEST(MemoryExhaustion, SignatureCheckOutOfMemoryIsNoRefusal) {
    if (KROVEL_SANITIZED) GTEST_SKIP() << "the sanitizers keep their own allocator";
    const std::string_view refused =
        "Invalid input: detached signature verification failed: signature error: Verification equation was not "
        "satisfied";
    const ServiceProcess service;
    ASSERT_TRUE(service.running());
    const Handle h = service.client();
    build_openssl_tables(true);
    Calls calls(h);
    const Call verify = calls.verify();
    std::vector<Exhaustion> trials;
    for (long nth = 1; nth <= 8; ++nth) trials.push_back(Exhaustion{nth, kSignatureCheck});
    const std::vector<Outcome> outcomes = run_trials(verify, trials);
    size_t out_of_memory = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        SCOPED_TRACE("allocation " + std::to_string(trials[i].fail_at) + " inside the check");
        ASSERT_TRUE(o.ran);
        if (o.returned_null) {
            out_of_memory += o.last_error == kOutOfMemory;
            EXPECT_TRUE(o.last_error == kOutOfMemory || o.last_error == refused) << describe(o);
        }
        EXPECT_TRUE(o.again_ok) << describe(o);
    }
    EXPECT_GT(out_of_memory, 0u) << "no failed allocation inside the check read the out-of-memory text";
}

// Whichever allocation of a protect fails - in reading the argument, the
// requests, libcurl, OpenSSL or the result - a call that returns NULL reads
// the out-of-memory text (or libcurl's documented resolver text), and the
// next call succeeds. Every other allocation is made to fail, and every one
// inside libcurl's handle creation and OpenSSL's cipher.
TEST(MemoryExhaustion, AnyFailedAllocationOfAProtectReadsTheOutOfMemoryText) {
    if (KROVEL_SANITIZED) GTEST_SKIP() << "the sanitizers keep their own allocator";
    const ServiceProcess service;
    ASSERT_TRUE(service.running());
    const Handle h = service.client();
    build_openssl_tables(true);
    Calls calls(h);
    const Call protect = calls.protect();
    const Outcome whole = run_trial_of(protect, Exhaustion{});
    ASSERT_TRUE(whole.ran && !whole.returned_null) << describe(whole);

    std::vector<Exhaustion> trials;
    for (long n = 1; n <= whole.allocations; n += 2) trials.push_back(Exhaustion{n});
    for (int site : {kCurlEasyInit, kCurlMultiInit, kCipherContext, kCipherInit}) {
        for (long nth = 1; nth <= 8; ++nth) trials.push_back(Exhaustion{nth, site});
    }
    const std::vector<Outcome> outcomes = run_trials(protect, trials);
    std::set<int> sites;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        const Exhaustion& e = trials[i];
        SCOPED_TRACE("allocation " + std::to_string(e.fail_at) +
                     (e.fail_site >= 0 ? std::string(" inside ") + kSiteNames[e.fail_site] : std::string()));
        ASSERT_TRUE(o.ran);
        if (o.failed_allocations > 0) sites.insert(o.first_failed_site);
        if (o.returned_null) {
            const std::string_view text = o.last_error;
            EXPECT_TRUE(text == kOutOfMemory || text.starts_with(kResolverText)) << describe(o);
        }
        EXPECT_TRUE(o.again_ok) << describe(o);
    }
    for (int site : {kCurlEasyInit, kCurlMultiInit, kCipherContext, kCipherInit})
        EXPECT_EQ(sites.count(site), 1u) << "no allocation failed inside " << kSiteNames[site];
}

struct LimitCase {
    const char* name;
    size_t plaintext_bytes;
    long max_kib;   // headroom from 0 KiB up to this
    long step_kib;
};

// As a host under a memory limit meets it: the heap's free room is taken
// up, the address-space limit set to the process's size plus a headroom,
// and one protect runs. Each call succeeds or reads the out-of-memory text
// (or libcurl's documented resolver text), and succeeds again once the limit
// is lifted. As the headroom grows the failure moves through the call: with
// a short plaintext it strikes first where libcurl creates the transfer's
// handles, with a long one last at the returned text.
TEST(MemoryExhaustion, LoweredAddressSpaceLimitReadsTheOutOfMemoryText) {
    if (KROVEL_SANITIZED) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const LimitCase cases[] = {
        {"a short plaintext", 5, 260, 4},
        {"a 96 KiB plaintext", size_t{96} << 10, 720, 24},
    };
    const ServiceProcess service;
    ASSERT_TRUE(service.running());
    const Handle h = service.client();
    build_openssl_tables(true);
    Calls calls(h);
    bool at_handle = false;
    bool at_result = false;
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Call protect = calls.protect(c.plaintext_bytes);
        const Outcome whole = run_trial_of(protect, Exhaustion{});
        ASSERT_TRUE(whole.ran && !whole.returned_null) << describe(whole);
        std::vector<Exhaustion> trials;
        for (long kib = 0; kib <= c.max_kib; kib += c.step_kib) trials.push_back(Exhaustion{0, -1, kib << 10});
        const std::vector<Outcome> outcomes = run_trials(protect, trials);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const Outcome& o = outcomes[i];
            SCOPED_TRACE("headroom " + std::to_string(trials[i].headroom >> 10) + " KiB");
            ASSERT_TRUE(o.ran);
            if (o.returned_null) {
                const std::string_view text = o.last_error;
                EXPECT_TRUE(text == kOutOfMemory || text.starts_with(kResolverText)) << describe(o);
            }
            EXPECT_TRUE(o.again_ok) << describe(o);
            if (o.failed_allocations == 0) continue;
            at_handle = at_handle || o.first_failed_site == kCurlEasyInit || o.first_failed_site == kCurlMultiInit;
            at_result = at_result || o.first_failed == whole.allocations;
        }
    }
    EXPECT_TRUE(at_handle) << "no limit of the table struck where libcurl creates a handle";
    EXPECT_TRUE(at_result) << "no limit of the table struck at the returned text";
}

}  // namespace
