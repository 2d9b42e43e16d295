/*
 * Reaps the keeper and relays the key command's exit to the caller. reap_keeper waits on the
 * keeper's pidfd, or on its pid when no pidfd is open or the kernel rejects pidfd waits, and
 * converts what waitid reports to waitpid's encoding. StartedChild::read_exit checks the channel
 * without blocking for one KeeperExit record. finish sends a one-byte release and then reaps the
 * keeper, so read_exit must have succeeded first for a "done" release to count.
 */
#include "providers/child_reap.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "providers/child_keeper.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace krovel::providers {

namespace {

// An exit as waitid reports it, in the form waitpid reports it.
int wait_status_of(int code, int status) noexcept {
    // Example: CLD_EXITED with status 3 gives W_EXITCODE(3, 0), which is 3 shifted into the
    // exit-code byte. CLD_DUMPED keeps the signal number and adds the core-dump flag.
    switch (code) {
        case CLD_EXITED:
            return W_EXITCODE(status & 0xff, 0);
        case CLD_DUMPED:
            return status | WCOREFLAG;
        default:  // CLD_KILLED: only exits are waited for
            return status;
    }
}

}  // namespace

int reap_keeper(LaunchedChild& child, int& wait_status) noexcept {
    siginfo_t info{};
    idtype_t by = static_cast<idtype_t>(P_PIDFD);
    id_t id = static_cast<id_t>(child.keeper_pidfd.get());
    // Without an open pidfd, the wait falls back to the keeper's pid.
    if (!child.keeper_pidfd.open()) {
        by = P_PID;
        id = static_cast<id_t>(child.keeper_pid);
    }
    int result = 0;
    for (;;) {
        if (::waitid(by, id, &info, WEXITED | __WALL) == 0) {
            wait_status = wait_status_of(info.si_code, info.si_status);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EINVAL && by != P_PID) {
            // A kernel before 5.4 cannot wait on a pidfd. The pid still
            // names the keeper: it has not been reaped.
            by = P_PID;
            id = static_cast<id_t>(child.keeper_pid);
            continue;
        }
        result = errno;
        break;
    }
    // The pidfd is closed and the pid cleared on success and on failure alike.
    child.keeper_pidfd.reset();
    child.keeper_pid = -1;
    return result;
}

int StartedChild::read_exit(int& wait_status) noexcept {
    KeeperExit exit{};
    ssize_t got;
    do {
        // MSG_DONTWAIT keeps this a check, never a wait.
        got = ::recv(child_.channel.get(), &exit, sizeof exit, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // not yet
    // A record, a receive error or a zero-byte end (the keeper gone) all settle the exit, so
    // exit_fd() returns -1 and the poll stops watching the channel. A zero-byte end gives ECHILD
    // below.
    exit_known_ = true;
    if (got < 0) return errno;
    if (got != static_cast<ssize_t>(sizeof exit)) return ECHILD;
    wait_status = wait_status_of(exit.code, exit.status);
    return 0;
}

void StartedChild::finish(bool done) noexcept {
    if (finished_) return;
    finished_ = true;
    // The end release is chosen whenever the exit was not read, even if the caller passed done.
    const char release = done && exit_known_ ? kReleaseDone : kReleaseEnd;
    (void)::send(child_.channel.get(), &release, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    int status = 0;
    (void)reap_keeper(child_, status);
    child_.channel.reset();
}

}  // namespace krovel::providers
