// fork() waits for every thread inside a fork guard, so the child gets what
// such a thread was doing either not begun or done, never half done; and a
// function-local static that a thread is still making when the fork comes
// is made whole in the child (programs that link the library route the
// runtime's static guards through the fork guard).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
