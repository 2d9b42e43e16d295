// One client used on both sides of a fork, as a host that forks after using
// a client would (a worker pool, a prefork server): the client has made a
// call, so it keeps a connection; the process forks; parent and child call
// the same client at once. Each answer echoes its request, so an answer
// read by the wrong process shows.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// How one process's calls went.
struct Tally {
    int32_t failed = 0;
    int32_t crossed = 0;  // answered with the answer to another process's call
    int32_t made = 0;
};

// One call naming itself `id` in its request; the answer echoes it.
using Call = std::function<char*(const krovel_sdk_client*, const std::string& id)>;

// `count` calls tagged `tag`; an answer is crossed when it does not echo its
// own call's id or names a call tagged `other`. No test assertion here: it
// runs in the forked child too.
Tally make_calls(const Call& call, const krovel_sdk_client* client, const std::string& tag,
                 const std::string& other, int count) {
    Tally tally;
    for (int i = 0; i < count; ++i) {
        const std::string id = tag + "-" + std::to_string(i);
        char* answer = call(client, id);
        ++tally.made;
        if (answer == nullptr) {
            ++tally.failed;
            continue;
        }
        const std::string_view text(answer);
        if (text.find("\"resource_id\":\"" + id + "\"") == std::string_view::npos ||
            text.find("\"" + other + "-") != std::string_view::npos)
            ++tally.crossed;
        krovel_sdk_string_free(answer);
    }
    return tally;
}

std::string options_for(const ServiceFixture& service, bool managed_key) {
    std::string options = R"({"base_url":")" + service.base_url() + R"(","timeout_secs":5)";
    if (managed_key) {
        options += R"(,"managed_symmetric_key_providers":[{"kind":"command","name":"cmd","command":")"
                   KROVEL_KEY_COMMAND_HELPER R"(","args":["key"]}])";
    }
    return options + "}";
}

struct Case {
    const char* name;
    HttpFixture::Tls tls;
    bool managed_key;
    Call call;
    int calls;        // by the parent, and by the child unless it only frees the client
    bool child_calls;  // the child frees the client it inherited afterwards, or at once
};

// Parent and child each get their own answers, every one of them, and use
// connections of their own: the parent goes on with the connection it had
// before the fork, untouched by the child (which writes nothing on it, and
// sends no TLS close on it when it frees the client it inherited).
TEST(ClientAcrossFork, EachProcessKeepsToItsOwnConnections) {
    // A protection makes six requests, and starts a key command.
    const Case cases[] = {
        {"plain client", HttpFixture::Tls::Off, false, resolve_policy, 300, true},
        {"plain client over TLS", HttpFixture::Tls::On, false, resolve_policy, 300, true},
        {"client with a managed key", HttpFixture::Tls::Off, true, protect_with_managed_key, 50, true},
        {"client over TLS freed in the child without a call", HttpFixture::Tls::On, false, resolve_policy, 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service(c.tls);
        krovel::client::testing::set_root_certificates_file(service.http().certificate_file());
        Handle client = make_client(options_for(service, c.managed_key));
        krovel::client::testing::set_root_certificates_file("");
        ASSERT_NE(client, nullptr);

        const Tally before = make_calls(c.call, client.get(), "before", "child", 1);
        ASSERT_EQ(before.failed, 0) << last_message();
        ASSERT_EQ(before.crossed, 0);
        const size_t kept = service.requests().back().connection;

        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Nothing here may return into the test framework.
            ::close(report[0]);
            const Tally tally = make_calls(c.call, client.get(), "child", "parent", c.child_calls ? c.calls : 0);
            krovel_sdk_client_free(client.release());
            const bool sent = ::write(report[1], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally);
            ::_exit(sent ? 0 : 1);
        }
        ::close(report[1]);
        const Tally parent = make_calls(c.call, client.get(), "parent", "child", c.calls);
        Tally in_child{-1, -1, -1};
        const ssize_t got = ::read(report[0], &in_child, sizeof in_child);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof in_child));

        EXPECT_EQ(parent.failed, 0);
        EXPECT_EQ(parent.crossed, 0);
        EXPECT_EQ(in_child.made, c.child_calls ? c.calls : 0);
        EXPECT_EQ(in_child.failed, 0);
        EXPECT_EQ(in_child.crossed, 0);

        // After the child is done, the parent still calls on the connection
        // it had before the fork; no request of the child's came on it.
        const Tally after = make_calls(c.call, client.get(), "after", "child", 1);
        EXPECT_EQ(after.failed, 0) << last_message();
        size_t parents = 0, parents_elsewhere = 0, childs = 0, childs_on_kept = 0;
        for (const auto& request : service.requests()) {
            if (request.body.find("\"parent-") != std::string::npos ||
                request.body.find("\"after-") != std::string::npos) {
                ++parents;
                if (request.connection != kept) ++parents_elsewhere;
            } else if (request.body.find("\"child-") != std::string::npos) {
                ++childs;
                if (request.connection == kept) ++childs_on_kept;
            }
        }
        EXPECT_EQ(parents_elsewhere, 0u) << "of " << parents << " parent requests";
        EXPECT_EQ(childs_on_kept, 0u) << "of " << childs << " child requests";
        EXPECT_GE(parents, static_cast<size_t>(c.calls + 1));
        EXPECT_GE(childs, static_cast<size_t>(c.child_calls ? c.calls : 0));
    }
}

// The client's connections to the service, as seen from this process: the
// descriptors of sockets whose peer is the service's port. The sockets are
// found by inode, from /proc/net/tcp and the names of /proc/self/fd, so that
// no call is made on a descriptor the test server's threads may be closing
// at the same moment.
std::vector<int> connections_to(uint16_t port) {
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inode != 0)
            inodes.insert(inode);
    }
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0)
            out.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return out;
}

// A program the host starts (posix_spawn, system, fork and exec) must not
// inherit the client's connections: holding one, it would keep the TCP
// connection open after the client closed it, for as long as it runs.
// libcurl opens its sockets without close-on-exec.
TEST(ClientAcrossExec, ConnectionsAreClosedOnExec) {
    ServiceFixture service;
    Handle client = make_client(service.client_options());
    krovel::testing::take(resolve_policy(client.get(), "exec"));
    const std::vector<int> open = connections_to(service.http().port());
    ASSERT_FALSE(open.empty()) << "the client keeps no connection to look at";
    for (const int fd : open) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

}  // namespace
