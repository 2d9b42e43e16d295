/*
 * Drives the parent's ends of the child's pipes from repeated calls to serve. Each call polls up
 * to four descriptors: input, both outputs and the caller's exit descriptor. It writes whatever
 * the input pipe accepts, drains each readable output up to the cap, and reports whether the exit
 * descriptor fired. Streams close one by one as they finish, and open() turns false once all three
 * are closed. SigpipeBlock brackets these calls so that a write to a closed input yields EPIPE
 * rather than a signal.
 */
#include "providers/child_streams.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "error/sdk_error.hpp"

namespace krovel::providers {

namespace {

std::string os_text(int code) { return SdkError::io_os(code).text(); }

ChildError failure(ChildError::Stage stage, std::string description) {
    return ChildError{stage, std::move(description)};
}

// Reads the current flags first so the other status flags are kept.
int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

// More means the descriptor would block, so the caller waits for the next poll.
enum class ReadState { More, Eof, OverCap, Error };

// Reads what is available into `buf`, never past cap + 1 bytes.
template <class Buffer>
ReadState drain(int fd, Buffer& buf, size_t cap, int& error) {
    for (;;) {
        const size_t old = buf.size();
        // old never exceeds cap here, because an overflow returns at once. Example: with cap
        // 1048576 and 1048570 bytes held, chunk is 7. A stream of exactly cap bytes then reaches
        // its end, while one byte more makes the size cap + 1 and gives OverCap.
        const size_t chunk = std::min<size_t>(64 * 1024, cap + 1 - old);
        buf.resize(old + chunk);
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(buf.data()) + old, chunk);
        if (n > 0) {
            buf.resize(old + static_cast<size_t>(n));
            if (buf.size() > cap) return ReadState::OverCap;
            continue;
        }
        // Drops the unused space grown for the failed or empty read.
        buf.resize(old);
        if (n == 0) return ReadState::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::More;
        error = errno;
        return ReadState::Error;
    }
}

}  // namespace

ChildStreams::ChildStreams(OwnedFd in, OwnedFd out, OwnedFd err, std::span<const uint8_t> input,
                           size_t output_cap) noexcept
    : in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), input_(input), output_cap_(output_cap) {}

int ChildStreams::start() noexcept {
    for (const OwnedFd* fd : {&in_, &out_, &err_}) {
        if (int e = set_nonblocking(fd->get()); e != 0) return e;
    }
    // Closing at once gives the child end-of-file on an empty request.
    if (input_.empty()) in_.reset();
    return 0;
}

void ChildStreams::close_all() noexcept {
    in_.reset();
    out_.reset();
    err_.reset();
}

std::optional<ChildError> ChildStreams::serve(int exit_fd, int timeout_ms, bool& exit_ready) {
    // Closed streams are -1 and get no slot, so their slot stays -1.
    struct pollfd fds[4];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
    const auto add = [&](int fd, short events, int& slot) {
        if (fd < 0) return;
        slot = static_cast<int>(count);
        fds[count++] = {fd, events, 0};
    };
    add(in_.get(), POLLOUT, in_slot);
    add(out_.get(), POLLIN, out_slot);
    add(err_.get(), POLLIN, err_slot);
    add(exit_fd, POLLIN, exit_slot);
    // An interrupted poll counts as an empty round: no failure, and exit_ready is left as it was.
    if (::poll(fds, count, timeout_ms) < 0) {
        if (errno == EINTR) return std::nullopt;
        return failure(ChildError::Stage::Wait, os_text(errno));
    }
    // Any revents counts, POLLHUP and POLLERR included, so a closed peer is still served and the
    // read or write reports its end or error.
    const auto ready = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };
    if (ready(in_slot)) {
        if (auto e = write_input()) return e;
    }
    if (ready(out_slot)) {
        if (auto e = read_output(true)) return e;
    }
    if (ready(err_slot)) {
        if (auto e = read_output(false)) return e;
    }
    exit_ready = ready(exit_slot);
    return std::nullopt;
}

std::optional<ChildError> ChildStreams::write_input() {
    // The write may be partial, and written_ carries the offset into the next round.
    const ssize_t n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
    if (n >= 0) {
        written_ += static_cast<size_t>(n);
        if (written_ == input_.size()) in_.reset();
        return std::nullopt;
    }
    // A full pipe is retried on the next POLLOUT. EPIPE from a child that closed its input becomes
    // a Write failure.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return failure(ChildError::Stage::Write, os_text(errno));
}

std::optional<ChildError> ChildStreams::read_output(bool is_stdout) {
    OwnedFd& fd = is_stdout ? out_ : err_;
    int e = 0;
    const ReadState s = is_stdout ? drain(fd.get(), stdout_, output_cap_, e) : drain(fd.get(), stderr_, output_cap_, e);
    switch (s) {
        case ReadState::More:
            return std::nullopt;
        case ReadState::Eof:
            // Closing the end at end-of-file lets open() turn false once every stream is done.
            fd.reset();
            return std::nullopt;
        case ReadState::Error:
            return failure(ChildError::Stage::Wait, os_text(e));
        case ReadState::OverCap:
            break;
    }
    // Example: "standard output exceeded the limit of 1048576 bytes".
    return failure(ChildError::Stage::Wait, std::string(is_stdout ? "standard output" : "standard error") +
                                                " exceeded the limit of " + std::to_string(output_cap_) + " bytes");
}

SigpipeBlock::SigpipeBlock() noexcept {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Checked before blocking, so that a SIGPIPE that was pending earlier is not consumed by the
    // destructor.
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    const int saved_errno = errno;
    if (!was_pending_) {
        const struct timespec zero = {0, 0};
        for (;;) {
            // A zero timeout makes each call a check. The loop takes every pending SIGPIPE and
            // stops at the first failure other than EINTR, such as none pending.
            const int r = ::sigtimedwait(&set_, nullptr, &zero);
            if (r == SIGPIPE) continue;
            if (r < 0 && errno == EINTR) continue;
            break;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    // Restored so the caller's errno survives the guard's end.
    errno = saved_errno;
}

}  // namespace krovel::providers
