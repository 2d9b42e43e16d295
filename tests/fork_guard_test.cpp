// fork() waits for every thread inside a fork guard, so the child gets what
// such a thread was doing either not begun or done, never half done; a
// function-local static that a thread is still making when the fork comes
// is made whole in the child (programs that link the library route the
// runtime's static guards through the fork guard); and the guards of a fork
// handler that runs on the forking thread are held against other threads'
// forks as any other guard; and a fork made from a signal handler on a
// thread inside a guard waits for nothing, neither its own thread nor a
// thread that waits for it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "process/fork_guard.hpp"

namespace {

using namespace std::chrono_literals;
using krovel::process::ForkGuard;

// Forks; the child runs `check` and exits with 0 when it holds. Returns the
// child's status, or -1 when the child was still running after 10 seconds
// (it hangs).
int status_of_child(const std::function<bool()>& check) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(check() ? 0 : 1);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

std::atomic<int> stage{0};

TEST(ForkGuard, AForkWaitsForEveryThreadInsideAGuard) {
    stage = 0;
    std::thread inside([] {
        const ForkGuard guard;
        stage = 1;
        std::this_thread::sleep_for(200ms);
        stage = 2;  // the last step before the guard ends
    });
    while (stage.load() != 1) std::this_thread::yield();
    const int status = status_of_child([] { return stage.load() == 2; });
    inside.join();
    EXPECT_EQ(status, 0) << "the child saw the guarded stretch unfinished";
}

// A static that takes a while to make.
int slow_static() {
    static const int value = [] {
        stage = 1;
        std::this_thread::sleep_for(200ms);
        return 42;
    }();
    return value;
}

TEST(ForkGuard, AStaticBeingMadeAtTheForkIsWholeInTheChild) {
    stage = 0;
    std::thread maker([] { slow_static(); });
    while (stage.load() != 1) std::this_thread::yield();
    const int status = status_of_child([] { return slow_static() == 42; });
    maker.join();
    EXPECT_NE(status, -1) << "the child waits for good for a static that a thread of its parent was making";
    EXPECT_EQ(status, 0);
}

// Fork handlers registered before the library's, as a host's are when it
// registers them and then loads the library: glibc runs their prepare
// handlers after the library's and their parent handlers before it, so they
// run while the fork holds other threads off. They act only in the test
// below, on the threads it names.
std::atomic<bool> handlers_on{false};
std::atomic<pthread_t> first_forker{};
std::atomic<pthread_t> second_forker{};
std::atomic<int> first_in_parent_handler{0};
std::atomic<int> second_past_library_prepare{0};
std::atomic<int> first_stage{0};

void on_prepare() {
    if (!handlers_on || !pthread_equal(pthread_self(), second_forker)) return;
    second_past_library_prepare = 1;
    // Give the first fork's handler the moment to enter its guard.
    const auto limit = std::chrono::steady_clock::now() + 300ms;
    while (first_stage.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
}

void on_parent() {
    if (!handlers_on || !pthread_equal(pthread_self(), first_forker)) return;
    first_in_parent_handler = 1;
    // Waits for the second fork to pass the library's prepare handler, which
    // it must not do while this fork is under way.
    const auto limit = std::chrono::steady_clock::now() + 300ms;
    while (second_past_library_prepare.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    const ForkGuard guard;  // the forking thread's own: never waits for its fork
    first_stage = 1;
    std::this_thread::sleep_for(200ms);
    first_stage = 2;
}

__attribute__((constructor(101))) void register_before_the_library() {
    ::pthread_atfork(&on_prepare, &on_parent, nullptr);
}

TEST(ForkGuard, AForkHandlersGuardIsHeldAgainstAnotherThreadsFork) {
    first_in_parent_handler = second_past_library_prepare = first_stage = 0;
    first_forker = ::pthread_self();
    second_forker = pthread_t{};
    std::atomic<int> second_status{-2};
    std::thread second([&] {
        second_forker = ::pthread_self();
        while (first_in_parent_handler.load() == 0) std::this_thread::yield();
        second_status = status_of_child([] { return first_stage.load() != 1; });
    });
    while (second_forker == pthread_t{}) std::this_thread::yield();
    handlers_on = true;
    const int first_status = status_of_child([] { return true; });
    second.join();
    handlers_on = false;
    EXPECT_EQ(first_status, 0);
    EXPECT_EQ(second_status.load(), 0) << "another thread's fork copied a guard a fork handler was inside";
}

// A fork made by a signal handler that interrupted a thread inside a guard,
// with another thread inside a guard waiting for the interrupted one (as for
// a lock it holds, or a static it is making): the fork must not wait for
// that other thread, which cannot go on until the handler has returned.
std::atomic<int> signal_fork_status{-2};

extern "C" void fork_from_signal(int) {
    const int saved = errno;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    signal_fork_status = status;
    errno = saved;
}

TEST(ForkGuard, AForkFromASignalHandlerInsideAGuardWaitsForNoThread) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = fork_from_signal;
    ::sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    signal_fork_status = -2;
    std::atomic<bool> holder_inside{false};
    std::atomic<bool> waiter_inside{false};
    std::atomic<bool> let_go{false};
    std::thread holder([&] {
        const ForkGuard guard;
        holder_inside = true;
        while (!let_go) std::this_thread::sleep_for(1ms);  // where the signal lands
    });
    while (!holder_inside) std::this_thread::yield();
    std::thread waiter([&] {
        const ForkGuard guard;
        waiter_inside = true;
        while (!let_go) std::this_thread::sleep_for(1ms);  // waits for the holder
    });
    while (!waiter_inside) std::this_thread::yield();

    ::pthread_kill(holder.native_handle(), SIGUSR2);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (signal_fork_status == -2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    const int status = signal_fork_status;
    let_go = true;  // ends a fork that waited, so that the test itself ends
    holder.join();
    waiter.join();
    while (signal_fork_status == -2) std::this_thread::sleep_for(1ms);
    ::sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_NE(status, -2) << "the fork from the signal handler waited for a thread waiting for its own";
    EXPECT_EQ(status, 0);
}

}  // namespace
