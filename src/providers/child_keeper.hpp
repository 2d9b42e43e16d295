// The keeper: the process between the host and the key command.
//
// The host does not start the command as its own child. Its child is the
// keeper, created with an exit signal of 0 and never calling execve, so it
// keeps that exit signal (execve would reset it to SIGCHLD): the kernel
// never reaps the keeper on the host's behalf whatever the host's SIGCHLD
// disposition (SIG_IGN and SA_NOCLDWAIT included), sends the host no
// SIGCHLD when it exits, and a host's waitpid(-1, ...) without __WALL does
// not see it. The host waits for the keeper through its pidfd. The command
// is the keeper's child: its exit status is the keeper's to collect, with
// SIGCHLD at its default action in the keeper, and is passed on to the host.
//
// The keeper shares the host's memory (CLONE_VM, as a thread would) but
// runs as a process of its own, on a stack of its own, with every signal
// blocked; its code makes direct system calls only (providers/raw_syscall.hpp).
// It keeps no descriptor of the host's but its end of the channel and, until
// the command has started, the command's three standard streams: it closes
// its copies of all others first of all (among them may be the ends of
// another command's pipes), and starts no command when it cannot.
//
// The keeper starts the command with clone(CLONE_VM | CLONE_VFORK), as
// posix_spawn does, so the command shares memory with it until execve. The
// command puts itself in a process group of its own, gets the three stdio
// descriptors as its standard streams and no other descriptor, every signal
// with a handler and SIGPIPE set back to the default action (ignored ones stay
// ignored; SIGCHLD is at its default already), and an empty signal mask.
//
// The channel is a SOCK_SEQPACKET socket pair, one message per write:
// - keeper to host, first: `KeeperStarted`, sent once the command has called
//   execve or failed to start (in which case the keeper then exits);
// - keeper to host, once the command has exited: `KeeperExit`. The keeper
//   does not reap the command yet: it stays a zombie, holding its pid and so
//   its process group's id, which therefore cannot name another group;
// - host to keeper, last: one byte. `kReleaseDone` (sent only after
//   `KeeperExit`) has the keeper reap the command and exit. Anything else,
//   or the end of the channel (the host has gone), has it kill the
//   command's whole process group and the command itself first.
#pragma once

#include <cstdint>

namespace krovel::providers {

// Everything the keeper and the command need, prepared before the keeper
// exists. The keeper reads it only until it sends `KeeperStarted`.
struct KeeperPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stdio[3];           // become the command's 0, 1 and 2; each above 2
    int channel;            // the keeper's end of the channel
    void* command_stack;    // the top of the stack the command starts on
    int command_error = 0;  // set by the command when it cannot reach execve
};

struct KeeperStarted {
    int32_t pid_or_error;  // > 0: the command's pid; otherwise minus the errno of the failure
};

struct KeeperExit {
    int32_t code;    // waitid's si_code: CLD_EXITED, CLD_KILLED or CLD_DUMPED
    int32_t status;  // waitid's si_status: the exit code or the signal
};

inline constexpr char kReleaseDone = 'd';
inline constexpr char kReleaseEnd = 'e';

// The keeper's code, for clone; `plan` is a KeeperPlan. Never returns.
int keeper_main(void* plan);

}  // namespace krovel::providers
