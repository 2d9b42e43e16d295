// A host may fork at any moment, on any thread: while another thread makes
// the process's very first calls, or while threads that call the library
// start, run and end. A child forked so must finish its calls and its exit;
// one still running 10 seconds after its fork hangs on a lock that a thread
// of the parent held at the fork, and fails its row.
//
// Each row runs in a test process of its own (ctest runs every test of this
// program alone), so that the first-calls rows really meet the library's
// first calls: its one-time set-up, libcurl's and OpenSSL's. The service
// runs in a process of its own too, forked before this one has a thread, so
// that its threads (and, over HTTPS, its own use of OpenSSL) are not in the
// processes under test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/http_agent.hpp"
#include "krovel_sdk.h"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using krovel::testing::HttpFixture;
using krovel::testing::ServiceFixture;

// Set in every forked child; LeakSanitizer's check at exit() would find
// there the memory of the parent's threads, which the child does not have.
bool in_forked_child = false;

}  // namespace

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return in_forked_child ? 1 : 0; }

namespace {

// What the threads of one row load the library with while the forks land.
enum class Load {
    FirstCalls,         // one thread makes the process's first calls
    LongLivedThreads,   // eight threads loop over protections
    ShortLivedThreads,  // eight lanes of threads that each make one call and end
};

struct Row {
    const char* name;
    Load load;
    bool forker_called;  // the forking thread made a call of its own first
    bool https;
    bool child_exits;  // the child ends with exit() (its exit handlers run), not _exit()
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Forks during the first calls, one every 300 microseconds for as long as
// they last; forks while threads call, one every 2 milliseconds. A lock
// another thread holds for a moment at its start or end is held at about
// one fork in fifty of the second kind.
constexpr int kForksDuringFirstCalls = 40;
constexpr int kForksWhileThreadsCall = 100;
constexpr int kCallingThreads = 8;
constexpr auto kHangLimit = std::chrono::seconds(10);

// RFC 8032 section 7.1, TEST 1: the seed.
constexpr const char* kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kRequest = R"("request":{"workload":{"application":"billing"},"resource":{"kind":"invoice"}})";
constexpr const char* kInlineKey = R"("key_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)";
constexpr const char* kCommandKey = R"("key_source":["managed_reference","k-9","cmd"],)";

// The service, in a process of its own, serving until this process closes
// its end of the pipe the service waits on.
class ServiceProcess {
public:
    explicit ServiceProcess(bool https) {
        int up[2];
        int hold[2];
        if (::pipe(up) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(hold[1]);
            {
                ServiceFixture service(https ? HttpFixture::Tls::On : HttpFixture::Tls::Off);
                const std::string said = service.base_url() + "\n" + service.http().certificate_file() + "\n";
                const bool sent = ::write(up[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
                ::close(up[1]);
                char c;
                while (sent && ::read(hold[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(up[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
        ::close(up[0]);
        const size_t line = said.find('\n');
        if (line == std::string::npos) return;
        base_url_ = said.substr(0, line);
        certificate_file_ = said.substr(line + 1, said.find('\n', line + 1) - line - 1);
    }
    ~ServiceProcess() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& base_url() const { return base_url_; }
    const std::string& certificate_file() const { return certificate_file_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    std::string base_url_;
    std::string certificate_file_;
};

// The calls. Each returns whether the export gave a text back; nothing here
// may use the test framework, since the forked children run it too.
bool returned(char* text) {
    if (text == nullptr) return false;
    krovel_sdk_string_free(text);
    return true;
}

bool protect_inline(const krovel_sdk_client* client) {
    const std::string argument = std::string("{") + kInlineKey + R"("plaintext_b64":"aGVsbG8=",)" + kRequest + "}";
    return returned(krovel_sdk_protect_bytes_with_tdf(client, argument.c_str()));
}

// The calls of the process's first moments: a policy resolution, a TDF
// protection and access with a key the key command gives, and a signature.
bool first_calls(const krovel_sdk_client* client) {
    bool ok = returned(krovel_sdk_policy_resolve(
        client, R"({"operation":"protect","workload":{"application":"billing"},"resource":{"kind":"invoice"}})"));
    const std::string protect = std::string("{") + kCommandKey + R"("plaintext_b64":"aGVsbG8=",)" + kRequest + "}";
    char* sealed = krovel_sdk_protect_bytes_with_tdf(client, protect.c_str());
    ok = ok && sealed != nullptr;
    if (sealed != nullptr) {
        const std::string access = std::string("{") + kCommandKey + R"("artifact_bytes_b64":")" +
                                   krovel::testing::artifact_bytes_in(sealed) + R"("})";
        krovel_sdk_string_free(sealed);
        ok = returned(krovel_sdk_access_bytes_with_tdf(client, access.c_str())) && ok;
    }
    const std::string sign =
        std::string(R"({"signing_key_b64":")") + kSeed + R"(","content_b64":"aGVsbG8=",)" + kRequest + "}";
    return returned(krovel_sdk_sign_bytes_with_detached_signature(client, sign.c_str())) && ok;
}

class ForkAtAnyMoment : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' allocators (GCC 12's runtimes) take locks of their
        // own that they do not hold across fork(): a child forked while
        // another thread allocates waits for good at its first allocation,
        // whatever the library does, and that is what these rows would
        // measure there.
        GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
#endif
        service_ = std::make_unique<ServiceProcess>(GetParam().https);
        ASSERT_FALSE(service_->base_url().empty()) << "the service did not start";
        if (GetParam().https) krovel::client::testing::set_root_certificates_file(service_->certificate_file());
        options_ = R"({"base_url":")" + service_->base_url() +
                   R"(","timeout_secs":5,"managed_symmetric_key_providers":[{"kind":"command","name":"cmd",)"
                   R"("command":")" KROVEL_KEY_COMMAND_HELPER R"(","args":["key"]}]})";
    }

    // The work of one forked child: the row's calls on a client of its own,
    // then on the client it shares with the parent (when the parent had
    // made it by the fork).
    bool child_calls(const krovel_sdk_client* shared) const {
        const auto calls = [&](const krovel_sdk_client* client) {
            return GetParam().load == Load::FirstCalls ? first_calls(client) : protect_inline(client);
        };
        krovel_sdk_client* own = krovel_sdk_client_new(options_.c_str());
        bool ok = own != nullptr && calls(own);
        krovel_sdk_client_free(own);
        if (shared != nullptr) ok = calls(shared) && ok;
        return ok;
    }

    // Forks a child that makes its calls and ends as the row says.
    void fork_child() {
        const krovel_sdk_client* shared = shared_.load(std::memory_order_acquire);
        const pid_t pid = ::fork();
        if (pid == 0) {
            in_forked_child = true;
            ::alarm(60);  // never outlives the test for long, whatever happens
            const int status = child_calls(shared) ? 0 : 1;
            if (GetParam().child_exits) std::exit(status);
            ::_exit(status);
        }
        if (pid > 0) children_.push_back({pid, Clock::now()});
    }

    // Waits for every child: each must have ended, having made its calls,
    // within the limit after its fork; one still running then is killed.
    void reap_children() {
        std::vector<bool> done(children_.size(), false);
        for (size_t left = children_.size(); left > 0;) {
            for (size_t i = 0; i < children_.size(); ++i) {
                if (done[i]) continue;
                int status = 0;
                pid_t got = ::waitpid(children_[i].pid, &status, WNOHANG);
                if (got == 0 && Clock::now() - children_[i].forked > kHangLimit) {
                    ::kill(children_[i].pid, SIGKILL);
                    got = ::waitpid(children_[i].pid, &status, 0);
                    ++hung_;
                } else if (got == children_[i].pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    ++failed_;
                }
                if (got != 0) {
                    done[i] = true;
                    --left;
                }
            }
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::unique_ptr<ServiceProcess> service_;
    std::string options_;
    std::atomic<const krovel_sdk_client*> shared_{nullptr};
    struct Child {
        pid_t pid;
        Clock::time_point forked;
    };
    std::vector<Child> children_;
    int hung_ = 0;
    int failed_ = 0;
};

TEST_P(ForkAtAnyMoment, EveryChildFinishesItsCallsAndItsExit) {
    const Row& row = GetParam();
    children_.reserve(std::max(kForksDuringFirstCalls, kForksWhileThreadsCall));
    std::atomic<bool> stop{false};
    std::atomic<int> parent_failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    krovel_sdk_client* client = nullptr;

    if (row.load == Load::FirstCalls) {
        // One thread makes the process's first calls; the forking thread
        // starts forking at the same moment, every 300 microseconds.
        std::atomic<bool> go{false};
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            krovel_sdk_client* made = krovel_sdk_client_new(options_.c_str());
            shared_.store(made, std::memory_order_release);
            if (made == nullptr || !first_calls(made)) ++parent_failures;
            stop = true;
        });
        std::thread forker([&] {
            while (!go.load()) {
            }
            if (row.forker_called) {
                krovel_sdk_client* own = krovel_sdk_client_new(options_.c_str());
                if (own == nullptr || !protect_inline(own)) ++parent_failures;
                krovel_sdk_client_free(own);
            }
            // At least one fork, even when the first calls ended before the
            // forking thread's own call did.
            for (int i = 0; i < kForksDuringFirstCalls && (i == 0 || !stop.load()); ++i) {
                fork_child();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        go = true;
        forker.join();
        for (auto& t : threads) t.join();
        client = const_cast<krovel_sdk_client*>(shared_.load());
    } else {
        // Eight threads (or eight lanes of threads that each make one call
        // and end) call a shared client after a first call each; this thread
        // forks every 2 milliseconds. The client is made on another thread,
        // so that this one has called the library only when the row says.
        std::thread([&] { client = krovel_sdk_client_new(options_.c_str()); }).join();
        ASSERT_NE(client, nullptr);
        shared_.store(client);
        for (int t = 0; t < kCallingThreads; ++t) {
            threads.emplace_back([&] {
                bool first = true;
                while (first || !stop.load()) {
                    const auto call = [&] {
                        if (!protect_inline(client)) ++parent_failures;
                    };
                    if (row.load == Load::LongLivedThreads) {
                        call();
                    } else {
                        std::thread(call).join();
                    }
                    if (first) ++ready;
                    first = false;
                }
            });
        }
        while (ready.load() < kCallingThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (row.forker_called && !protect_inline(client)) ++parent_failures;
        for (int i = 0; i < kForksWhileThreadsCall; ++i) {
            fork_child();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = true;
        for (auto& t : threads) t.join();
    }
    reap_children();
    krovel_sdk_client_free(client);

    EXPECT_GT(children_.size(), 0u);
    EXPECT_EQ(hung_, 0) << "of " << children_.size() << " children";
    EXPECT_EQ(failed_, 0) << "of " << children_.size() << " children";
    EXPECT_EQ(parent_failures.load(), 0);
}

// Every combination of load, whether the forking thread called first, and
// transport; and the child that ends with exit(), whose exit handlers (among
// them OpenSSL's clean-up) run in the child.
std::vector<Row> rows() {
    std::vector<Row> out;
    const struct {
        const char* name;
        Load load;
    } loads[] = {{"FirstCalls", Load::FirstCalls},
                 {"LongLivedThreads", Load::LongLivedThreads},
                 {"ShortLivedThreads", Load::ShortLivedThreads}};
    for (const auto& load : loads) {
        for (const bool called : {false, true}) {
            for (const bool https : {false, true}) {
                out.push_back({load.name, load.load, called, https, false});
            }
        }
    }
    out.push_back({"ShortLivedThreadsChildExits", Load::ShortLivedThreads, false, true, true});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkAtAnyMoment, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             const Row& r = info.param;
                             if (r.child_exits) return std::string(r.name) + "_Https";
                             return std::string(r.name) + (r.forker_called ? "_ForkerCalled" : "_ForkerFresh") +
                                    (r.https ? "_Https" : "_Http");
                         });

}  // namespace
