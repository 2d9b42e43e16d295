// The stack a call needs: every export, on a thread whose stack is the need
// the documentation states plus this thread's own margin, completes as it
// should, and reaches no deeper than the stated need below its caller.
//
// Each service set-up (HTTP and HTTPS, by IP address and by host name) runs
// the whole table in a child process of its own, all on one such thread: a
// call that overflows kills only the child, and the parent names the call.
// The parent never calls the library, so each child's first calls do the
// library's one-time set-up (libcurl's and OpenSSL's included) on the small
// stack. The service is the scripted server answering like the stand-in
// service; each export runs on a new client handle, so that it opens its own
// connection there (a TLS handshake for HTTPS). The service refuses the
// evidence of requests whose resource kind is "refused", so that an
// operation fails at its last step, its error text built after all the
// others have run.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "client/http_agent.hpp"
#include "crypto/base64.hpp"
#include "krovel_sdk.h"
#include "support/painted_stack.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using krovel::testing::HttpFixture;
using krovel::testing::key_text;
using krovel::testing::PaintedStack;

// What the header and the reference tell hosts: "calls need up to 24 KiB of
// stack" (the deepest call measured, rounded up with room for other builds
// of libcurl, OpenSSL and glibc).
constexpr size_t kStatedNeed = 24 * 1024;
// What this thread uses besides the calls: glibc's thread descriptor and
// static TLS at the top of the stack, the thread's start, and this test's
// own frames down to each call (some 5 KiB, measured below).
constexpr size_t kThreadMargin = 8 * 1024;

// A 1 MiB payload, for calls whose stack must not grow with the data.
const std::string kLarge(1 << 20, '\x5a');

const std::string kRequest =
    R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"},"labels":["pii"],"attributes":{"k":"v"}})";
const std::string kRefusedRequest = R"({"workload":{"application":"billing"},"resource":{"kind":"refused"}})";
const std::string kWorkload = R"("workload":{"application":"billing"},"resource":{"kind":"invoice"})";

// Key members: an inline key, the in-memory provider's k-1 and k-2, and the
// command provider's key.
const std::string kInlineKey = R"("key_b64":")" + key_text(0) + R"(",)";
const std::string kNewInlineKey = R"("new_key_b64":")" + key_text(50) + R"(",)";  // a rewrap's
const std::string kVaultKey = R"("key_source":["managed_reference","k-1","vault"],)";
const std::string kCommandKey = R"("key_source":["managed_reference","k-9","cmd"],)";

// RFC 8032 section 7.1, TEST 1: the seed and its public key.
const std::string kSeed = krovel::base64::encode(std::string(
    "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03"
    "\x1c\xae\x7f\x60",
    32));
const std::string kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// What the calls of one child share: the handle, and each call's returned
// text under the call's name.
struct Session {
    std::string options;
    krovel_sdk_client* handle = nullptr;
    std::map<std::string, std::string> texts;

    // The artifact bytes (base64) in the text `call` returned; "" when it
    // returned none.
    std::string artifact_of(const std::string& call) const {
        const auto returned = texts.find(call);
        return returned == texts.end() ? "" : krovel::testing::artifact_bytes_in(returned->second);
    }
};

using Export = char* (*)(const krovel_sdk_client*, const char*);

struct Call {
    std::string name;
    // The argument, built before the call is measured.
    std::function<std::string(const Session&)> argument;
    // The measured part: one export (two for the calls a host cannot make
    // alone, such as freeing a text).
    std::function<char*(Session&, const char*)> run;
    std::string failure;  // the last error's beginning; empty: the call succeeds
    // Whether the call gets a new handle first, so that it opens its own
    // connection (a TLS handshake for HTTPS) and resolves the host name.
    bool new_handle = false;
};

Call with(std::string name, Export call, std::function<std::string(const Session&)> argument,
          std::string failure = "") {
    return Call{std::move(name), std::move(argument),
                [call](Session& s, const char* argument) { return call(s.handle, argument); }, std::move(failure),
                true};
}

std::string protect_argument(const std::string& key, const std::string& plaintext,
                             const std::string& request = kRequest) {
    return "{" + key + R"("plaintext_b64":")" + krovel::base64::encode(plaintext) + R"(","request":)" + request + "}";
}
std::string artifact_argument(const std::string& members, const std::string& artifact_b64) {
    return "{" + members + R"("artifact_bytes_b64":")" + artifact_b64 + R"("})";
}
std::string sign_argument(const std::string& content, const std::string& request = kRequest) {
    return R"({"signing_key_b64":")" + kSeed + R"(","content_b64":")" + krovel::base64::encode(content) +
           R"(","request":)" + request + "}";
}
std::string verify_argument(const std::string& content, const std::string& artifact_b64) {
    return R"({"verifying_key_b64":")" + kPublicKey + R"(","content_b64":")" + krovel::base64::encode(content) +
           R"(","artifact_bytes_b64":")" + artifact_b64 + R"("})";
}
// Key members under another name: "current_key..." or "new_key...".
std::string renamed(const std::string& key, const char* name) {
    std::string out = key;
    out.replace(1, 3, name);
    return out;
}
std::string current_and_new(const std::string& key) { return renamed(key, "current_key") + renamed(key, "new_key"); }

// Every export, in an order where each call finds what it needs.
std::vector<Call> the_calls() {
    using S = const Session&;
    const auto none = [](S) { return std::string(); };
    std::vector<Call> calls = {
        {"krovel_sdk_version", none, [](Session&, const char*) { return krovel_sdk_version(); }, ""},
        {"krovel_sdk_client_new", [](S s) { return s.options; },
         [](Session& s, const char* options) {
             s.handle = krovel_sdk_client_new(options);
             return s.handle != nullptr ? krovel_sdk_version() : nullptr;
         },
         ""},
        with("krovel_sdk_capabilities",
             [](const krovel_sdk_client* h, const char*) { return krovel_sdk_capabilities(h); }, none),
        with("krovel_sdk_whoami", [](const krovel_sdk_client* h, const char*) { return krovel_sdk_whoami(h); }, none),
        with("krovel_sdk_bootstrap", [](const krovel_sdk_client* h, const char*) { return krovel_sdk_bootstrap(h); },
             none),
        with("krovel_sdk_policy_resolve", krovel_sdk_policy_resolve,
             [](S) { return R"({"operation":"protect",)" + kWorkload + "}"; }),
        with("krovel_sdk_key_access_plan", krovel_sdk_key_access_plan,
             [](S) { return R"({"operation":"wrap","artifact_profile":"tdf",)" + kWorkload + "}"; }),
        with("krovel_sdk_protection_plan", krovel_sdk_protection_plan,
             [](S) { return R"({"operation":"protect",)" + kWorkload + "}"; }),
        with("krovel_sdk_artifact_register", krovel_sdk_artifact_register,
             [](S) {
                 return R"({"operation":"protect","artifact_profile":"tdf","artifact_digest":"sha256:00",)" +
                        kWorkload + "}";
             }),
        with("krovel_sdk_evidence", krovel_sdk_evidence,
             [](S) { return R"({"event_type":"protect","outcome":"success",)" + kWorkload + "}"; }),
        with("krovel_sdk_prepare_local_protection", krovel_sdk_prepare_local_protection,
             [](S) { return R"({"content_b64":"aGVsbG8=","request":)" + kRequest + "}"; }),
        with("krovel_sdk_generate_cid_binding", krovel_sdk_generate_cid_binding,
             [](S) { return R"({"content_b64":"aGVsbG8=","request":)" + kRequest + "}"; }),
    };
    const struct {
        const char* name;
        Export protect;
        Export access;
    } profiles[] = {
        {"tdf", krovel_sdk_protect_bytes_with_tdf, krovel_sdk_access_bytes_with_tdf},
        {"envelope", krovel_sdk_protect_bytes_with_envelope, krovel_sdk_access_bytes_with_envelope},
    };
    const struct {
        const char* name;
        std::string members;
    } keys[] = {{"inline key", kInlineKey}, {"in-memory provider", kVaultKey}, {"command provider", kCommandKey}};
    for (const auto& p : profiles) {
        for (const auto& k : keys) {
            const std::string protect = std::string("protect ") + p.name + ", " + k.name;
            calls.push_back(with(protect, p.protect, [m = k.members](S) { return protect_argument(m, "hello"); }));
            calls.push_back(with(std::string("access ") + p.name + ", " + k.name, p.access,
                                 [m = k.members, protect](S s) {
                                     return artifact_argument(m, s.artifact_of(protect));
                                 }));
        }
    }
    const std::vector<Call> operations = {
        with("rewrap tdf, inline keys", krovel_sdk_rewrap_bytes_with_tdf,
             [](S s) {
                 return artifact_argument(renamed(kInlineKey, "current_key") + kNewInlineKey,
                                          s.artifact_of("protect tdf, inline key"));
             }),
        with("rewrap tdf, in-memory provider", krovel_sdk_rewrap_bytes_with_tdf,
             [](S s) {
                 return artifact_argument(R"("current_key_source":["managed_reference","k-1","vault"],)"
                                          R"("new_key_source":["managed_reference","k-2","vault"],)",
                                          s.artifact_of("protect tdf, in-memory provider"));
             }),
        with("rewrap envelope, command provider", krovel_sdk_rewrap_bytes_with_envelope,
             [](S s) {
                 return artifact_argument(current_and_new(kCommandKey),
                                          s.artifact_of("protect envelope, command provider"));
             }),
        with("rewrap envelope, inline keys", krovel_sdk_rewrap_bytes_with_envelope,
             [](S s) {
                 return artifact_argument(renamed(kInlineKey, "current_key") + kNewInlineKey,
                                          s.artifact_of("protect envelope, inline key"));
             }),
        with("rewrap envelope, in-memory provider", krovel_sdk_rewrap_bytes_with_envelope,
             [](S s) {
                 return artifact_argument(current_and_new(kVaultKey),
                                          s.artifact_of("protect envelope, in-memory provider"));
             }),
        with("set tdf attributes, inline key", krovel_sdk_set_tdf_attributes,
             [](S s) {
                 return artifact_argument(kInlineKey + R"("attributes":{"tier":"gold"},)",
                                          s.artifact_of("protect tdf, inline key"));
             }),
        with("edit tdf attributes, command provider", krovel_sdk_edit_tdf_attributes,
             [](S s) {
                 return artifact_argument(kCommandKey + R"("edit":{"remove":["k"],"set":{"tier":"gold"}},)",
                                          s.artifact_of("protect tdf, command provider"));
             }),
        with("sign", krovel_sdk_sign_bytes_with_detached_signature, [](S) { return sign_argument("hello"); }),
        with("verify", krovel_sdk_verify_bytes_with_detached_signature,
             [](S s) { return verify_argument("hello", s.artifact_of("sign")); }),

        // The stack does not grow with the data.
        with("protect tdf, 1 MiB", krovel_sdk_protect_bytes_with_tdf,
             [](S) { return protect_argument(kInlineKey, kLarge); }),
        with("access tdf, 1 MiB", krovel_sdk_access_bytes_with_tdf,
             [](S s) { return artifact_argument(kInlineKey, s.artifact_of("protect tdf, 1 MiB")); }),
        with("protect envelope, 1 MiB", krovel_sdk_protect_bytes_with_envelope,
             [](S) { return protect_argument(kInlineKey, kLarge); }),
        with("access envelope, 1 MiB", krovel_sdk_access_bytes_with_envelope,
             [](S s) { return artifact_argument(kInlineKey, s.artifact_of("protect envelope, 1 MiB")); }),
        with("sign, 1 MiB", krovel_sdk_sign_bytes_with_detached_signature, [](S) { return sign_argument(kLarge); }),
        with("verify, 1 MiB", krovel_sdk_verify_bytes_with_detached_signature,
             [](S s) { return verify_argument(kLarge, s.artifact_of("sign, 1 MiB")); }),
        // A member the record does not declare is skipped without recursion,
        // however deep; the declared records nest only a few levels.
        with("protect tdf, a member nested a million levels deep", krovel_sdk_protect_bytes_with_tdf,
             [](S) {
                 const size_t depth = 1000000;
                 return R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "," +
                        protect_argument(kInlineKey, "hello").substr(1);
             }),

        // Failures: the error text is built on the same stack.
        with("protect tdf, evidence refused", krovel_sdk_protect_bytes_with_tdf,
             [](S) { return protect_argument(kInlineKey, "hello", kRefusedRequest); }, "Server error: HTTP 503: "),
        with("sign, evidence refused", krovel_sdk_sign_bytes_with_detached_signature,
             [](S) { return sign_argument("hello", kRefusedRequest); }, "Server error: HTTP 503: "),
        with("access tdf, wrong key", krovel_sdk_access_bytes_with_tdf,
             [](S s) {
                 return artifact_argument(R"("key_b64":")" + key_text(7) + R"(",)",
                                          s.artifact_of("protect tdf, in-memory provider"));
             },
             "Server error: local TDF manifest decryption failed"),
        with("protect tdf, argument nested 127 levels deep", krovel_sdk_protect_bytes_with_tdf,
             [](S) { return std::string(127, '[') + std::string(127, ']'); },
             "Serialization error: invalid JSON argument: "),
        with("protect tdf, argument not UTF-8", krovel_sdk_protect_bytes_with_tdf,
             [](S) { return std::string("{\"\xff\":1}"); }, "Invalid input: invalid UTF-8 argument: "),
        {"krovel_sdk_last_error_message", none, [](Session&, const char*) { return krovel_sdk_last_error_message(); },
         ""},
        {"krovel_sdk_string_free", none,
         [](Session& s, const char*) {
             // Frees a text as large as the largest above, then says it is done.
             krovel_sdk_string_free(krovel_sdk_access_bytes_with_tdf(
                 s.handle, artifact_argument(kInlineKey, s.artifact_of("protect tdf, 1 MiB")).c_str()));
             return krovel_sdk_version();
         },
         "", true},
        {"krovel_sdk_client_free", none,
         [](Session& s, const char*) {
             krovel_sdk_client_free(s.handle);
             s.handle = nullptr;
             return krovel_sdk_version();
         },
         ""},
    };
    calls.insert(calls.end(), operations.begin(), operations.end());
    return calls;
}

// One call's outcome, written by the child into memory the parent shares.
struct Outcome {
    int state;  // 0: not reached; 1: running; 2: done
    int returned_text;
    size_t used;
    char message[160];
};

constexpr size_t kMaxCalls = 64;

struct Shared {
    size_t above;  // the most the thread used above a call: set-up and the test's frames
    Outcome outcomes[kMaxCalls];
};

// Runs the calls in order on `meter`'s thread, each argument built first.
void run_calls(PaintedStack::Meter& meter, const std::vector<Call>& calls, Session& session, Shared& shared) {
    for (size_t i = 0; i < calls.size(); ++i) {
        Outcome& o = shared.outcomes[i];
        const std::string argument = calls[i].argument(session);
        if (calls[i].new_handle) {
            krovel_sdk_client_free(session.handle);
            session.handle = krovel_sdk_client_new(session.options.c_str());
        }
        o.state = 1;
        char* text = nullptr;
        o.used = meter.measure([&] { text = calls[i].run(session, argument.c_str()); });
        shared.above = std::max(shared.above, meter.above());
        o.returned_text = text != nullptr;
        if (text != nullptr) {
            session.texts[calls[i].name] = text;
            krovel_sdk_string_free(text);
        } else {
            char* message = krovel_sdk_last_error_message();
            std::snprintf(o.message, sizeof o.message, "%s", message);
            krovel_sdk_string_free(message);
        }
        o.state = 2;
    }
}

struct ServiceSetup {
    const char* name;
    HttpFixture::Tls tls;
    bool host_name;  // "localhost" rather than 127.0.0.1
};

// Why the stack cannot be measured in this build, or null.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kNotMeasurable = "the sanitizers' instrumentation changes how much stack a call uses";
#elif !defined(__OPTIMIZE__)
constexpr const char* kNotMeasurable = "the stated need is that of an optimised build";
#else
constexpr const char* kNotMeasurable = nullptr;
#endif

TEST(CallStack, EveryExportFitsTheStatedNeed) {
    if (kNotMeasurable != nullptr) GTEST_SKIP() << kNotMeasurable;
    const std::vector<Call> calls = the_calls();
    ASSERT_LE(calls.size(), kMaxCalls);
    const ServiceSetup setups[] = {
        {"HTTP, IP address", HttpFixture::Tls::Off, false},
        {"HTTP, host name", HttpFixture::Tls::Off, true},
        {"HTTPS, IP address", HttpFixture::Tls::On, false},
        {"HTTPS, host name", HttpFixture::Tls::On, true},
    };
    for (const ServiceSetup& setup : setups) {
        SCOPED_TRACE(setup.name);
        HttpFixture server(setup.tls);
        server.set_handler([](const krovel::testing::RecordedRequest& request) {
            auto response = krovel::standin::answer_request(krovel::testing::standin_default_answers(), request);
            if (request.target == "/v1/sdk/evidence" && request.body.find(R"("kind":"refused")") != std::string::npos)
                response.status = 503;
            return response;
        });
        const std::string base_url = setup.host_name ? server.url_with_host("localhost") : server.base_url();
        Session session;
        session.options = R"({"base_url":")" + base_url +
                          R"(","managed_symmetric_key_providers":[)"
                          R"({"kind":"in_memory","name":"vault","keys":{"k-1":")" + key_text(100) + R"(","k-2":")" +
                          key_text(150) + R"("}},)"
                          R"({"kind":"command","name":"cmd","command":")" KROVEL_KEY_COMMAND_HELPER
                          R"(","args":["key",")" + key_text(200) + R"("]}]})";

        void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        auto& shared = *new (memory) Shared{};
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (setup.tls == HttpFixture::Tls::On) {
                krovel::client::testing::set_root_certificates_file(server.certificate_file());
            }
            PaintedStack stack(kStatedNeed + kThreadMargin);
            stack.run([&](PaintedStack::Meter& meter) { run_calls(meter, calls, session, shared); });
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const auto running = std::find_if(std::begin(shared.outcomes), std::end(shared.outcomes),
                                          [](const Outcome& o) { return o.state == 1; });
        const std::string during =
            running == std::end(shared.outcomes) ? "" : " during " + calls[running - shared.outcomes].name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << during;

        size_t deepest = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            const Outcome& o = shared.outcomes[i];
            if (o.state != 2) {
                ADD_FAILURE() << call.name << " did not complete";
                break;
            }
            if (call.failure.empty()) {
                EXPECT_TRUE(o.returned_text) << call.name << ": " << o.message;
            } else {
                EXPECT_FALSE(o.returned_text) << call.name;
                EXPECT_EQ(std::string(o.message).rfind(call.failure, 0), 0u) << call.name << ": " << o.message;
            }
            EXPECT_LE(o.used, kStatedNeed) << call.name;
            if (o.used > shared.outcomes[deepest].used) deepest = i;
        }
        EXPECT_LE(shared.above, kThreadMargin);
        std::printf("[ %s ] deepest call: %s, %zu bytes below its caller (stated need %zu); the thread's own use "
                    "above the calls: %zu bytes (margin %zu)\n",
                    setup.name, calls[deepest].name.c_str(), shared.outcomes[deepest].used, kStatedNeed, shared.above,
                    kThreadMargin);
        munmap(memory, sizeof(Shared));
    }
}

}  // namespace
