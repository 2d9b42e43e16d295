// Programs the host starts while a client is in use (posix_spawn, system(),
// fork and exec), from a thread of its own while other threads are in calls
// and after the calls: such a program inherits no connection to the service
// and no descriptor of a key command (its pipes, its helper's channel, the
// helper's pidfd). What it may inherit is libcurl's: the wake-up socket pair
// that libcurl 7.88 opens without close-on-exec in every multi handle (one
// per libcurl handle of the client, which holds no more handles than it has
// had calls running at once), and, for the moment OpenSSL reads it while a
// TLS connection is set up, the trust store file, read-only.
//
// The started program is a shell that lists the descriptors it inherited and
// then, while it still holds them, the kernel's tables of TCP and AF_UNIX
// sockets: every inherited socket is told by its inode, even one the test
// process has closed meanwhile, and no call is made on a descriptor of the
// test process (its server threads open and close theirs at any time).
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/http_agent.hpp"
#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"
#include "support/tagged_calls.hpp"

namespace {

using krovel::testing::Handle;
using krovel::testing::HttpFixture;
using krovel::testing::last_message;
using krovel::testing::make_client;
using krovel::testing::protect_with_managed_key;
using krovel::testing::resolve_policy;
using krovel::testing::ServiceFixture;

// Runs `/bin/sh -c script` to its end; true when it exited with status 0.
using Start = bool (*)(const std::string& script);

bool exited_cleanly(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool start_with_posix_spawn(const std::string& script) {
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
    return exited_cleanly(pid);
}

bool start_with_system(const std::string& script) {
    const int status = std::system(script.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool start_with_fork_and_exec(const std::string& script) {
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execve("/bin/sh", argv, environ);
        ::_exit(127);
    }
    return exited_cleanly(pid);
}

// One descriptor the started program holds, as `ls -l /proc/self/fd` shows
// it: the link's mode (its open mode: "lr-x" read-only) and what it names.
struct Descriptor {
    int fd = -1;
    std::string mode;
    std::string target;
};

struct TcpSocket {
    unsigned local_port = 0;
    unsigned remote_port = 0;
};

struct UnixSocket {
    std::string type;  // "0001" stream, "0002" datagram, "0005" seqpacket
    std::string path;  // empty when unnamed
};

// What the started program wrote: its descriptors, then the socket tables
// by inode.
struct Report {
    std::vector<Descriptor> descriptors;
    std::map<unsigned long, TcpSocket> tcp;
    std::map<unsigned long, UnixSocket> unix_sockets;
};

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

unsigned port_of(const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
}

constexpr const char* kTablesMark = "== sockets";

Report read_report(const std::string& path) {
    Report report;
    std::ifstream in(path);
    bool tables = false;
    for (std::string line; std::getline(in, line);) {
        if (line == kTablesMark) {
            tables = true;
            continue;
        }
        if (!tables) {
            // "lrwx------ 1 user group 64 Jan  1 00:00 3 -> socket:[123]"
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;  // "total 0"
            const auto head = words_of(line.substr(0, arrow));
            if (head.size() < 2) continue;
            report.descriptors.push_back({std::stoi(head.back()), head.front(), line.substr(arrow + 4)});
            continue;
        }
        const auto fields = words_of(line);
        if (fields.size() < 7 || fields[0].back() != ':') continue;  // a heading
        if (fields[1].find(':') != std::string::npos) {
            // /proc/net/tcp: "sl: local remote st queues timer retransmits uid timeout inode ..."
            if (fields.size() >= 10) report.tcp[std::stoul(fields[9])] = {port_of(fields[1]), port_of(fields[2])};
        } else {
            // /proc/net/unix: "Num: RefCount Protocol Flags Type St Inode [Path]"
            report.unix_sockets[std::stoul(fields[6])] = {fields[4], fields.size() > 7 ? fields[7] : ""};
        }
    }
    return report;
}

// A directory for the reports, removed with what it holds.
struct Scratch {
    std::string dir;
    Scratch() {
        std::string name = ::testing::TempDir() + "krovel-spawn-XXXXXX";
        // As the kernel names it in /proc/self/fd.
        if (::mkdtemp(name.data()) != nullptr) dir = std::filesystem::canonical(name).string();
    }
    ~Scratch() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

// Starts the reporting program with `start`, its output going to `path`.
// The service listens on 127.0.0.1, so the IPv4 table holds every
// connection to it; any other socket counts as a fault.
Report run_report(Start start, const std::string& path) {
    const std::string script = "exec >'" + path + "' && ls -l /proc/self/fd && echo '" + kTablesMark +
                               "' && exec cat /proc/net/tcp /proc/net/unix";
    EXPECT_TRUE(start(script)) << script;
    return read_report(path);
}

// Judges one report. Passed over as the test's own: what the test process
// had before the client existed (`own`), the report's file, the lister's
// directory and the test server's end of a connection. Counted: unnamed
// AF_UNIX stream sockets, libcurl's wake-up sockets. Allowed: the trust
// store, read-only. Anything else is a fault.
struct Verdict {
    std::vector<std::string> faults;
    int wake_up_sockets = 0;
};

Verdict judge(const Report& report, const std::set<std::string>& own, const std::string& path, unsigned service_port,
              const std::string& trust_store) {
    Verdict verdict;
    for (const auto& d : report.descriptors) {
        if (own.count(d.target) != 0 || d.target == path) continue;
        if (d.target.rfind("/proc/", 0) == 0 && d.target.size() > 3 && d.target.substr(d.target.size() - 3) == "/fd")
            continue;
        const std::string seen = "descriptor " + std::to_string(d.fd) + " (" + d.mode + " " + d.target + ")";
        unsigned long inode = 0;
        if (std::sscanf(d.target.c_str(), "socket:[%lu]", &inode) == 1) {
            if (const auto tcp = report.tcp.find(inode); tcp != report.tcp.end()) {
                if (tcp->second.remote_port == service_port) {
                    verdict.faults.push_back(seen + ": a connection to the service");
                } else if (tcp->second.local_port != service_port) {
                    verdict.faults.push_back(seen + ": a TCP socket to port " +
                                             std::to_string(tcp->second.remote_port));
                }
                continue;
            }
            if (const auto local = report.unix_sockets.find(inode); local != report.unix_sockets.end()) {
                if (local->second.type == "0001" && local->second.path.empty()) {
                    ++verdict.wake_up_sockets;
                } else {
                    verdict.faults.push_back(seen + ": an AF_UNIX socket of type " + local->second.type +
                                             (local->second.path.empty() ? "" : " at " + local->second.path));
                }
                continue;
            }
            verdict.faults.push_back(seen + ": a socket neither TCP nor AF_UNIX");
        } else if (d.target == trust_store && d.mode.rfind("lr-x", 0) == 0) {
            continue;  // OpenSSL reading the trust store, read-only
        } else if (d.target.rfind("pipe:", 0) == 0) {
            verdict.faults.push_back(seen + ": a pipe");
        } else {
            verdict.faults.push_back(seen);
        }
    }
    return verdict;
}

TEST(ClientAcrossSpawn, ProgramsInheritNeitherConnectionsNorKeyCommandDescriptors) {
    struct Row {
        const char* name;
        Start start;
    };
    const Row rows[] = {
        {"posix_spawn", start_with_posix_spawn},
        {"system()", start_with_system},
        {"fork and exec", start_with_fork_and_exec},
    };
    constexpr int kCallers = 3;  // so the client makes at most three handles
    constexpr int kReportsDuringCalls = 4;

    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    ASSERT_EQ(scratch.dir.find('\''), std::string::npos);
    int reports = 0;
    const auto next_path = [&] { return scratch.dir + "/report-" + std::to_string(reports++); };

    ServiceFixture service(HttpFixture::Tls::On);
    const unsigned service_port = service.http().port();
    const std::string trust_store = service.http().certificate_file();

    // What a started program inherits from the test process itself (the
    // test runner's descriptors, the test server's wake-up pipe).
    std::set<std::string> own;
    for (const auto& d : run_report(start_with_posix_spawn, next_path()).descriptors) own.insert(d.target);

    krovel::client::testing::set_root_certificates_file(trust_store);
    const std::string options = R"({"base_url":")" + service.base_url() +
                                R"(","timeout_secs":10,"managed_symmetric_key_providers":)"
                                R"([{"kind":"command","name":"cmd","command":")" KROVEL_KEY_COMMAND_HELPER
                                R"(","args":["key"]}]})";
    Handle client = make_client(options);
    krovel::client::testing::set_root_certificates_file("");
    ASSERT_NE(client, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> calling{0}, made{0}, failed{0};
    std::mutex first_failure_mutex;
    std::string first_failure;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                char* answer =
                    i % 2 == 0 ? protect_with_managed_key(client.get(), id) : resolve_policy(client.get(), id);
                if (answer == nullptr && failed++ == 0) {
                    std::lock_guard<std::mutex> lock(first_failure_mutex);
                    first_failure = last_message();
                }
                krovel_sdk_string_free(answer);
                ++made;
                if (i == 0) ++calling;
            }
        });
    }
    const auto check = [&](const Row& row, const std::string& when) {
        SCOPED_TRACE(std::string(row.name) + ", " + when);
        const std::string path = next_path();
        const Report report = run_report(row.start, path);
        // The report is whole: the program listed its own output file, and
        // the socket tables hold the test server's listening socket.
        bool listed_output = false, listed_server = false;
        for (const auto& d : report.descriptors) listed_output |= d.fd == 1 && d.target == path;
        for (const auto& [inode, tcp] : report.tcp) listed_server |= tcp.local_port == service_port;
        EXPECT_TRUE(listed_output);
        EXPECT_TRUE(listed_server);
        const Verdict verdict = judge(report, own, path, service_port, trust_store);
        for (const auto& fault : verdict.faults) ADD_FAILURE() << "inherited " << fault;
        EXPECT_LE(verdict.wake_up_sockets, 2 * kCallers);
    };

    // While calls run: once every caller has had an answer (its handle and
    // connection exist), and while later calls open connections and run the
    // key command.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calling.load() < kCallers && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calling.load(), kCallers) << "callers that had an answer";
    for (int k = 0; k < kReportsDuringCalls; ++k) {
        for (const auto& row : rows) check(row, "during calls, report " + std::to_string(k));
    }
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0) << "of " << made.load() << " calls; the first: " << first_failure;

    // After the calls: the client keeps its idle handles and connections.
    for (const auto& row : rows) check(row, "after the calls");
}

}  // namespace
