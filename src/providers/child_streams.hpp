// The library's ends of the key command's standard streams.
//
// `ChildStreams` writes the request to the child's standard input (then
// closes it) while draining its standard output and standard error, all
// from one poll, so neither side can block the other whatever the sizes.
// Each output is capped; a read past the cap fails. The descriptors are
// non-blocking, and each is closed once it is done with (input written,
// output at its end).
//
// A write to a child that closed its input fails with EPIPE. Callers block
// SIGPIPE in the calling thread while they serve the streams (see
// `SigpipeBlock`), so the host never receives one.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/secure_buffer.hpp"
#include "providers/child_process.hpp"
#include "providers/owned_fd.hpp"

namespace krovel::providers {

class ChildStreams {
public:
    ChildStreams(OwnedFd in, OwnedFd out, OwnedFd err, std::span<const uint8_t> input, size_t output_cap) noexcept;

    // Makes the three descriptors non-blocking (and closes the input at once
    // when there is nothing to write): 0, or an errno value.
    int start() noexcept;

    // Whether any stream is still open: input to write or output to read.
    bool open() const noexcept { return in_.open() || out_.open() || err_.open(); }
    void close_all() noexcept;

    // Waits up to `timeout_ms` for a stream to be ready, or for `exit_fd`
    // (when >= 0) to become readable, and serves the ready streams. Sets
    // `exit_ready` when `exit_fd` was readable. Returns the failure, if any:
    // a write error (`Write`) or a poll or read error or an output over the
    // cap (`Wait`).
    std::optional<ChildError> serve(int exit_fd, int timeout_ms, bool& exit_ready);

    crypto::SecureBuffer take_stdout() noexcept { return std::move(stdout_); }
    std::string take_stderr() noexcept { return std::move(stderr_); }

private:
    std::optional<ChildError> write_input();
    std::optional<ChildError> read_output(bool is_stdout);

    OwnedFd in_;
    OwnedFd out_;
    OwnedFd err_;
    std::span<const uint8_t> input_;
    size_t written_ = 0;
    size_t output_cap_;
    crypto::SecureBuffer stdout_;  // may carry key material: wiped when released
    std::string stderr_;
};

// SIGPIPE blocked in the calling thread for the guard's lifetime. A SIGPIPE
// that became pending meanwhile (raised by our own write to a closed pipe) is
// consumed before the old mask returns, unless one was already pending before.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace krovel::providers
