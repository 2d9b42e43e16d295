// Starting the key command, through a keeper (providers/child_keeper.hpp).
//
// `launch_child` creates the keeper with clone(CLONE_VM | CLONE_PIDFD) and
// an exit signal of 0, and waits until the keeper reports that the command
// has called execve, or why it could not. While it waits the calling thread
// has every signal blocked and cancellation disabled: the keeper reads the
// plan on this thread's stack, and shares this thread's errno until then.
//
// Needs Linux 5.4 or later (pidfds from clone, polled and waited on).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "providers/owned_fd.hpp"

namespace krovel::providers {

// Descriptors of ours, each above 2, that become the command's standard
// input, output and error.
struct ChildStdio {
    int in;
    int out;
    int err;
};

// The stacks the keeper and the command run on, each above a guard page;
// unmapped when released, which must wait until the keeper has been reaped.
class ChildStacks {
public:
    ChildStacks() noexcept;
    ChildStacks(ChildStacks&& other) noexcept;
    ChildStacks& operator=(ChildStacks&&) = delete;
    ChildStacks(const ChildStacks&) = delete;
    ChildStacks& operator=(const ChildStacks&) = delete;
    ~ChildStacks();

    int error() const noexcept { return error_; }  // 0, or why mapping failed
    void* keeper_top() const noexcept;
    void* command_top() const noexcept;

private:
    char* base_ = nullptr;
    size_t page_ = 0;
    int error_ = 0;
};

// A started keeper and its command.
struct LaunchedChild {
    pid_t keeper_pid = -1;
    OwnedFd keeper_pidfd;  // close-on-exec
    OwnedFd channel;       // our end of the channel to the keeper; close-on-exec
    ChildStacks stacks;
};

// Starts `path` with `argv` (its first element the program's name) and
// `envp` ("NAME=value" entries) and `stdio` as its standard streams. Returns
// the started keeper, or the errno of the failure; on failure no process is
// left running or unreaped.
Result<LaunchedChild, int> launch_child(const std::string& path, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& envp, ChildStdio stdio);

}  // namespace krovel::providers
