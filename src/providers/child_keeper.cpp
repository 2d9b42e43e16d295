#include "providers/child_keeper.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdint>

#include "providers/raw_syscall.hpp"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// glibc's clone entry under the name sanitizer runtimes leave alone:
// ThreadSanitizer intercepts `clone` and treats every clone as a fork,
// resetting its own bookkeeping in the child, which here is the host's very
// memory. Its only other effect, errno on failure, is read at once while the
// host thread that shares it waits (see keeper_main).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace krovel::providers {

namespace {

// The kernel's sigaction record as rt_sigaction takes it where the handler
// comes first and the flags second. Only the handler is read, and only a
// record of zeros (SIG_DFL, no flags, empty mask) is written.
struct KernelSigaction {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    uint64_t mask;
};
constexpr long kSigsetBytes = 8;  // signals 1-64
constexpr int kHighestSignal = 64;

KROVEL_CHILD_CODE void set_default_action(int sig) {
    KernelSigaction default_action;
    default_action.handler = reinterpret_cast<uintptr_t>(SIG_DFL);
    default_action.flags = 0;
    default_action.restorer = 0;
    default_action.mask = 0;
    raw::syscall(SYS_rt_sigaction, sig, &default_action, 0, kSigsetBytes);
}

KROVEL_CHILD_CODE void set_signal_mask(uint64_t mask) {
    raw::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, 0, kSigsetBytes);
}

// Every signal with a handler, and SIGPIPE, back to its default action; an
// ignored signal stays ignored, as execve would keep it.
KROVEL_CHILD_CODE void reset_signal_handlers() {
    for (int sig = 1; sig <= kHighestSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction current;
        current.handler = reinterpret_cast<uintptr_t>(SIG_DFL);
        if (raw::syscall(SYS_rt_sigaction, sig, 0, &current, kSigsetBytes) != 0) continue;
        if (sig == SIGPIPE || (current.handler != reinterpret_cast<uintptr_t>(SIG_DFL) &&
                               current.handler != reinterpret_cast<uintptr_t>(SIG_IGN))) {
            set_default_action(sig);
        }
    }
}

KROVEL_CHILD_CODE bool kept(int fd, const int* keep, int count) {
    for (int i = 0; i < count; ++i) {
        if (keep[i] == fd) return true;
    }
    return false;
}

// Closes every descriptor from `from` up but those in `keep` by listing
// /proc/self/fd: for kernels before 5.9, which have no close_range.
KROVEL_CHILD_CODE long close_listed_descriptors(int from, const int* keep, int count) {
    const long dir = raw::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return dir;
    alignas(8) char entries[1024];
    for (;;) {
        const long n = raw::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n < 0) return n;
        if (n == 0) break;
        for (long at = 0; at < n;) {
            // linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
            unsigned short length;
            __builtin_memcpy(&length, entries + at + 16, sizeof length);
            const char* name = entries + at + 19;
            long fd = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd >= from && fd != dir && !kept(static_cast<int>(fd), keep, count)) {
                raw::syscall(SYS_close, fd);
            }
            at += length;
        }
    }
    raw::syscall(SYS_close, dir);
    return 0;
}

// Closes every descriptor from `from` up but those in `keep` (which it
// sorts). Returns 0 or a negative errno value.
KROVEL_CHILD_CODE long close_descriptors(int from, int* keep, int count) {
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned low = static_cast<unsigned>(from);
    for (int i = 0; i <= count; ++i) {
        const unsigned high = i < count ? static_cast<unsigned>(keep[i]) : ~0U;
        if (i < count && keep[i] < from) continue;
        if (high > low) {
            const long r = raw::syscall(SYS_close_range, low, i < count ? high - 1 : high, 0);
            if (r == -ENOSYS) return close_listed_descriptors(from, keep, count);
            if (r < 0) return r;
        }
        low = high + 1;
    }
    return 0;
}

[[noreturn]] KROVEL_CHILD_CODE void exit_now(int code) {
    for (;;) raw::syscall(SYS_exit, code);
}

// The command's code, from its clone to execve. It shares memory with the
// keeper, which stays suspended until execve succeeds or this exits.
[[noreturn]] KROVEL_CHILD_CODE void fail_command(KeeperPlan* plan, long error) {
    plan->command_error = static_cast<int>(-error);
    exit_now(127);
}

KROVEL_CHILD_CODE int command_main(void* arg) {
    KeeperPlan* plan = static_cast<KeeperPlan*>(arg);
    // A process group of its own, so that the whole of it can be ended.
    if (const long r = raw::syscall(SYS_setpgid, 0, 0); r < 0) fail_command(plan, r);
    reset_signal_handlers();
    // The stdio descriptors are all above 2, so each dup3 is a real copy,
    // which clears close-on-exec on it.
    for (int target = 0; target < 3; ++target) {
        if (const long r = raw::syscall(SYS_dup3, plan->stdio[target], target, 0); r < 0) fail_command(plan, r);
    }
    if (const long r = close_descriptors(3, nullptr, 0); r < 0) fail_command(plan, r);
    set_signal_mask(0);
    const long r = raw::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
    fail_command(plan, r);
}

KROVEL_CHILD_CODE void send_message(int channel, const void* message, unsigned long size) {
    raw::syscall(SYS_sendto, channel, message, size, MSG_NOSIGNAL, 0, 0);
}

// From the command's start to the host's release: passes the command's exit
// on, then waits for the release byte (or the end of the channel), ends
// the command's process group unless released as done, and reaps the
// command.
KROVEL_CHILD_CODE void keep_command(int channel, long command, int pidfd) {
    bool exited = false;
    bool done = false;
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = channel;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = pidfd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        const long n = raw::syscall(SYS_ppoll, fds, exited ? 1 : 2, 0, 0, kSigsetBytes);
        if (n < 0) break;  // cannot wait for either: end the command
        if (!exited && fds[1].revents != 0) {
            siginfo_t info;
            if (raw::syscall(SYS_waitid, P_PID, command, &info, WEXITED | WNOWAIT, 0) < 0) break;
            KeeperExit report;
            report.code = info.si_code;
            report.status = info.si_status;
            send_message(channel, &report, sizeof report);
            exited = true;
        }
        if (fds[0].revents != 0) {
            char byte = 0;
            done = raw::syscall(SYS_read, channel, &byte, 1) == 1 && byte == kReleaseDone && exited;
            break;
        }
    }
    if (!done) {
        raw::syscall(SYS_kill, -command, SIGKILL);
        raw::syscall(SYS_kill, command, SIGKILL);
    }
    siginfo_t info;
    raw::syscall(SYS_waitid, P_PID, command, &info, WEXITED, 0);
}

}  // namespace

KROVEL_CHILD_CODE int keeper_main(void* arg) {
    KeeperPlan* plan = static_cast<KeeperPlan*>(arg);
    // No host handler may ever run here, on the host's memory.
    set_signal_mask(~uint64_t{0});
    const int channel = plan->channel;
    int keep[4] = {channel, plan->stdio[0], plan->stdio[1], plan->stdio[2]};
    // The copies of the host's other descriptors go at once: among them may
    // be the ends of another command's pipes, which must not stay open for
    // as long as this command runs. A keeper that cannot close them starts
    // nothing.
    const long closed = close_descriptors(0, keep, 4);
    // The command's exit is ours to wait for, whatever the host ignores.
    set_default_action(SIGCHLD);

    int pidfd = -1;
    const int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD;
    const long command = closed < 0 ? -1 : __clone(command_main, plan->command_stack, flags, plan, &pidfd);
    KeeperStarted started;
    if (closed < 0) {
        started.pid_or_error = static_cast<int32_t>(closed);
    } else if (command < 0) {
        // The host thread sharing errno waits on the channel, signals
        // blocked, until this message: nothing else writes it meanwhile.
        started.pid_or_error = -errno;
    } else if (plan->command_error != 0) {
        started.pid_or_error = -plan->command_error;
    } else if (pidfd < 0) {
        started.pid_or_error = -ENOSYS;  // a kernel before 5.2 ignores CLONE_PIDFD
    } else {
        started.pid_or_error = static_cast<int32_t>(command);
    }
    for (const int fd : keep) {
        if (fd != channel) raw::syscall(SYS_close, fd);
    }
    if (command > 0 && started.pid_or_error <= 0) {
        raw::syscall(SYS_kill, command, SIGKILL);
        siginfo_t info;
        raw::syscall(SYS_waitid, P_PID, command, &info, WEXITED, 0);
    }
    // From here on `plan` may be gone: the host thread returns once it has
    // this message.
    send_message(channel, &started, sizeof started);
    if (started.pid_or_error > 0) keep_command(channel, command, pidfd);
    exit_now(0);
}

}  // namespace krovel::providers
