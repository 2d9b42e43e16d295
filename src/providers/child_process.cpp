#include "providers/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>

#include "error/sdk_error.hpp"
#include "providers/child_launch.hpp"
#include "providers/child_reap.hpp"
#include "providers/child_streams.hpp"

extern char** environ;

namespace krovel::providers {

namespace {

std::string os_text(int code) { return SdkError::io_os(code).text(); }

// Creates a close-on-exec pipe whose two ends are both above the standard
// streams, so that placing them on 0-2 in the child is always a real copy
// (which clears close-on-exec on it) even when the host runs with a
// standard stream closed. Both ends are made under the descriptor
// registry's lock, so a child the host forks meanwhile keeps neither.
int make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
    const OwnedFd::Creation creating;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.adopt(creating, fds[0]);
    write_end.adopt(creating, fds[1]);
    for (OwnedFd* end : {&read_end, &write_end}) {
        if (end->get() < 3) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return errno;
            end->adopt(creating, moved);
        }
    }
    return 0;
}

bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Looks `program` up as execvp would, but in the given PATH value (the
// child's), and only in its absolute directories: an empty or relative entry
// would make a bare name resolve to a file under the current directory, so
// such entries are skipped. A name with "/" is used as given. Returns the
// path to start, or an errno value.
Result<std::string, int> find_program(const std::string& program, std::string_view path) {
    if (program.empty()) return ENOENT;
    if (program.find('/') != std::string::npos) return program;
    int failure = ENOENT;
    for (size_t start = 0; start <= path.size();) {
        const size_t colon = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, colon - start);
        start = colon + 1;
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        candidate += '/';
        candidate += program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
    }
    return failure;
}

ChildError failure(ChildError::Stage stage, std::string description) {
    return ChildError{stage, std::move(description)};
}

using Clock = std::chrono::steady_clock;

// `limit` after `now`, saturated at the latest time the clock holds.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return now;
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// The poll time-out that wakes at `deadline` (rounded up to whole
// milliseconds, so the loop does not spin just before it).
int poll_timeout(Clock::time_point now, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string timed_out(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 != 0) return "timed out after " + std::to_string(ms) + " milliseconds";
    const auto secs = ms / 1000;
    return "timed out after " + std::to_string(secs) + (secs == 1 ? " second" : " seconds");
}

// The child's environment, the host's with `env` set on top, and the search
// path a bare program name is looked up on: the child's PATH, or
// "/bin:/usr/bin" when it has none.
struct ChildEnvironment {
    std::vector<std::string> entries;  // "NAME=value"
    std::string path;
};

ChildEnvironment child_environment(const std::map<std::string, std::string>& env) {
    ChildEnvironment out;
    std::string_view inherited_path;
    bool has_inherited_path = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (env.count(name) != 0) continue;
        out.entries.emplace_back(entry);
        if (name == "PATH" && eq != std::string_view::npos && !has_inherited_path) {
            inherited_path = entry.substr(eq + 1);
            has_inherited_path = true;
        }
    }
    if (const auto it = env.find("PATH"); it != env.end()) {
        out.path = it->second;
    } else {
        out.path = has_inherited_path ? std::string(inherited_path) : std::string("/bin:/usr/bin");
    }
    for (const auto& [name, value] : env) out.entries.push_back(name + "=" + value);
    return out;
}

// How long the wait for the child may last, and when it ends.
struct Deadline {
    std::chrono::milliseconds limit;
    Clock::time_point at;
};

// Serves the child's streams until both outputs have ended and the
// command's exit is known, then has the keeper reap the command. Past the
// deadline, or when serving a stream fails, the command's process group is
// killed and reaped and the wait fails. On success `wait_status` is set.
std::optional<ChildError> await_child(StartedChild& child, ChildStreams& streams, const Deadline& deadline,
                                      int& wait_status) {
    SigpipeBlock no_sigpipe;
    const auto fail = [&](ChildError error) {
        streams.close_all();
        child.finish(false);
        return error;
    };
    while (streams.open() || !child.exit_known()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline.at) return fail(failure(ChildError::Stage::Wait, timed_out(deadline.limit)));
        bool exit_ready = false;
        if (auto e = streams.serve(child.exit_fd(), poll_timeout(now, deadline.at), exit_ready)) return fail(*e);
        if (exit_ready) {
            if (const int e = child.read_exit(wait_status); e != 0) return fail(failure(ChildError::Stage::Wait, os_text(e)));
        }
    }
    child.finish(true);
    return std::nullopt;
}

}  // namespace

bool exited_successfully(int wait_status) noexcept {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ChildOutput, ChildError> run_child(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          std::span<const uint8_t> input, std::chrono::milliseconds time_limit,
                                          std::size_t output_cap) {
    using Stage = ChildError::Stage;

    // A NUL cannot cross into argv or envp; refuse rather than truncate.
    bool nul = contains_nul(program);
    for (const auto& a : args) nul = nul || contains_nul(a);
    for (const auto& [name, value] : env) nul = nul || contains_nul(name) || contains_nul(value);
    if (nul) {
        return failure(Stage::Launch, "a program name, argument or environment entry contains a NUL character");
    }
    const ChildEnvironment environment = child_environment(env);
    auto resolved = find_program(program, environment.path);
    if (!resolved.ok()) return failure(Stage::Launch, os_text(resolved.error()));
    const std::string path = std::move(resolved).value();

    // The child's ends of its standard streams, and the library's.
    OwnedFd in_r, in_w, out_r, out_w, err_r, err_w;
    if (int e = make_pipe(in_r, in_w); e != 0) return failure(Stage::Launch, os_text(e));
    if (int e = make_pipe(out_r, out_w); e != 0) return failure(Stage::Launch, os_text(e));
    if (int e = make_pipe(err_r, err_w); e != 0) return failure(Stage::Launch, os_text(e));
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto launched = launch_child(path, argv, environment.entries, {in_r.get(), out_w.get(), err_w.get()});
    if (!launched.ok()) return failure(Stage::Launch, os_text(launched.error()));

    // From here on the child exists and every return path reaps it.
    StartedChild child(std::move(launched).value());
    const Clock::time_point started = Clock::now();
    in_r.reset();
    out_w.reset();
    err_w.reset();
    ChildStreams streams(std::move(in_w), std::move(out_r), std::move(err_r), input, output_cap);
    if (int e = streams.start(); e != 0) return failure(Stage::Wait, os_text(e));

    ChildOutput output;
    if (auto e = await_child(child, streams, {time_limit, deadline_after(started, time_limit)}, output.wait_status))
        return std::move(*e);
    output.stdout_bytes = streams.take_stdout();
    output.stderr_bytes = streams.take_stderr();
    return output;
}

}  // namespace krovel::providers
