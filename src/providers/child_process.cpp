#include "providers/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "error/sdk_error.hpp"

extern char** environ;

namespace krovel::providers {

namespace {

std::string os_text(int code) { return SdkError::io_os(code).text(); }

// An owned descriptor, closed when released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Creates a close-on-exec pipe whose two ends are both above the standard
// streams, so that placing them on 0-2 in the child is always a real dup2
// (which clears close-on-exec on the copy) even when the host runs with a
// standard stream closed.
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() < 3) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return errno;
            end->reset(moved);
        }
    }
    return 0;
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Looks `program` up as execvp would, but in the given PATH value (the
// child's). Returns the path to start, or an errno value.
Result<std::string, int> find_program(const std::string& program, std::string_view path) {
    if (program.empty()) return ENOENT;
    if (program.find('/') != std::string::npos) return program;
    int failure = ENOENT;
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return failure;
}

// SIGPIPE blocked in the calling thread for the guard's lifetime. A SIGPIPE
// that became pending meanwhile (raised by our own write to a closed pipe) is
// consumed before the old mask returns, unless one was already pending before.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        const int saved_errno = errno;
        if (!was_pending_) {
            const struct timespec zero = {0, 0};
            for (;;) {
                const int r = ::sigtimedwait(&set_, nullptr, &zero);
                if (r == SIGPIPE) continue;
                if (r < 0 && errno == EINTR) continue;
                break;
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved_errno;
    }

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The started child until it has been waited for. A call that ends before
// that (an early return, or an exception such as memory exhaustion) kills
// and reaps it, so no path leaves a running child or a zombie behind.
class StartedChild {
public:
    explicit StartedChild(pid_t pid) noexcept : pid_(pid) {}
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    ~StartedChild() { kill_and_reap(); }

    void kill_and_reap() noexcept {
        if (pid_ > 0) providers::kill_and_reap(pid_);
        pid_ = -1;
    }
    // The child has been waited for, or cannot be: nothing is left to do.
    void release() noexcept { pid_ = -1; }

private:
    pid_t pid_;
};

enum class ReadState { More, Eof, OverCap, Error };

// Reads what is available into `buf`, never past cap + 1 bytes.
template <class Buffer>
ReadState drain(int fd, Buffer& buf, size_t cap, int& error) {
    for (;;) {
        const size_t old = buf.size();
        const size_t chunk = std::min<size_t>(64 * 1024, cap + 1 - old);
        buf.resize(old + chunk);
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(buf.data()) + old, chunk);
        if (n > 0) {
            buf.resize(old + static_cast<size_t>(n));
            if (buf.size() > cap) return ReadState::OverCap;
            continue;
        }
        buf.resize(old);
        if (n == 0) return ReadState::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::More;
        error = errno;
        return ReadState::Error;
    }
}

ChildError failure(ChildError::Stage stage, std::string description) {
    return ChildError{stage, std::move(description)};
}

}  // namespace

bool exited_successfully(int wait_status) noexcept {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ChildOutput, ChildError> run_child(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          std::span<const uint8_t> input, std::size_t output_cap) {
    using Stage = ChildError::Stage;

    // A NUL cannot cross into argv or envp; refuse rather than truncate.
    bool nul = contains_nul(program);
    for (const auto& a : args) nul = nul || contains_nul(a);
    for (const auto& [name, value] : env) nul = nul || contains_nul(name) || contains_nul(value);
    if (nul) {
        return failure(Stage::Launch, "a program name, argument or environment entry contains a NUL character");
    }

    // The child's environment: the host's, with `env` set on top.
    std::vector<std::string> entries;
    std::string_view inherited_path;
    bool has_inherited_path = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (env.count(name) != 0) continue;
        entries.emplace_back(entry);
        if (name == "PATH" && eq != std::string_view::npos && !has_inherited_path) {
            inherited_path = entry.substr(eq + 1);
            has_inherited_path = true;
        }
    }
    std::string child_path;
    if (const auto it = env.find("PATH"); it != env.end()) {
        child_path = it->second;
    } else {
        child_path = has_inherited_path ? std::string(inherited_path) : std::string("/bin:/usr/bin");
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);

    auto resolved = find_program(program, child_path);
    if (!resolved.ok()) return failure(Stage::Launch, os_text(resolved.error()));
    const std::string path = std::move(resolved).value();

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (int e = make_pipe(in_r, in_w); e != 0) return failure(Stage::Launch, os_text(e));
    if (int e = make_pipe(out_r, out_w); e != 0) return failure(Stage::Launch, os_text(e));
    if (int e = make_pipe(err_r, err_w); e != 0) return failure(Stage::Launch, os_text(e));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return failure(Stage::Launch, os_text(e));
    if (int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return failure(Stage::Launch, os_text(e));
    }
    sigset_t empty_mask, default_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    int rc = ::posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty_mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &default_signals);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return failure(Stage::Launch, os_text(rc));

    // From here on the child exists and every return path reaps it.
    StartedChild child(pid);
    in_r.reset();
    out_w.reset();
    err_w.reset();
    for (const Fd* fd : {&in_w, &out_r, &err_r}) {
        if (int e = set_nonblocking(fd->get()); e != 0) {
            child.kill_and_reap();
            return failure(Stage::Wait, os_text(e));
        }
    }

    ChildOutput output;
    size_t written = 0;
    if (input.empty()) in_w.reset();
    {
        SigpipeBlock no_sigpipe;
        while (in_w.open() || out_r.open() || err_r.open()) {
            struct pollfd fds[3];
            nfds_t count = 0;
            int in_slot = -1, out_slot = -1, err_slot = -1;
            if (in_w.open()) {
                in_slot = static_cast<int>(count);
                fds[count++] = {in_w.get(), POLLOUT, 0};
            }
            if (out_r.open()) {
                out_slot = static_cast<int>(count);
                fds[count++] = {out_r.get(), POLLIN, 0};
            }
            if (err_r.open()) {
                err_slot = static_cast<int>(count);
                fds[count++] = {err_r.get(), POLLIN, 0};
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                child.kill_and_reap();
                return failure(Stage::Wait, os_text(e));
            }
            if (in_slot >= 0 && fds[in_slot].revents != 0) {
                const ssize_t n = ::write(in_w.get(), input.data() + written, input.size() - written);
                if (n >= 0) {
                    written += static_cast<size_t>(n);
                    if (written == input.size()) in_w.reset();
                } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    const int e = errno;
                    in_w.reset();
                    out_r.reset();
                    err_r.reset();
                    child.kill_and_reap();
                    return failure(Stage::Write, os_text(e));
                }
            }
            const struct {
                int slot;
                Fd* fd;
                bool is_stdout;
            } readers[] = {{out_slot, &out_r, true}, {err_slot, &err_r, false}};
            for (const auto& rd : readers) {
                if (rd.slot < 0 || fds[rd.slot].revents == 0) continue;
                int e = 0;
                const ReadState s = rd.is_stdout ? drain(rd.fd->get(), output.stdout_bytes, output_cap, e)
                                                 : drain(rd.fd->get(), output.stderr_bytes, output_cap, e);
                if (s == ReadState::Eof) rd.fd->reset();
                if (s == ReadState::Error) {
                    child.kill_and_reap();
                    return failure(Stage::Wait, os_text(e));
                }
                if (s == ReadState::OverCap) {
                    child.kill_and_reap();
                    return failure(Stage::Wait, std::string(rd.is_stdout ? "standard output" : "standard error") +
                                                    " exceeded the limit of " + std::to_string(output_cap) +
                                                    " bytes");
                }
            }
        }
    }

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno == EINTR) continue;
        const int e = errno;
        child.release();
        return failure(Stage::Wait, os_text(e));
    }
    child.release();
    output.wait_status = status;
    return output;
}

}  // namespace krovel::providers
