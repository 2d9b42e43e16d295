// Waiting for the key command, and ending it.
//
// `StartedChild` holds a started keeper (providers/child_keeper.hpp) until
// it has been reaped. The command's exit arrives on the channel; once the
// caller is done with the command's outputs it releases the keeper, which
// then reaps the command and exits, and the keeper is reaped through its
// pidfd (waitid with P_PIDFD and __WALL, as its exit signal is not SIGCHLD),
// so the wait can only ever take this keeper's status, never that of
// another child of the host.
//
// A release that is not "done" (a time limit, a failure, or a call that
// ends early by any path, exceptions included) has the keeper kill the
// command's whole process group, the command still unreaped so that the
// group's id cannot name another group, before it reaps the command. No
// path leaves a running command, keeper or zombie behind.
#pragma once

#include "providers/child_launch.hpp"

namespace krovel::providers {

// Waits for the keeper to exit and reaps it; returns 0, or the errno of the
// failed wait. `wait_status` is the keeper's own, in waitpid's encoding.
int reap_keeper(LaunchedChild& child, int& wait_status) noexcept;

class StartedChild {
public:
    explicit StartedChild(LaunchedChild child) noexcept : child_(std::move(child)) {}
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    ~StartedChild() { finish(false); }

    // Readable once the command's exit is known, or the keeper has gone;
    // -1 once the exit has been read.
    int exit_fd() const noexcept { return exit_known_ || finished_ ? -1 : child_.channel.get(); }
    bool exit_known() const noexcept { return exit_known_; }

    // Reads the command's exit once `exit_fd()` is readable: 0 with
    // `wait_status` set in waitpid's encoding, or an errno value (ECHILD
    // when the keeper has gone without telling).
    int read_exit(int& wait_status) noexcept;

    // Releases the keeper and reaps it. `done` (honoured only once the exit
    // is known) leaves the command's process group alone; otherwise the
    // keeper kills it. Nothing when done already.
    void finish(bool done) noexcept;

private:
    LaunchedChild child_;
    bool exit_known_ = false;
    bool finished_ = false;
};

}  // namespace krovel::providers
