#include "providers/child_launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "providers/child_keeper.hpp"
#include "providers/child_reap.hpp"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// See child_keeper.cpp: glibc's clone entry, which sanitizers do not intercept.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace krovel::providers {

namespace {

constexpr size_t kStackBytes = 64 * 1024;

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A close-on-exec socket pair for the channel, both ends above 2, made
// under the descriptor registry's lock.
int make_channel(OwnedFd& ours, OwnedFd& keepers) {
    const OwnedFd::Creation creating;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    ours.adopt(creating, fds[0]);
    keepers.adopt(creating, fds[1]);
    return 0;
}

// Signals blocked and cancellation disabled in the calling thread for the
// guard's lifetime.
class QuietThread {
public:
    QuietThread() noexcept {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old_mask_);
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_cancel_);
    }
    QuietThread(const QuietThread&) = delete;
    QuietThread& operator=(const QuietThread&) = delete;
    ~QuietThread() {
        ::pthread_setcancelstate(old_cancel_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

private:
    sigset_t old_mask_;
    int old_cancel_ = 0;
};

}  // namespace

// [guard][command stack][guard][keeper stack]
ChildStacks::ChildStacks() noexcept {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t bytes = 2 * (page_ + kStackBytes);
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        error_ = errno;
        return;
    }
    base_ = static_cast<char*>(base);
    if (::mprotect(base_, page_, PROT_NONE) != 0 || ::mprotect(base_ + page_ + kStackBytes, page_, PROT_NONE) != 0)
        error_ = errno;
}

ChildStacks::ChildStacks(ChildStacks&& other) noexcept
    : base_(other.base_), page_(other.page_), error_(other.error_) {
    other.base_ = nullptr;
}

ChildStacks::~ChildStacks() {
    if (base_ != nullptr) ::munmap(base_, 2 * (page_ + kStackBytes));
}

void* ChildStacks::command_top() const noexcept { return base_ + page_ + kStackBytes; }
void* ChildStacks::keeper_top() const noexcept { return base_ + 2 * (page_ + kStackBytes); }

Result<LaunchedChild, int> launch_child(const std::string& path, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& envp, ChildStdio stdio) {
    std::vector<char*> argv_ptrs = c_strings(argv);
    std::vector<char*> envp_ptrs = c_strings(envp);
    LaunchedChild child;
    OwnedFd keepers_end;
    if (int e = make_channel(child.channel, keepers_end); e != 0) return e;
    if (child.stacks.error() != 0) return child.stacks.error();
    KeeperPlan plan{path.c_str(),        argv_ptrs.data(), envp_ptrs.data(), {stdio.in, stdio.out, stdio.err},
                    keepers_end.get(), child.stacks.command_top()};

    KeeperStarted started{0};
    ssize_t got = 0;
    int recv_error = 0;
    {
        // Until the keeper's first message it reads `plan` and shares this
        // thread's errno: no handler runs here, and this thread makes no
        // call that can fail, until then.
        QuietThread quiet;
        int pidfd = -1;
        pid_t pid = -1;
        int clone_error = 0;
        {
            // The pidfd is made under the registry's lock, as the pipes are.
            const OwnedFd::Creation creating;
            const int flags = CLONE_VM | CLONE_PIDFD;  // exit signal 0
            pid = __clone(keeper_main, child.stacks.keeper_top(), flags, &plan, &pidfd);
            if (pid < 0) {
                clone_error = errno;
            } else {
                child.keeper_pidfd.adopt(creating, pidfd);
            }
        }
        if (pid < 0) return clone_error;
        child.keeper_pid = pid;
        keepers_end.reset();  // the keeper has its own
        do {
            got = ::recv(child.channel.get(), &started, sizeof started, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) recv_error = errno;
    }
    const bool whole = got == static_cast<ssize_t>(sizeof started);
    if (whole && started.pid_or_error > 0 && child.keeper_pidfd.open()) return child;

    // The command did not start, and the keeper exits by itself; or, past
    // all expectation, no message came, and closing the channel ends it.
    // Either way it is reaped before `plan` goes.
    int error = whole ? -started.pid_or_error : (recv_error != 0 ? recv_error : ECHILD);
    // A kernel before 5.2 ignores CLONE_PIDFD, for the keeper and the
    // command alike.
    if (!child.keeper_pidfd.open()) error = ENOSYS;
    child.channel.reset();
    int status = 0;
    (void)reap_keeper(child, status);
    return error;
}

}  // namespace krovel::providers
