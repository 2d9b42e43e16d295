// A file descriptor with one owner, closed when the owner lets it go, and
// never kept by a child that the host forks.
//
// The library's descriptors for a key command (the ends of its pipes, the
// keeper's channel and pidfd; providers/child_process.hpp) must not outlive
// the library's own use of them in a copy of the host: a child forked while
// the library held the write end of the command's input would keep the
// command waiting for the end of its input, one holding an output's write end
// would keep the library waiting for the end of that output, and one holding
// the host's end of the channel would keep the keeper (and the command) alive
// after the host has gone, all for as long as that child lives.
//
// So every OwnedFd that holds a descriptor is entered in one process-wide
// registry, and a pthread_atfork handler closes every registered descriptor
// in the child, before fork returns there (the OwnedFd objects the child
// inherits then hold nothing). A descriptor is made and entered, and leaves
// the registry and is closed, inside a fork guard (process/fork_guard.hpp)
// and under the registry's lock: a fork waits for such a step to end, so it
// sees each descriptor either not yet made, or entered, or closed and gone,
// and the registry's lock free. The child never keeps one nor closes a
// number that a descriptor of the host's has taken since. A fork waits at
// most as long as one of these steps takes (a pipe, a socket pair, a clone,
// a close), never for a key command.
//
// Only fork() as the C library provides it runs the handler: a child made by
// a raw clone or by _Fork() keeps what it inherits. A child that calls execve
// at once (posix_spawn, vfork) loses them all anyway: each is close-on-exec.
//
// Moving and closing take the fork guard and the registry's lock; `get` and
// `open` do not. The handler is registered when the library is loaded; should
// that have failed (memory exhausted), `Creation`'s constructor registers it,
// and throws std::bad_alloc when it cannot. Nothing else throws.
#pragma once

namespace krovel::providers {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool open() const noexcept { return fd_ >= 0; }
    // Closes the descriptor held, if any.
    void reset() noexcept;

    // A fork guard and the registry's lock, held while descriptors are made:
    // no fork happens between the call that makes one and its `adopt`. Make
    // no other call under it (above all none that allocates or takes another
    // lock).
    class Creation {
    public:
        Creation();
        ~Creation();
        Creation(const Creation&) = delete;
        Creation& operator=(const Creation&) = delete;
    };

    // Closes the descriptor held, if any, and holds `fd` (one just made
    // under `creating`; -1 holds nothing).
    void adopt(const Creation& creating, int fd) noexcept;

private:
    friend struct FdRegistry;
    void close_locked() noexcept;
    void take_locked(OwnedFd& other) noexcept;

    int fd_ = -1;
    // Neighbours in the registry while a descriptor is held.
    OwnedFd* prev_ = nullptr;
    OwnedFd* next_ = nullptr;
};

}  // namespace krovel::providers
