// Running a child process with piped standard streams, for the key command.
//
// `run_child` starts `program` directly (never through a shell) with `args`
// as its arguments and the host's environment plus `env` on top (an entry of
// `env` replaces an inherited variable of the same name). A program name
// without "/" is looked up in the directories of the PATH the child will
// have, that is `env`'s PATH when it sets one, else the host's, else
// "/bin:/usr/bin"; only absolute entries are searched (an empty or relative
// one would search the current directory). A name with "/" is used as a
// path, as given.
//
// The child keeps only its three standard streams: every pipe end is
// close-on-exec and all other descriptors are closed in the child, so no
// descriptor leaks into children started by other threads at the same time.
// The child starts in a process group of its own, with an empty signal mask,
// default SIGPIPE and SIGCHLD handling, and every other signal that the host
// handles back at its default action.
//
// A child that the host forks meanwhile (fork() on another thread: a worker
// pool, a prefork server) keeps none of the library's descriptors for the
// command: the ends of its pipes and the keeper's channel and pidfd are
// closed in that child as fork returns there (providers/owned_fd.hpp). So the
// command sees the end of its input as soon as the request is written, the
// library sees the end of its outputs when it exits, and the keeper sees the
// host go when the host goes, however long such a child lives. Such a fork
// waits at most for one of those descriptors to be made or closed.
//
// The child is not the host's child but a keeper's (providers/child_keeper.hpp):
// the host's child is the keeper, a process sharing the host's memory that
// reports its own exit with no signal and never calls execve, so it keeps
// that exit signal. Hence, whatever the host's SIGCHLD disposition (SIG_IGN
// and SA_NOCLDWAIT included), the kernel reaps neither on the host's behalf,
// a host's SIGCHLD handler is not called for either, and a host's
// waitpid(-1, ...) without __WALL sees neither. The keeper collects the
// command's exit status and passes it on; the keeper is waited for through
// its pidfd. Needs Linux 5.4 or later.
//
// One poll loop writes `input` to the child's standard input (then closes
// it) while draining its standard output and standard error, so neither side
// can block the other whatever the sizes (providers/child_streams.hpp). Each
// collected stream is capped at `output_cap` bytes. A write to a child that
// closed its input fails with EPIPE; SIGPIPE is blocked in the calling thread
// for the duration and a SIGPIPE raised by that write is consumed, so the
// host never receives it and no process-wide signal disposition changes.
//
// The whole wait is bounded by `time_limit`, counted from the start of the
// child: a child that has not exited, or whose outputs have not reached their
// end (a process it started may hold them open), by then is killed together
// with its whole process group (so its own children, holding its output or
// not, end too), and the call fails at the waiting stage with "timed out
// after ...". A limit of zero fails at once. The child stays unreaped until
// both outputs have ended or the limit has passed, so that its group's id
// cannot name another group when the group is killed.
//
// Every path that started a child has it reaped (its whole group killed
// first on the failure paths) and reaps the keeper, so no zombie is left
// behind, and no other child of the host is ever reaped. Thread-safe: all
// state is local.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"

namespace krovel::providers {

struct ChildOutput {
    int wait_status = 0;               // in the form waitpid reports it
    crypto::SecureBuffer stdout_bytes;  // may carry key material: wiped when released
    std::string stderr_bytes;
};

struct ChildError {
    enum class Stage {
        Launch,  // the child could not be started (nothing to reap)
        Write,   // writing standard input failed (the child was killed and reaped)
        Wait,    // polling, reading, an output over the cap, the time limit, or waiting failed (killed and reaped)
    };
    Stage stage;
    std::string description;  // the system's description, e.g. "Broken pipe (os error 32)"
};

inline constexpr std::size_t kChildOutputCap = std::size_t{1} << 20;

Result<ChildOutput, ChildError> run_child(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          std::span<const uint8_t> input, std::chrono::milliseconds time_limit,
                                          std::size_t output_cap = kChildOutputCap);

// True when the status reports a normal exit with code 0.
bool exited_successfully(int wait_status) noexcept;

}  // namespace krovel::providers
