#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/c_string.hpp"
#include "ffi/frame.hpp"
#include "ffi/json_export.hpp"
#include "ffi/last_error.hpp"
#include "text/utf8.hpp"
#include "krovel_sdk.h"
#include "support/returned_text.hpp"

namespace krovel::ffi {
namespace {

using krovel::testing::last_message;
using krovel::testing::take;

// ---- UTF-8 check ----------------------------------------------------------

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string expected;  // empty: valid UTF-8
};

TEST(Utf8Check, DescribesFirstFault) {
    const Utf8Case cases[] = {
        {"empty", "", ""},
        {"ascii", "{\"a\":1}", ""},
        {"two-byte", "\xC3\xA9", ""},
        {"three-byte", "\xE2\x82\xAC", ""},
        {"last before surrogates", "\xED\x9F\xBF", ""},
        {"four-byte", "\xF0\x9F\x98\x80", ""},
        {"largest code point", "\xF4\x8F\xBF\xBF", ""},
        {"lone continuation", "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong C0", "a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"overlong C1", "\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three-byte", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three-byte upper", "\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"F5 lead", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"FF byte", "x\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"two-byte, bad second", "\xC3\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"three-byte, bad third", "\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"four-byte, bad fourth", "\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"bad byte present before the end", "\xE2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"truncated two-byte", "ok\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"truncated three-byte", "\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"truncated four-byte", "\xC3\xA9\xF0\x90\x80", "incomplete utf-8 byte sequence from index 2"},
        {"first fault wins", "\xE2\x82\xAC\x80\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
    };
    for (const auto& c : cases) {
        auto fault = utf8::check(c.bytes);
        EXPECT_EQ(fault ? fault->description() : std::string(), c.expected) << c.name;
    }
}

// The ASCII fast path skips 32 and 8 bytes at a time: a fault at any offset
// around those strides must still be found at its exact index.
TEST(Utf8Check, FindsFaultAtEveryOffsetOfLongAscii) {
    for (std::size_t at = 0; at < 80; ++at) {
        std::string bytes(80, 'A');
        bytes[at] = '\x80';
        auto fault = utf8::check(bytes);
        ASSERT_TRUE(fault) << at;
        EXPECT_EQ(fault->valid_up_to, at);
        EXPECT_EQ(fault->error_len, 1u);

        std::string truncated(at, 'A');
        truncated += "\xE2\x82";
        fault = utf8::check(truncated);
        ASSERT_TRUE(fault) << at;
        EXPECT_EQ(fault->description(), "incomplete utf-8 byte sequence from index " + std::to_string(at));
    }
    std::string big(1 << 20, 'Q');
    big += "\xC3\xA9";
    EXPECT_FALSE(utf8::check(big));
}

// ---- Returned texts -------------------------------------------------------

TEST(ReturnedText, NulBytesBecomeSpacesAndLengthIsKept) {
    const std::string with_nuls("a\0b\0\0", 5);
    char* borrowed = into_c_string(std::string_view(with_nuls));
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(std::strlen(borrowed), 5u);
    EXPECT_STREQ(borrowed, "a b  ");
    krovel_sdk_string_free(borrowed);

    EXPECT_EQ(take(into_c_string(std::string(with_nuls))), "a b  ");
    EXPECT_EQ(take(into_c_string(std::string_view())), "");
}

// The final step of a release, watched: the block a text lives in must come
// back with the text's every byte, terminator included, already zero.
struct ReleaseWatch {
    const char* text = nullptr;
    size_t length = 0;
    void* block = nullptr;
    int released = 0;
    bool wiped = false;
};
ReleaseWatch watch;

void watched_deallocate(void* block) {
    ++watch.released;
    EXPECT_EQ(block, watch.block);
    watch.wiped = true;
    for (size_t k = 0; k <= watch.length; ++k) watch.wiped = watch.wiped && watch.text[k] == '\0';
    std::free(block);
}

TEST(ReturnedText, ReleaseOverwritesTheWholeTextBeforeFreeingIt) {
    struct WipeCase {
        const char* name;
        std::string text;
        size_t host_cut;  // where the host wrote a NUL into its text (npos: nowhere)
    };
    const WipeCase cases[] = {
        {"a result", R"({"plaintext_b64":"c2VjcmV0IHBsYWludGV4dA=="})", std::string::npos},
        {"empty", "", std::string::npos},
        {"shortened by the host: wiped to its full length", R"({"plaintext_b64":"c2VjcmV0"})", 3},
        {"a long text", std::string(100000, 'p'), std::string::npos},
    };
    for (const auto& c : cases) {
        char* text = into_c_string(std::string_view(c.text));
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(text) % 16, 0u) << c.name;
        if (c.host_cut != std::string::npos) text[c.host_cut] = '\0';
        watch = ReleaseWatch{text, c.text.size(), detail::text_block(text)};
        detail::release_text_with(text, watched_deallocate);
        EXPECT_EQ(watch.released, 1) << c.name;
        EXPECT_TRUE(watch.wiped) << c.name;
    }
    detail::release_text_with(nullptr, watched_deallocate);
    EXPECT_EQ(watch.released, 1);
}

// A buffer the host holds beside a text. A release that cannot trust the
// text's header must leave it whole: the abort's handler reports on it.
char* canary = nullptr;
constexpr size_t kCanaryBytes = 256;

void report_canary(int) {
    bool whole = canary != nullptr;
    for (size_t k = 0; whole && k < kCanaryBytes; ++k) whole = canary[k] == 'c';
    static constexpr char kWhole[] = "canary intact\n";
    static constexpr char kDamaged[] = "canary damaged\n";
    [[maybe_unused]] const ssize_t n =
        whole ? write(STDERR_FILENO, kWhole, sizeof kWhole - 1) : write(STDERR_FILENO, kDamaged, sizeof kDamaged - 1);
}

enum class BadRelease { Twice, FromMalloc, Literal, InsideAText };

void release_badly(BadRelease how) {
    char* text = into_c_string(std::string_view(std::string(200, 't')));
    canary = static_cast<char*>(std::malloc(kCanaryBytes));
    std::memset(canary, 'c', kCanaryBytes);
    std::signal(SIGABRT, report_canary);
    switch (how) {
        case BadRelease::Twice:
            krovel_sdk_string_free(text);
            krovel_sdk_string_free(text);
            break;
        case BadRelease::FromMalloc: {
            char* foreign = static_cast<char*>(std::malloc(200));
            std::memset(foreign, 'f', 200);
            krovel_sdk_string_free(foreign);
            break;
        }
        case BadRelease::Literal:
            krovel_sdk_string_free(const_cast<char*>("not a returned text, not even on the heap"));
            break;
        case BadRelease::InsideAText:
            krovel_sdk_string_free(text + 32);
            break;
    }
    std::_Exit(0);  // not reached: every case above must abort
}

// A text released twice, or a pointer the library never returned, has no
// header to trust: the release wipes nothing, frees nothing, names the
// fault on standard error and aborts, leaving the host's other memory as
// it was (the old release read a length from whatever lay in front of the
// pointer, the allocator's list pointer after a first release, and zeroed
// the heap past the text).
TEST(ReturnedTextDeathTest, ABadReleaseAbortsBeforeTouchingMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers report the read of a freed or foreign header themselves, "
                    "and their allocators lay blocks out otherwise";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        BadRelease how;
    } cases[] = {
        {"released twice", BadRelease::Twice},
        {"a pointer from malloc", BadRelease::FromMalloc},
        {"a string literal", BadRelease::Literal},
        {"a pointer inside a returned text", BadRelease::InsideAText},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(release_badly(c.how), ::testing::KilledBySignal(SIGABRT),
                    "^krovel_sdk_string_free\\(\\): a text released twice, or not returned by this library\n"
                    "canary intact\n$")
            << c.name;
    }
}

TEST(ReturnedText, VersionIsNewTextEachCall) {
    char* a = krovel_sdk_version();
    char* b = krovel_sdk_version();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "0.1.0");
    EXPECT_STREQ(b, "0.1.0");
    krovel_sdk_string_free(a);
    krovel_sdk_string_free(b);
    krovel_sdk_string_free(nullptr);
}

// ---- Frame, driven through a stand-in codec and client ---------------------

struct Word {
    std::string text;
};
struct ReadError {
    std::string message;
};
// Reads a text as a Word ("broken" fails to read); writes a Word as a JSON
// string ("unwritable" fails to write).
struct WordCodec {
    template <class T>
    static Result<T, ReadError> read(std::string_view text) {
        if (text == "broken") return ReadError{"expected value at line 1 column 1"};
        return T{std::string(text)};
    }
    template <class T>
    static Result<Unit, std::string> write(std::string& out, const T& value) {
        if (value.text == "unwritable") return std::string("cannot write this");
        out += '"' + value.text + '"';
        return Unit{};
    }
};
struct FakeClient {
    std::string name;
};
struct FakeHandle {
    FakeClient client;
};

const FakeHandle kHandle{{"svc"}};

// Echoes "<client>:<argument>"; "fail..." fails, "throw" runs out of memory.
char* echo(const FakeHandle* handle, const char* arg) {
    return run_export<Word, WordCodec>(handle, arg, [](const FakeClient& c, Word& w) -> Result<Word> {
        if (w.text.starts_with("fail")) return SdkError::server("HTTP 503: " + w.text);
        if (w.text == "throw") throw std::bad_alloc();
        if (w.text == "unwritable") return Word{"unwritable"};
        return Word{c.name + ":" + w.text};
    });
}

struct FrameCase {
    const char* name;
    const FakeHandle* handle;
    const char* arg;
    std::string expected_error;
};

TEST(ExportFrame, FailuresLeaveNullAndTheirDisplayText) {
    const FrameCase cases[] = {
        {"null handle and argument", nullptr, nullptr, "Invalid input: sdk-vell client handle cannot be null"},
        {"null handle, argument not UTF-8", nullptr, "\xFF", "Invalid input: sdk-vell client handle cannot be null"},
        {"null argument", &kHandle, nullptr, "Invalid input: JSON argument cannot be null"},
        {"invalid utf-8", &kHandle, "\"\xE2\x82",
         "Invalid input: invalid UTF-8 argument: incomplete utf-8 byte sequence from index 1"},
        {"unreadable", &kHandle, "broken", "Serialization error: invalid JSON argument: expected value at line 1 column 1"},
        {"operation error passes unchanged", &kHandle, "fail", "Server error: HTTP 503: fail"},
        {"unwritable result", &kHandle, "unwritable",
         "Serialization error: failed to serialize response: cannot write this"},
    };
    for (const auto& c : cases) {
        clear_last_error();
        EXPECT_EQ(echo(c.handle, c.arg), nullptr) << c.name;
        EXPECT_EQ(last_message(), c.expected_error) << c.name;
    }
}

TEST(ExportFrame, SuccessReturnsTextAndEmptiesSlot) {
    EXPECT_EQ(echo(&kHandle, nullptr), nullptr);
    EXPECT_EQ(take(echo(&kHandle, "hi")), "\"svc:hi\"");
    EXPECT_EQ(last_message(), "");
}

// Memory running out inside an export: NULL and the fixed text, which
// replaces an earlier failure's and gives way to the next call's outcome.
TEST(ExportFrame, MemoryExhaustionBecomesNullWithTheFixedText) {
    EXPECT_EQ(std::string(kOutOfMemoryText), SdkError::io_os(ENOMEM).fmt());
    EXPECT_EQ(echo(&kHandle, nullptr), nullptr);
    EXPECT_EQ(echo(&kHandle, "throw"), nullptr);
    EXPECT_EQ(last_message(), kOutOfMemoryText);
    EXPECT_EQ(echo(&kHandle, "fail"), nullptr);
    EXPECT_EQ(last_message(), "Server error: HTTP 503: fail");
    EXPECT_EQ(echo(&kHandle, "throw"), nullptr);
    EXPECT_EQ(take(echo(&kHandle, "ok")), "\"svc:ok\"");
    EXPECT_EQ(last_message(), "");
}

TEST(ExportFrame, HandleOnlyAndConstructingShapes) {
    auto whoami = [](const FakeHandle* h) {
        return run_handle_export<WordCodec>(h, [](const FakeClient& c) -> Result<Word> { return Word{c.name}; });
    };
    EXPECT_EQ(whoami(nullptr), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
    EXPECT_EQ(take(whoami(&kHandle)), "\"svc\"");
    EXPECT_EQ(last_message(), "");

    auto make = [](const char* options) {
        return run_construct_export<Word, WordCodec>(options, [](Word& w) -> Result<std::unique_ptr<FakeHandle>> {
            if (w.text.empty()) return SdkError::invalid_input("base_url cannot be empty");
            return std::make_unique<FakeHandle>(FakeHandle{{w.text}});
        });
    };
    EXPECT_EQ(make(nullptr), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
    EXPECT_EQ(make(""), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: base_url cannot be empty");
    std::unique_ptr<FakeHandle> made(make("x"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->client.name, "x");
    EXPECT_EQ(last_message(), "");
}

// ---- Frame bound to the JSON engine --------------------------------------

struct Greeting {
    std::string name;
    std::optional<std::string> note;

    static constexpr std::string_view json_name = "Greeting";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("name", &Greeting::name), json::optional("note", &Greeting::note));
    }
};

char* greet(const FakeHandle* handle, const char* arg) {
    return run_json_export<Greeting>(handle, arg, [](const FakeClient& c, Greeting& g) -> Result<Greeting> {
        return Greeting{c.name + ":" + g.name, std::nullopt};
    });
}

TEST(JsonExport, ReadsArgumentAndWritesCompactResult) {
    EXPECT_EQ(take(greet(&kHandle, " {\"extra\":[1,{}],\"name\":\"a\\u0000b\"}\n")), "{\"name\":\"svc:a\\u0000b\",\"note\":null}");
    EXPECT_EQ(last_message(), "");
    EXPECT_EQ(take(greet(&kHandle, "[\"x\",\"n\"]")), "{\"name\":\"svc:x\",\"note\":null}");
}

TEST(JsonExport, ReaderFailuresAreSerializationErrorsWithPosition) {
    const FrameCase cases[] = {
        {"empty", &kHandle, "", "Serialization error: invalid JSON argument: EOF while parsing a value at line 1 column 0"},
        {"whitespace only", &kHandle, " \n ",
         "Serialization error: invalid JSON argument: EOF while parsing a value at line 2 column 1"},
        {"trailing characters", &kHandle, "{\"name\":\"a\"} x",
         "Serialization error: invalid JSON argument: trailing characters at line 1 column 14"},
        {"missing field", &kHandle, "{}", "Serialization error: invalid JSON argument: missing field `name` at line 1 column 2"},
        {"not UTF-8 is input, not JSON", &kHandle, "{\"name\":\"\xFF\"}",
         "Invalid input: invalid UTF-8 argument: invalid utf-8 sequence of 1 bytes from index 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(greet(c.handle, c.arg), nullptr) << c.name;
        EXPECT_EQ(last_message(), c.expected_error) << c.name;
    }
}

// ---- Last-error slot ------------------------------------------------------

TEST(LastError, ReadingAndLifecycleCallsLeaveItAsItWas) {
    EXPECT_EQ(krovel_sdk_client_new(nullptr), nullptr);
    const std::string expected = "Invalid input: JSON argument cannot be null";
    char* first = krovel_sdk_last_error_message();
    char* second = krovel_sdk_last_error_message();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::string(first), expected);
    EXPECT_EQ(std::string(second), expected);
    krovel_sdk_string_free(first);
    krovel_sdk_string_free(second);

    take(krovel_sdk_version());
    krovel_sdk_string_free(nullptr);
    EXPECT_EQ(last_message(), expected);
}

TEST(LastError, StoredNulBytesAreReturnedAsSpaces) {
    set_last_error(std::string("Server error: HTTP 500: a\0b", 27));
    const std::string message = last_message();
    EXPECT_EQ(message.size(), 27u);
    EXPECT_EQ(message, "Server error: HTTP 500: a b");
    clear_last_error();
    EXPECT_EQ(last_message(), "");
}

TEST(LastError, EachThreadSeesOnlyItsOwnFailures) {
    constexpr int kThreads = 8;
    std::barrier all_failed(kThreads);
    std::vector<std::string> seen(kThreads), fresh(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            fresh[t] = last_message();
            // Even threads fail with their own text, odd ones succeed after
            // an earlier failure.
            const std::string word = (t % 2 == 0 ? "fail " : "t") + std::to_string(t);
            set_last_error("stale");
            krovel_sdk_string_free(echo(&kHandle, word.c_str()));
            all_failed.arrive_and_wait();
            for (int i = 0; i < 100; ++i) take(krovel_sdk_version());
            seen[t] = last_message();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(fresh[t], "") << t;
        EXPECT_EQ(seen[t], t % 2 == 0 ? "Server error: HTTP 503: fail " + std::to_string(t) : "") << t;
    }
}

// The fixed text is stored without setting the slot up (which allocates),
// and the same text handed out when no copy can be made is not released.
TEST(LastError, OutOfMemoryTextNeedsNoSetUpAndIsNeverReleased) {
    std::thread fresh([] {
        set_last_error_out_of_memory();
        EXPECT_EQ(LAST_ERROR.state, SlotState::NotSetUp);
        EXPECT_EQ(last_error(), kOutOfMemoryText);
    });
    fresh.join();
    krovel_sdk_string_free(const_cast<char*>(kOutOfMemoryText));  // read-only storage: a wipe would fault
    EXPECT_STREQ(kOutOfMemoryText, "IO error: Cannot allocate memory (os error 12)");
}

// A host may call in from its own thread-exit hooks, after the library's
// per-thread text has been released. The hook below re-arms itself so it also
// runs in later destructor rounds, when the slot is certainly torn down.
struct ExitHookLog {
    std::atomic<int> rounds{0};
    std::atomic<int> torn_down_calls{0};
    std::atomic<int> bad_results{0};
};
ExitHookLog exit_log;
pthread_key_t exit_hook_key;

extern "C" void exit_hook(void* arg) {
    const bool torn_down = LAST_ERROR.state == SlotState::TornDown;
    // Drive every slot path: a failing export, a read, a direct set and clear.
    if (krovel_sdk_client_new(nullptr) != nullptr) ++exit_log.bad_results;
    char* message = krovel_sdk_last_error_message();
    if (message == nullptr) ++exit_log.bad_results;
    if (torn_down && message != nullptr && message[0] != '\0') ++exit_log.bad_results;
    krovel_sdk_string_free(message);
    set_last_error(std::string(64, 'x'));  // longer than any in-place text
    clear_last_error();
    if (torn_down) ++exit_log.torn_down_calls;
    // Two rounds suffice to run after the slot's own destructor whatever the
    // key order; a third for margin. The fourth and last round is left alone:
    // ThreadSanitizer releases its own thread state there.
    if (++exit_log.rounds < 3) pthread_setspecific(exit_hook_key, arg);
}

TEST(LastError, CallsFromThreadExitHooksAreSafe) {
    ASSERT_EQ(pthread_key_create(&exit_hook_key, exit_hook), 0);
    std::thread worker([] {
        pthread_setspecific(exit_hook_key, &exit_log);
        EXPECT_EQ(krovel_sdk_client_new(nullptr), nullptr);  // sets the slot up
    });
    worker.join();
    pthread_key_delete(exit_hook_key);
    EXPECT_GE(exit_log.rounds.load(), 2);
    EXPECT_GE(exit_log.torn_down_calls.load(), 1);
    EXPECT_EQ(exit_log.bad_results.load(), 0);
}

// ---- Memory exhaustion ------------------------------------------------------

// The steps of the exhaustion run, in order; the child process exits with the
// first that went wrong (0: none).
enum ExhaustionStep {
    kAllPassed = 0,
    kFreshSlot = 10,          // the run's thread starts with its slot not set up
    kLargeCallReturned,       // a call that needs more memory than is left returns NULL...
    kLargeCallMessage,        // ...and the last error is the out-of-memory text
    kLaterFailureMessage,     // a later failure replaces it with its own text
    kExhaustedCallReturned,   // with the heap full, a failing call returns NULL
    kExhaustedMessage,        // and reading the last error still gives the text, never NULL
    kExhaustedMessageAgain,   // the same fixed text on a second read, left alone by its release
    kStoredWhileExhausted,    // once memory is back, the slot shows what the full heap left there
    kSuccessEmpties,          // a later success empties the slot
};

const char* const kStepNames[] = {"fresh slot", "large call returned", "large call message",
                                  "later failure message", "exhausted call returned", "exhausted message",
                                  "exhausted message again", "stored while exhausted", "success empties"};

// The process's address space in use, in bytes.
size_t address_space_in_use() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    if (statm != nullptr) std::fclose(statm);
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

bool message_is(const char* expected) {
    char* text = krovel_sdk_last_error_message();
    const bool same = text != nullptr && std::strcmp(text, expected) == 0;
    krovel_sdk_string_free(text);
    return same;
}

// Runs on a thread of its own in a child process: nothing else runs there.
int exhaustion_steps() {
    if (LAST_ERROR.state != SlotState::NotSetUp) return kFreshSlot;
    const std::string out_of_memory = SdkError::io_os(ENOMEM).fmt();
    const std::string missing = "Serialization error: invalid JSON argument: missing field `base_url` at line 1 column 2";
    const char* const small = R"({"base_url":"http://127.0.0.1:9"})";
    // Reading these options copies a 128 MiB header value.
    const std::string large =
        R"({"base_url":"http://127.0.0.1:9","headers":{"x-large":")" + std::string(size_t{128} << 20, 'a') + R"("}})";

    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = address_space_in_use() + (size_t{64} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return kLargeCallReturned;

    if (krovel_sdk_client* c = krovel_sdk_client_new(large.c_str())) {
        krovel_sdk_client_free(c);
        return kLargeCallReturned;
    }
    if (!message_is(out_of_memory.c_str())) return kLargeCallMessage;
    if (krovel_sdk_client_new("{}") != nullptr || !message_is(missing.c_str())) return kLaterFailureMessage;

    // Fill the heap until not even a small block is left.
    struct Block {
        Block* next;
    };
    Block* blocks = nullptr;
    for (size_t size = size_t{16} << 20; size >= sizeof(Block); size /= 2) {
        while (void* p = std::malloc(size)) blocks = new (p) Block{blocks};
    }
    int step = kAllPassed;
    if (krovel_sdk_client_new("{}") != nullptr) step = kExhaustedCallReturned;
    char* first = krovel_sdk_last_error_message();
    char* second = krovel_sdk_last_error_message();
    if (step == kAllPassed && (first == nullptr || out_of_memory != first)) step = kExhaustedMessage;
    krovel_sdk_string_free(first);
    if (step == kAllPassed && (second != first || out_of_memory != second)) step = kExhaustedMessageAgain;
    krovel_sdk_string_free(second);
    while (blocks != nullptr) {
        Block* next = blocks->next;
        std::free(blocks);
        blocks = next;
    }
    if (step != kAllPassed) return step;
    if (!message_is(out_of_memory.c_str())) return kStoredWhileExhausted;

    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_AS, &limit);
    krovel_sdk_client* made = krovel_sdk_client_new(small);
    const bool emptied = made != nullptr && message_is("");
    krovel_sdk_client_free(made);
    return emptied ? kAllPassed : kSuccessEmpties;
}

// Under a lowered address-space limit, a call that runs out of memory
// returns NULL and leaves the fixed out-of-memory text, stored without
// allocating; krovel_sdk_last_error_message never returns NULL.
TEST(LastError, MemoryExhaustionLeavesTheOutOfMemoryText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int step = kFreshSlot;
        std::thread run([&step] { step = exhaustion_steps(); });
        run.join();
        _exit(step);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    const int step = WEXITSTATUS(status);
    EXPECT_EQ(step, kAllPassed) << "failed step: " << (step >= kFreshSlot ? kStepNames[step - kFreshSlot] : "?");
}

}  // namespace
}  // namespace krovel::ffi
