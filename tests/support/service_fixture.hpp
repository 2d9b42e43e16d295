// The service as the local operations' tests see it: an in-process HTTP
// server answering every SDK route like the local stand-in service (its
// default answer file, request echo included), recording every request in
// order, and letting a test change any route's answer before the call:
//
//   ServiceFixture service;
//   service.patch(kPolicyResolveRoute, R"({"decision":{"allow":false}})");
//   service.set_status(kBootstrapRoute, 503);
//   Client client = service.client();
//   ... run the operation ...
//   EXPECT_EQ(service.routes(), (std::vector<std::string>{kBootstrapRoute}));
//   auto sent = service.requests()[1].body_as<SdkPolicyResolveRequest>();
//
// `drop_next(route)` has the service read that route's next request whole
// and close the connection without answering.
//
// A patch is a JSON merge patch of the answer body (members of the patch
// replace or, when null, remove the answer's members; objects merge member
// by member), applied after the stand-in's echo, so it can contradict the
// echo. A changed status keeps the body; `set_body` replaces it whole.
// Changes last for the fixture's life; the handler runs on the server's
// connection threads, so changes and records are guarded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/client_builder.hpp"
#include "json/json.hpp"
#include "standin/answers.hpp"
#include "support/http_fixture.hpp"

namespace krovel::testing {

inline const std::string kCapabilitiesRoute = "GET /v1/sdk/capabilities";
inline const std::string kWhoamiRoute = "GET /v1/sdk/whoami";
inline const std::string kBootstrapRoute = "GET /v1/sdk/bootstrap";
inline const std::string kPolicyResolveRoute = "POST /v1/sdk/policy-resolve";
inline const std::string kKeyAccessPlanRoute = "POST /v1/sdk/key-access-plan";
inline const std::string kProtectionPlanRoute = "POST /v1/sdk/protection-plan";
inline const std::string kArtifactRegisterRoute = "POST /v1/sdk/artifact-register";
inline const std::string kEvidenceRoute = "POST /v1/sdk/evidence";

// The stand-in service's default answers (tools/standin/answers.json).
inline const standin::AnswerMap& standin_default_answers() {
    static const standin::AnswerMap answers = [] {
        auto loaded = standin::load_answers(KROVEL_STANDIN_ANSWERS);
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
        return loaded.ok() ? std::move(loaded).value() : standin::AnswerMap{};
    }();
    return answers;
}

// The default answer body of `route`, as written in the answer file.
inline std::string standin_body(std::string_view route) {
    const auto& answers = standin_default_answers();
    const auto it = answers.find(route);
    EXPECT_NE(it, answers.end()) << route;
    return it == answers.end() ? std::string() : it->second.body;
}

// The default answer of `route` read into its record.
template <class T>
T standin_answer(std::string_view route) {
    auto read = json::read_text<T>(standin_body(route));
    EXPECT_TRUE(read.ok()) << route << ": " << (read.ok() ? "" : read.error().message);
    return read.ok() ? std::move(read).value() : T{};
}

// The stand-in's default answer to `request` (which describes the request
// received), read into its record.
template <class T>
T standin_answer_to(std::string_view route, std::string body) {
    RecordedRequest request;
    request.method = std::string(route.substr(0, route.find(' ')));
    request.target = std::string(route.substr(route.find(' ') + 1));
    request.body = std::move(body);
    auto read = json::read_text<T>(standin::answer_request(standin_default_answers(), request).body);
    EXPECT_TRUE(read.ok()) << route << ": " << (read.ok() ? "" : read.error().message);
    return read.ok() ? std::move(read).value() : T{};
}

// One JSON value kept as its span of the input.
using JsonSpan = json::RawSpan;

}  // namespace krovel::testing


namespace krovel::testing {

// `target` with the JSON merge patch `patch` applied (both JSON texts).
// A patch that is not an object replaces the target; an object's members
// are merged one by one, null removing a member. The result is compact at
// the levels the patch touches; member order follows byte order of the keys.
inline std::string merge_patch(std::string_view target, std::string_view patch) {
    using Members = std::map<std::string, JsonSpan>;
    const auto first = [](std::string_view text) {
        const size_t at = text.find_first_not_of(" \t\r\n");
        return at == std::string_view::npos ? '\0' : text[at];
    };
    if (first(patch) != '{') return std::string(patch);
    auto patch_members = json::read_text<Members, json::MapCodec<JsonSpan>>(patch);
    EXPECT_TRUE(patch_members.ok()) << patch;
    if (!patch_members.ok()) return std::string(target);

    std::map<std::string, std::string> merged;
    if (first(target) == '{') {
        auto target_members = json::read_text<Members, json::MapCodec<JsonSpan>>(target);
        EXPECT_TRUE(target_members.ok()) << target;
        if (target_members.ok()) {
            for (const auto& [key, span] : target_members.value()) {
                merged.emplace(key, std::string(target.substr(span.begin, span.end - span.begin)));
            }
        }
    }
    for (const auto& [key, span] : patch_members.value()) {
        const std::string_view value = patch.substr(span.begin, span.end - span.begin);
        if (value == "null") {
            merged.erase(key);
        } else {
            auto it = merged.find(key);
            merged[key] = merge_patch(it == merged.end() ? std::string_view("{}") : std::string_view(it->second), value);
        }
    }
    std::string out = "{";
    for (const auto& [key, value] : merged) {
        if (out.size() > 1) out += ',';
        json::write_string(out, key);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

// One request as the service received it.
struct ServiceRequest {
    std::string method;
    std::string path;  // the target without its query
    std::string body;
    std::size_t connection = 0;  // the number of the connection it came on

    std::string route() const { return method + " " + path; }
    // The body read into `T`; a body that does not read fails the test.
    template <class T>
    T body_as() const {
        auto read = json::read_text<T>(body);
        EXPECT_TRUE(read.ok()) << route() << ": " << (read.ok() ? "" : read.error().message);
        return read.ok() ? std::move(read).value() : T{};
    }
};

class ServiceFixture {
public:
    explicit ServiceFixture(HttpFixture::Tls tls = HttpFixture::Tls::Off) : server_(tls) {
        server_.set_handler([this](const RecordedRequest& request) { return respond(request); });
    }

    std::string base_url() const { return server_.base_url(); }
    // The JSON options of a C client handle pointed at the fixture.
    std::string client_options() const { return R"({"base_url":")" + base_url() + R"("})"; }

    // A client pointed at the fixture, with the given key providers
    // registered in order.
    template <class... Providers>
    Client client(std::unique_ptr<Providers>... providers) const {
        ClientBuilder builder(base_url());
        ((builder = std::move(builder).with_managed_symmetric_key_provider(std::move(providers))), ...);
        auto built = std::move(builder).build();
        EXPECT_TRUE(built.ok());
        return std::move(built).value();
    }

    // Merges `patch` into the route's answer body (after earlier patches).
    void patch(std::string_view route, std::string patch) {
        std::lock_guard lock(mutex_);
        changes_[std::string(route)].patches.push_back(std::move(patch));
    }
    // Answers the route with `status`; the body stays as it would be.
    void set_status(std::string_view route, int status) {
        std::lock_guard lock(mutex_);
        changes_[std::string(route)].status = status;
    }
    // Answers the route with exactly `body` (patches still apply on top).
    void set_body(std::string_view route, std::string body) {
        std::lock_guard lock(mutex_);
        changes_[std::string(route)].body = std::move(body);
    }

    // Reads the route's next request whole and closes its connection
    // without answering (once; later requests are answered again).
    void drop_next(std::string_view route) {
        std::lock_guard lock(mutex_);
        drop_next_.insert(std::string(route));
    }

    // Every request so far, in the order received.
    std::vector<ServiceRequest> requests() const {
        std::vector<ServiceRequest> out;
        for (const auto& r : server_.requests()) {
            std::string path = r.target.substr(0, r.target.find('?'));
            out.push_back(ServiceRequest{r.method, std::move(path), r.body, r.connection});
        }
        return out;
    }
    // The route ("METHOD /path") of every request so far, in order.
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.route());
        return out;
    }
    void clear_requests() { server_.clear_records(); }

    HttpFixture& http() { return server_; }

private:
    struct Change {
        std::optional<int> status;
        std::optional<std::string> body;
        std::vector<std::string> patches;
    };

    ScriptedResponse respond(const RecordedRequest& request) {
        ScriptedResponse response = standin::answer_request(standin_default_answers(), request);
        const std::string route = request.method + " " + request.target.substr(0, request.target.find('?'));
        std::lock_guard lock(mutex_);
        if (drop_next_.erase(route) != 0) response.close_unanswered = true;
        const auto it = changes_.find(route);
        if (it == changes_.end()) return response;
        const Change& change = it->second;
        if (change.body) response.body = *change.body;
        for (const auto& p : change.patches) response.body = merge_patch(response.body, p);
        if (change.status) response.status = *change.status;
        return response;
    }

    std::mutex mutex_;
    std::map<std::string, Change, std::less<>> changes_;
    std::set<std::string, std::less<>> drop_next_;
    HttpFixture server_;  // last: stopped before the changes its threads read go
};

}  // namespace krovel::testing
