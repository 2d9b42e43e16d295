// A request body the service has received is never sent to it again. When
// the service reads a whole POST on a kept-alive connection and closes the
// connection without answering, the call fails with a connection error and
// sends nothing more: no second copy on a new connection, no later step.
// Every POST step of every export that makes one is dropped in turn. A GET
// may go again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using krovel::testing::Handle;
using krovel::testing::key_text;
using krovel::testing::last_message;
using krovel::testing::make_client;
using krovel::testing::members;
using krovel::testing::ServiceFixture;
using krovel::testing::ServiceRequest;
using krovel::testing::string_value;
using krovel::testing::take;

using Export = char* (*)(const krovel_sdk_client*, const char*);

const std::string kKey = key_text(0);
const std::string kRequest = R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"}})";
const std::string kDescriptors = R"("workload":{"application":"a"},"resource":{"kind":"k"})";
// RFC 8032 section 7.1, TEST 1: the seed and its public key, in base64.
const std::string kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string key_member(const std::string& name) { return "\"" + name + R"(_b64":")" + kKey + "\","; }

// The artifact (base64) of a protect export's result.
std::string artifact_of(const std::string& result) {
    return string_value(members(members(result).at("artifact")).at("artifact_bytes_b64"));
}

struct Case {
    const char* name;
    Export call;
    std::string argument;
};

TEST(UnansweredRequests, APostIsSentOnceAndNothingFollows) {
    ServiceFixture service;
    Handle h = make_client(service.client_options());
    const std::string protect_argument =
        "{" + key_member("key") + R"("plaintext_b64":"aGVsbG8=","request":)" + kRequest + "}";
    const std::string tdf = artifact_of(take(krovel_sdk_protect_bytes_with_tdf(h.get(), protect_argument.c_str())));
    const std::string envelope =
        artifact_of(take(krovel_sdk_protect_bytes_with_envelope(h.get(), protect_argument.c_str())));
    const std::string sign_argument =
        R"({"signing_key_b64":")" + kSeed + R"(","content_b64":"aGVsbG8=","request":)" + kRequest + "}";
    const std::string signature = artifact_of(
        take(krovel_sdk_sign_bytes_with_detached_signature(h.get(), sign_argument.c_str())));
    const auto on = [](const std::string& artifact) { return R"("artifact_bytes_b64":")" + artifact + "\"}"; };
    const std::string rewrap_keys = key_member("current_key") + R"("new_key_b64":")" + key_text(50) + "\",";

    const Case cases[] = {
        {"protect, tdf", krovel_sdk_protect_bytes_with_tdf, protect_argument},
        {"protect, envelope", krovel_sdk_protect_bytes_with_envelope, protect_argument},
        {"access, tdf", krovel_sdk_access_bytes_with_tdf, "{" + key_member("key") + on(tdf)},
        {"access, envelope", krovel_sdk_access_bytes_with_envelope, "{" + key_member("key") + on(envelope)},
        {"rewrap, tdf", krovel_sdk_rewrap_bytes_with_tdf, "{" + rewrap_keys + on(tdf)},
        {"rewrap, envelope", krovel_sdk_rewrap_bytes_with_envelope, "{" + rewrap_keys + on(envelope)},
        {"set attributes", krovel_sdk_set_tdf_attributes,
         "{" + key_member("key") + R"("attributes":{"tier":"gold"},)" + on(tdf)},
        {"edit attributes", krovel_sdk_edit_tdf_attributes,
         "{" + key_member("key") + R"("edit":{"set":{"tier":"gold"}},)" + on(tdf)},
        {"sign", krovel_sdk_sign_bytes_with_detached_signature, sign_argument},
        {"verify", krovel_sdk_verify_bytes_with_detached_signature,
         R"({"verifying_key_b64":")" + kPublicKey + R"(","content_b64":"aGVsbG8=",)" + on(signature)},
        {"prepare", krovel_sdk_prepare_local_protection, R"({"content_b64":"aGVsbG8=","request":)" + kRequest + "}"},
        {"cid binding", krovel_sdk_generate_cid_binding, R"({"content_b64":"aGVsbG8=","request":)" + kRequest + "}"},
        {"policy_resolve", krovel_sdk_policy_resolve, R"({"operation":"protect",)" + kDescriptors + "}"},
        {"key_access_plan", krovel_sdk_key_access_plan, R"({"operation":"wrap",)" + kDescriptors + "}"},
        {"protection_plan", krovel_sdk_protection_plan, R"({"operation":"protect",)" + kDescriptors + "}"},
        {"artifact_register", krovel_sdk_artifact_register,
         R"({"operation":"protect",)" + kDescriptors +
             R"(,"artifact_profile":"tdf","artifact_digest":"sha256:00","key_reference":"kr"})"},
        {"evidence", krovel_sdk_evidence, R"({"event_type":"protect",)" + kDescriptors + "}"},
    };

    // Runs the export after a GET that leaves an idle connection to reuse;
    // returns the requests the export made, or fails the test.
    const auto run = [&](const Case& c, char** result) {
        take(krovel_sdk_capabilities(h.get()));
        const size_t before = service.requests().size();
        *result = c.call(h.get(), c.argument.c_str());
        std::vector<ServiceRequest> all = service.requests();
        return std::vector<ServiceRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };

    for (const auto& c : cases) {
        char* result = nullptr;
        const std::vector<ServiceRequest> answered = run(c, &result);
        ASSERT_NE(result, nullptr) << c.name << ": " << last_message();
        krovel_sdk_string_free(result);

        for (size_t step = 0; step < answered.size(); ++step) {
            if (answered[step].method != "POST") continue;
            SCOPED_TRACE(std::string(c.name) + ", dropped at " + answered[step].route());
            service.drop_next(answered[step].route());
            const std::vector<ServiceRequest> sent = run(c, &result);
            EXPECT_EQ(result, nullptr);
            krovel_sdk_string_free(result);
            EXPECT_EQ(last_message(), "Connection error: Empty reply from server");
            // The steps before it, then the dropped request once, then nothing.
            ASSERT_EQ(sent.size(), step + 1);
            for (size_t k = 0; k <= step; ++k) EXPECT_EQ(sent[k].route(), answered[k].route());
            // It came on the connection the GET before it left idle.
            const auto all = service.requests();
            EXPECT_EQ(sent[step].connection, all[all.size() - sent.size() - 1].connection);
        }
    }
}

}  // namespace

// A GET carries no body and changes nothing at the service: when its reused
// connection closes unanswered, it goes again on a new connection.
TEST(UnansweredRequests, AGetMayGoAgainOnANewConnection) {
    ServiceFixture service;
    Handle h = make_client(service.client_options());
    take(krovel_sdk_capabilities(h.get()));
    service.drop_next(krovel::testing::kCapabilitiesRoute);
    take(krovel_sdk_capabilities(h.get()));
    EXPECT_EQ(last_message(), "");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].connection, sent[0].connection);
    EXPECT_NE(sent[2].connection, sent[1].connection);
}
