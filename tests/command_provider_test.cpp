#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "providers/command_provider.hpp"
#include "text/quote.hpp"

namespace {

using krovel::SdkError;
using krovel::providers::CommandManagedSymmetricKeyProvider;
using krovel::providers::ManagedSymmetricKeyReference;

const std::string kHelper = KROVEL_KEY_COMMAND_HELPER;
const std::string kQuotedHelper = krovel::quote_text(KROVEL_KEY_COMMAND_HELPER);
// Base64 of the bytes 0, 1, ..., 31: the helper's default key.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

CommandManagedSymmetricKeyProvider helper(std::vector<std::string> args) {
    return CommandManagedSymmetricKeyProvider("p", kHelper).with_args(std::move(args));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string temp_path(const char* tag) {
    return ::testing::TempDir() + "krovel_cmd_" + tag + "_" + std::to_string(::getpid());
}

size_t open_descriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// No child of this process is left behind, running or as a zombie, whatever
// signal it reports its exit with (__WALL: a child whose exit signal is not
// SIGCHLD is invisible to a plain waitpid).
void expect_no_children() {
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG | __WALL), -1);
    EXPECT_EQ(errno, ECHILD);
}

void expect_default_key(const krovel::Result<krovel::crypto::LocalSymmetricKey>& key) {
    ASSERT_TRUE(key.ok()) << key.error().fmt();
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(key->data()[i], i);
}

TEST(CommandProvider, ResolvesKeyFromOutputWithTrailingLineFeed) {
    expect_default_key(helper({"key"}).resolve_key({"k", std::nullopt}));
    expect_no_children();
}

TEST(CommandProvider, RequestIsCompactJsonFollowedByEndOfInput) {
    const std::string file = temp_path("request");
    auto key = helper({"record", file, "two words", "", "$HOME", "a\"b"}).resolve_key({"k", std::nullopt});
    expect_default_key(key);
    const std::string request = read_file(file);
    EXPECT_EQ(request, R"({"provider_name":"p","key_reference":"k","requested_provider_name":null})");
    EXPECT_EQ(request.size(), 72u);
    // Arguments arrive one by one, unsplit and unexpanded.
    EXPECT_EQ(read_file(file + ".args"), "two words\n\n$HOME\na\"b\n");

    ASSERT_TRUE(helper({"record", file}).resolve_key({"k\n\"", std::string("p")}).ok());
    EXPECT_EQ(read_file(file), R"({"provider_name":"p","key_reference":"k\n\"","requested_provider_name":"p"})");
    std::remove(file.c_str());
    std::remove((file + ".args").c_str());
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    SdkError::Kind kind;
    std::string text;
};

TEST(CommandProvider, FailuresCarryTheirStepText) {
    const std::string failed = "managed symmetric key provider command " + kQuotedHelper + " failed";
    const std::string decode = "failed to decode managed symmetric key provider command output: ";
    const std::string base64 = "managed symmetric key provider command returned invalid base64 key material: ";
    const std::string waiting = "failed waiting for managed symmetric key provider command " + kQuotedHelper + ": ";
    const FailureCase cases[] = {
        {"exit 2 with diagnostic", {"fail", "  \n boom: no key\t\n", "2"}, SdkError::Kind::Connection,
         failed + ": boom: no key"},
        {"exit 2 with blank stderr", {"fail", " \n\t ", "2"}, SdkError::Kind::Connection, failed},
        {"exit 1 with no stderr", {"fail", "", "1"}, SdkError::Kind::Connection, failed},
        {"invalid UTF-8 on stderr", {"bad-stderr"}, SdkError::Kind::Connection,
         failed + ": bad \xef\xbf\xbd\xef\xbf\xbd end\xef\xbf\xbd"},
        {"killed by a signal", {"signal"}, SdkError::Kind::Connection, failed},
        {"text before the object", {"print", "here is your key\n{\"key_b64\":\"" + kKey + "\"}"},
         SdkError::Kind::Serialization, decode + "expected value at line 1 column 1"},
        {"garbage after the object", {"print", "{\"key_b64\":\"" + kKey + "\"} ok"}, SdkError::Kind::Serialization,
         decode + "trailing characters at line 1 column 60"},
        {"nothing printed", {"print", ""}, SdkError::Kind::Serialization,
         decode + "EOF while parsing a value at line 1 column 0"},
        {"object without key_b64", {"print", "{\"key\":1}"}, SdkError::Kind::Serialization,
         decode + "missing field `key_b64` at line 1 column 9"},
        {"key_b64 twice", {"print", "{\"key_b64\":\"" + kKey + "\",\"key_b64\":\"" + kKey + "\"}"},
         SdkError::Kind::Serialization, decode + "duplicate field `key_b64` at line 1 column 67"},
        {"key_b64 not a string", {"print", "{\"key_b64\":5}"}, SdkError::Kind::Serialization,
         decode + "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"empty array form", {"print", "[]"}, SdkError::Kind::Serialization,
         decode + "invalid length 0, expected struct CommandManagedSymmetricKeyProviderResponse with 1 element "
                  "at line 1 column 2"},
        {"line feed inside the key string", {"key", kKey + "\\n"}, SdkError::Kind::InvalidInput,
         base64 + "Invalid symbol 61, offset 43."},
        {"key without padding", {"key", kKey.substr(0, 43)}, SdkError::Kind::InvalidInput, base64 + "Invalid padding"},
        {"key of 31 bytes", {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}, SdkError::Kind::InvalidInput,
         "managed symmetric key provider command must return exactly 32 bytes of key material"},
        {"empty key", {"key", ""}, SdkError::Kind::InvalidInput,
         "managed symmetric key provider command must return exactly 32 bytes of key material"},
        {"stdout over the cap", {"flood", "out"}, SdkError::Kind::Connection,
         waiting + "standard output exceeded the limit of 1048576 bytes"},
        {"stderr over the cap", {"flood", "err"}, SdkError::Kind::Connection,
         waiting + "standard error exceeded the limit of 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto key = helper(c.args).resolve_key({"k", std::nullopt});
        ASSERT_FALSE(key.ok()) << c.name;
        EXPECT_EQ(key.error().kind(), c.kind) << c.name;
        EXPECT_EQ(key.error().text(), c.text) << c.name;
        expect_no_children();
    }
}

TEST(CommandProvider, ArrayFormResponseAccepted) {
    expect_default_key(helper({"print", "[\"" + kKey + "\"]"}).resolve_key({"k", std::nullopt}));
}

TEST(CommandProvider, UnknownKeysAndSurroundingWhiteSpaceAccepted) {
    expect_default_key(helper({"print", " \n{\"note\":[1,{\"a\":null}],\"key_b64\":\"" + kKey + "\",\"x\":\"y\"}\r\n"})
                           .resolve_key({"k", std::nullopt}));
}

TEST(CommandProvider, BuildersReplaceTheirWholeSetting) {
    using M = krovel::KeyTransportMode;
    CommandManagedSymmetricKeyProvider p("p", "cmd");
    EXPECT_EQ(p.capabilities(), (std::vector<M>{M::WrappedKeyReference, M::AuthorizedKeyRelease}));
    EXPECT_TRUE(p.args().empty());
    EXPECT_TRUE(p.env().empty());

    // Adjacent duplicates go, a later equal entry that is not adjacent stays, nothing is sorted.
    p.with_supported_transport_modes(
        {M::AuthorizedKeyRelease, M::AuthorizedKeyRelease, M::WrappedKeyReference, M::AuthorizedKeyRelease});
    EXPECT_EQ(p.capabilities(),
              (std::vector<M>{M::AuthorizedKeyRelease, M::WrappedKeyReference, M::AuthorizedKeyRelease}));
    p.with_supported_transport_modes({M::LocalProvided});
    EXPECT_EQ(p.capabilities(), (std::vector<M>{M::LocalProvided}));

    p.with_args({"a"}).with_args({"b", "c"});
    EXPECT_EQ(p.args(), (std::vector<std::string>{"b", "c"}));
    p.with_env({{"B", "1"}, {"A", "2"}, {"B", "3"}});
    EXPECT_EQ(p.env(), (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
    p.with_env({{"C", "4"}});
    EXPECT_EQ(p.env(), (std::map<std::string, std::string>{{"C", "4"}}));
}

TEST(CommandProvider, LaunchFailures) {
    const std::string prefix = "Connection error: failed to launch managed symmetric key provider command ";
    const std::string nul = "a program name, argument or environment entry contains a NUL character";
    struct Case {
        const char* name;
        CommandManagedSymmetricKeyProvider provider;
        std::string text;
    } cases[] = {
        {"missing program", CommandManagedSymmetricKeyProvider("p", "/nonexistent/key-cmd"),
         prefix + "\"/nonexistent/key-cmd\": No such file or directory (os error 2)"},
        {"a path that execve refuses", CommandManagedSymmetricKeyProvider("p", "/dev/null"),
         prefix + "\"/dev/null\": Permission denied (os error 13)"},
        {"name not on PATH",
         CommandManagedSymmetricKeyProvider("p", "krovel-no-such-command").with_env({{"PATH", "/nonexistent"}}),
         prefix + "\"krovel-no-such-command\": No such file or directory (os error 2)"},
        {"NUL in program", CommandManagedSymmetricKeyProvider("p", kHelper + std::string("\0x", 2)),
         prefix + krovel::quote_text(kHelper + std::string("\0x", 2)) + ": " + nul},
        {"NUL in argument", helper({"key", std::string("a\0b", 3)}), prefix + kQuotedHelper + ": " + nul},
        {"NUL in environment value",
         helper({"key"}).with_env({{"X", std::string("a\0b", 3)}}), prefix + kQuotedHelper + ": " + nul},
        {"NUL in environment name",
         helper({"key"}).with_env({{std::string("X\0Y", 3), "v"}}), prefix + kQuotedHelper + ": " + nul},
    };
    for (const auto& c : cases) {
        auto key = c.provider.resolve_key({"k", std::nullopt});
        ASSERT_FALSE(key.ok()) << c.name;
        EXPECT_EQ(key.error().fmt(), c.text) << c.name;
    }
    expect_no_children();
}

TEST(CommandProvider, EnvironmentOnTopAndPathLookupInChildPath) {
    const std::string other_key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32..63
    ::setenv("KROVEL_TEST_KEY", kKey.c_str(), 1);
    // Inherited when not configured; replaced when configured.
    expect_default_key(helper({"env", "KROVEL_TEST_KEY"}).resolve_key({"k", std::nullopt}));
    auto replaced = helper({"env", "KROVEL_TEST_KEY"})
                        .with_env({{"KROVEL_TEST_KEY", "wrong"}, {"KROVEL_TEST_KEY", other_key}})
                        .resolve_key({"k", std::nullopt});
    ASSERT_TRUE(replaced.ok()) << replaced.error().fmt();
    EXPECT_EQ(replaced->data()[0], 32);
    ::unsetenv("KROVEL_TEST_KEY");

    // A bare name is found through the PATH the child gets, not the host's.
    const std::string dir = kHelper.substr(0, kHelper.rfind('/'));
    const std::string name = kHelper.substr(kHelper.rfind('/') + 1);
    auto found = CommandManagedSymmetricKeyProvider("p", name)
                     .with_args({"key"})
                     .with_env({{"PATH", "/nonexistent:" + dir}})
                     .resolve_key({"k", std::nullopt});
    expect_default_key(found);
}

// A scratch directory holding links to the helper, made the current
// directory for the guard's lifetime.
class HelperLinksAsCwd {
public:
    HelperLinksAsCwd(const std::string& dir, const std::vector<std::string>& links) : dir_(dir), links_(links) {
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/rel").c_str(), 0700);
        for (const auto& link : links_) ::symlink(kHelper.c_str(), (dir_ + "/" + link).c_str());
        if (::getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = '\0';
        ok_ = cwd_[0] != '\0' && ::chdir(dir_.c_str()) == 0;
    }
    ~HelperLinksAsCwd() {
        if (cwd_[0] != '\0') (void)::chdir(cwd_);
        for (const auto& link : links_) std::remove((dir_ + "/" + link).c_str());
        ::rmdir((dir_ + "/rel").c_str());
        ::rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    std::vector<std::string> links_;
    char cwd_[4096] = {};
    bool ok_ = false;
};

// The working directory is never searched for a bare command name: empty
// and relative PATH entries are skipped. A name with a slash is used as
// given, relative ones included.
TEST(CommandProvider, PathLookupSkipsEmptyAndRelativeEntries) {
    const std::string dir = temp_path("path");
    const std::string name = "krovel-key-helper";
    HelperLinksAsCwd scratch(dir, {name, "rel/" + name});
    ASSERT_TRUE(scratch.ok());

    const std::string not_found = "Connection error: failed to launch managed symmetric key provider command \"" +
                                  name + "\": No such file or directory (os error 2)";
    struct Case {
        const char* name;
        std::string command;
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {"empty PATH", name, "", false},
        {"only a colon", name, ":", false},
        {"empty entry between others", name, "/nonexistent::/nonexistent2", false},
        {"dot", name, ".", false},
        {"dot slash", name, "./", false},
        {"relative directory", name, "rel", false},
        {"relative entry before an absolute one holding no match", name, "rel:/nonexistent", false},
        {"absolute directory", name, dir, true},
        {"relative name with a slash is used as given", "./" + name, "/nonexistent", true},
        {"relative name with a slash into a directory", "rel/" + name, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = CommandManagedSymmetricKeyProvider("p", c.command)
                       .with_args({"key"})
                       .with_env({{"PATH", c.path}})
                       .resolve_key({"k", std::nullopt});
        EXPECT_EQ(key.ok() ? std::string("found") : key.error().fmt(), c.found ? "found" : not_found);
    }
    expect_no_children();
}

TEST(CommandProvider, ChildKeepsOnlyStandardStreams) {
    // A descriptor the host opened without close-on-exec still stays out.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    auto key = helper({"fds"}).resolve_key({"k", std::nullopt});
    ::close(leaky);
    expect_default_key(key);
}

TEST(CommandProvider, ClosedInputFailsTheWriteWithoutSigpipe) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);  // a SIGPIPE would end this process

    // A request larger than a pipe's buffer cannot be taken in before the
    // child has closed its input.
    const std::string reference(2u << 20, 'r');
    auto key = helper({"close-stdin"}).resolve_key({reference, std::nullopt});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().fmt(), "Connection error: failed to send key reference to managed symmetric key provider "
                                 "command " + kQuotedHelper + ": Broken pipe (os error 32)");

    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    expect_no_children();
}

TEST(CommandProvider, LargeInputAndOutputDoNotDeadlock) {
    // The child fills its output pipe before it reads a request larger than
    // the input pipe: only a loop that writes and drains at once gets through.
    const std::string reference(512u << 10, 'r');
    expect_default_key(helper({"spaces-then-key", std::to_string(900u << 10)}).resolve_key({reference, std::nullopt}));
}

TEST(CommandProvider, ConcurrentResolutionsLeakNothing) {
    const auto provider = std::make_shared<const CommandManagedSymmetricKeyProvider>(helper({"key"}));
    const auto failing = std::make_shared<const CommandManagedSymmetricKeyProvider>(helper({"fail", "no", "2"}));
    const size_t fds_before = open_descriptors();
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const auto& p = (t + i) % 4 == 0 ? failing : provider;
                std::string name = "k";  // (not "k" + ...: g++ 12 at -O3 warns falsely on that)
                name += std::to_string(i);
                auto key = p->resolve_key({std::move(name), std::nullopt});
                if (key.ok() && key->data()[31] == 31) ++good;
                if (!key.ok() && key.error().text().find("failed: no") != std::string::npos) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 96);
    EXPECT_EQ(bad.load(), 32);
    EXPECT_EQ(open_descriptors(), fds_before);
    expect_no_children();
}

// The wait for a command is bounded: past the limit the child is killed and
// reaped, and the call fails at the waiting step, whatever holds it up.
TEST(CommandProvider, WaitIsBounded) {
    using std::chrono::milliseconds;
    const std::string waiting = "failed waiting for managed symmetric key provider command " + kQuotedHelper + ": ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        milliseconds limit;
        std::string text;
    };
    const Case cases[] = {
        {"never exits", {"hang"}, milliseconds(200), waiting + "timed out after 200 milliseconds"},
        {"closes its outputs and never exits", {"close-outputs-then-hang"}, milliseconds(200),
         waiting + "timed out after 200 milliseconds"},
        {"a grandchild keeps the outputs open after the command exits", {"grandchild"},
         milliseconds(200), waiting + "timed out after 200 milliseconds"},
        {"a zero limit fails at once", {"key"}, milliseconds(0), waiting + "timed out after 0 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = helper(c.args).with_wait_limit(c.limit).resolve_key({"k", std::nullopt});
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().kind(), SdkError::Kind::Connection);
        EXPECT_EQ(key.error().text(), c.text);
        expect_no_children();
    }
}

// Whether `pid` has ended: gone, or a zombie waiting for whoever it was
// reparented to. Waits up to two seconds for that.
bool process_ended(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                             (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'))) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// At the limit the command's whole process group ends, not only the command:
// a process it started that holds its standard output would otherwise run
// on, reparented. The command runs /bin/sh, whose background `sleep` stays
// in the command's group and writes its pid to a file.
TEST(CommandProvider, LimitEndsTheCommandsWholeProcessGroup) {
    using std::chrono::milliseconds;
    const std::string pid_file = temp_path("group");
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"the command waits for its child", "sleep 30 & echo $! > '" + pid_file + "'; wait"},
        // The command reads a byte of its request before it exits: had it
        // exited first, the request's write would fail with a broken pipe.
        {"the command has exited, its child holds the output",
         "head -c 1 > /dev/null; sleep 30 & echo $! > '" + pid_file + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pid_file.c_str());
        const auto started = std::chrono::steady_clock::now();
        auto key = CommandManagedSymmetricKeyProvider("p", "/bin/sh")
                       .with_args({"-c", c.script})
                       .with_wait_limit(milliseconds(800))
                       .resolve_key({"k", std::nullopt});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().text(),
                  "failed waiting for managed symmetric key provider command \"/bin/sh\": timed out after 800 "
                  "milliseconds");
        EXPECT_LT(took, std::chrono::seconds(10));
        const pid_t grandchild = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(process_ended(grandchild)) << "the command's child " << grandchild << " still runs";
        expect_no_children();
    }
    std::remove(pid_file.c_str());
}

std::atomic<int> sigchld_calls{0};
void count_sigchld(int, siginfo_t*, void*) { sigchld_calls.fetch_add(1); }

// The command's exit status is the library's to collect: a host that ignores
// SIGCHLD (which would have the system reap its children) still runs key
// commands, and a host's SIGCHLD handler is never called for them.
TEST(CommandProvider, HostSigchldDispositionDoesNotMatter) {
    using std::chrono::milliseconds;
    struct Disposition {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    const Disposition dispositions[] = {
        {"SIGCHLD ignored", SIG_IGN, 0},
        {"SA_NOCLDWAIT with the default action", SIG_DFL, SA_NOCLDWAIT},
        {"a host handler", nullptr, SA_SIGINFO | SA_RESTART},
        {"a host handler with SA_NOCLDWAIT", nullptr, SA_SIGINFO | SA_RESTART | SA_NOCLDWAIT},
    };
    const std::string failed = "managed symmetric key provider command " + kQuotedHelper + " failed";
    // Only the command that never exits gets a short limit: a sanitizer
    // build's helper can take longer than that to start on a busy machine.
    struct Outcome {
        const char* name;
        std::vector<std::string> args;
        milliseconds limit;
        std::string text;  // empty: the default key arrives
    };
    const Outcome outcomes[] = {
        {"exit 0 with a key", {"key"}, std::chrono::seconds(30), ""},
        {"exit 2 with a diagnostic", {"fail", "boom\n", "2"}, std::chrono::seconds(30), failed + ": boom"},
        {"killed by a signal", {"signal"}, std::chrono::seconds(30), failed},
        {"never exits", {"hang"}, milliseconds(300),
         "failed waiting for managed symmetric key provider command " + kQuotedHelper +
             ": timed out after 300 milliseconds"},
    };
    for (const auto& d : dispositions) {
        struct sigaction host {}, before {};
        sigemptyset(&host.sa_mask);
        host.sa_flags = d.flags;
        if (d.handler != nullptr) {
            host.sa_handler = d.handler;
        } else {
            host.sa_sigaction = count_sigchld;
        }
        ASSERT_EQ(::sigaction(SIGCHLD, &host, &before), 0);
        sigchld_calls = 0;
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(d.name) + ", " + o.name);
            auto key = helper(o.args).with_wait_limit(o.limit).resolve_key({"k", std::nullopt});
            if (o.text.empty()) {
                expect_default_key(key);
            } else {
                ASSERT_FALSE(key.ok());
                EXPECT_EQ(key.error().text(), o.text);
            }
            expect_no_children();
        }
        EXPECT_EQ(sigchld_calls.load(), 0) << d.name;
        ASSERT_EQ(::sigaction(SIGCHLD, &before, nullptr), 0);
    }
}

// A host thread that reaps any child of its own (waitpid(-1, ...)) does not
// take the command's exit status from the library. The thread blocks in
// waitpid, so it would win every race for a child it can see.
TEST(CommandProvider, HostReapingAnyChildDoesNotStealTheStatus) {
    std::atomic<bool> stop{false};
    std::atomic<int> stolen{0};
    std::thread reaper([&] {
        while (!stop) {
            int status = 0;
            if (::waitpid(-1, &status, 0) > 0) ++stolen;
            std::this_thread::yield();
        }
    });
    const std::string failed = "managed symmetric key provider command " + kQuotedHelper + " failed: no";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        expect_default_key(helper({"key"}).resolve_key({"k", std::nullopt}));
        auto bad = helper({"fail", "no", "2"}).resolve_key({"k", std::nullopt});
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().text(), failed);
    }
    stop = true;
    reaper.join();
    EXPECT_EQ(stolen.load(), 0);
    expect_no_children();
}

// Children forked by the test, as a host's worker processes would be, that
// touch nothing and wait until released: each outlives the calls made while
// it lives.
class IdleForks {
public:
    IdleForks() {
        if (::pipe(gate_) != 0) gate_[0] = gate_[1] = -1;
    }
    ~IdleForks() { release(); }
    IdleForks(const IdleForks&) = delete;
    IdleForks& operator=(const IdleForks&) = delete;

    bool ok() const { return gate_[1] >= 0; }
    size_t count() const { return pids_.size(); }

    // Forks one child that waits for the release and exits.
    void fork_one() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate_[1]);
            char byte;
            while (::read(gate_[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        if (pid > 0) pids_.push_back(pid);
    }

    // Lets every child exit, and reaps it.
    void release() {
        if (gate_[1] >= 0) ::close(gate_[1]);
        if (gate_[0] >= 0) ::close(gate_[0]);
        gate_[0] = gate_[1] = -1;
        for (const pid_t pid : pids_) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pids_.clear();
    }

private:
    int gate_[2];
    std::vector<pid_t> pids_;
};

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A host that forks (a worker pool, a prefork server) while one of its
// threads runs a key command: the forked child keeps none of the library's
// ends of the command's pipes, so the command sees the end of its input as
// soon as the request is written and its output ends when it exits, and the
// key arrives at the usual speed, though the child lives on past the
// command's limit. The command tells when it runs (a file appears) and reads
// its input only once let go (another file appears).
TEST(CommandProvider, ChildForkedMeanwhileHoldsNoPipeOpen) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        bool fork_until_started;  // fork again and again from before the call until the command runs
        bool fork_while_running;  // fork once while the command runs, its input not yet read
        size_t reference_bytes;   // more than a pipe holds: the request is still being written
    };
    const Case cases[] = {
        {"before the command starts", true, false, 1},
        {"while the command runs, its request still being written", false, true, 1u << 20},
    };
    const std::string gate = temp_path("gate");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(gate.c_str());
        std::remove((gate + ".started").c_str());
        IdleForks forks;
        ASSERT_TRUE(forks.ok());
        std::atomic<bool> returned{false};
        std::thread forker([&] {
            while (!returned && !file_exists(gate + ".started") && forks.count() < 1000) {
                if (c.fork_until_started) {
                    forks.fork_one();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (c.fork_while_running && !returned) forks.fork_one();
            std::ofstream(gate) << "go";
        });
        const auto started = std::chrono::steady_clock::now();
        auto key = helper({"await", gate})
                       .with_wait_limit(seconds(10))
                       .resolve_key({std::string(c.reference_bytes, 'r'), std::nullopt});
        const auto took = std::chrono::steady_clock::now() - started;
        returned = true;
        forker.join();
        EXPECT_GT(forks.count(), 0u);
        expect_default_key(key);
        EXPECT_LT(took, seconds(5)) << "after " << forks.count() << " forks";
        forks.release();
        expect_no_children();
    }
    std::remove(gate.c_str());
    std::remove((gate + ".started").c_str());
}

// A host that dies while its key command runs has the command ended, even
// when a child it forked meanwhile lives on: the child holds no copy of the
// host's end of the keeper's channel, whose end is how the keeper learns
// that the host has gone. The host here is a process forked by the test;
// its command, a shell, writes its pid and sleeps.
TEST(CommandProvider, HostGoneEndsTheCommandThoughItsForkedChildLives) {
    const std::string pid_file = temp_path("host_gone");
    std::remove(pid_file.c_str());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // The host: one thread runs the command, the main thread forks a
        // child that waits on the test's gate, and then the host dies.
        ::close(gate[1]);
        std::thread call([&] {
            (void)CommandManagedSymmetricKeyProvider("p", "/bin/sh")
                .with_args({"-c", "echo $$ > '" + pid_file + "'; exec sleep 30"})
                .with_wait_limit(std::chrono::seconds(60))
                .resolve_key({"k", std::nullopt});
        });
        while (read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (::fork() == 0) {
            char byte;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    const pid_t command = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(command, 0);
    EXPECT_TRUE(process_ended(command)) << "the command " << command << " still runs";
    if (!process_ended(command)) ::kill(command, SIGKILL);
    ::close(gate[1]);  // the host's forked child may go
    std::remove(pid_file.c_str());
    expect_no_children();
}

TEST(CommandProvider, WaitLimitFollowsTheClientTimeOut) {
    using std::chrono::milliseconds;
    using krovel::providers::key_command_wait_limit;
    EXPECT_EQ(CommandManagedSymmetricKeyProvider("p", "cmd").wait_limit(), std::chrono::seconds(300));
    EXPECT_EQ(key_command_wait_limit(std::nullopt), std::chrono::seconds(300));
    EXPECT_EQ(key_command_wait_limit(0), milliseconds(0));
    EXPECT_EQ(key_command_wait_limit(7), std::chrono::seconds(7));
    EXPECT_EQ(key_command_wait_limit(uint64_t{1} << 53), std::chrono::seconds(int64_t{1} << 53));
    EXPECT_EQ(key_command_wait_limit(uint64_t{1} << 62), milliseconds::max());
    EXPECT_EQ(key_command_wait_limit(UINT64_MAX), milliseconds::max());
}

TEST(CommandProvider, LossyStandardErrorTrimsUnicodeWhiteSpace) {
    using krovel::providers::lossy_utf8_trimmed;
    EXPECT_EQ(lossy_utf8_trimmed("\xe3\x80\x80\xc2\xa0 x y\xe2\x80\xa8\n"), "x y");
    EXPECT_EQ(lossy_utf8_trimmed("\xf0\x9f\x98"), "\xef\xbf\xbd");          // truncated sequence: one U+FFFD
    EXPECT_EQ(lossy_utf8_trimmed("a\xed\xa0\x80z"), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");  // surrogate
    EXPECT_EQ(lossy_utf8_trimmed(" \t "), "");
}

}  // namespace
