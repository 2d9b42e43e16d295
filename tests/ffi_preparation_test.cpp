// The preparation exports through the C interface: result shapes, the
// argument's object and array forms, and the order in which faults of the
// argument are reported (JSON before base64, both before any request).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "krovel_sdk.h"
#include "local/preparation.hpp"
#include "support/client_handle.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using krovel::testing::JsonSpan;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::kProtectionPlanRoute;
using krovel::testing::last_message;
using krovel::testing::ServiceFixture;
using krovel::testing::take;
using Routes = std::vector<std::string>;

using krovel::testing::Handle;
using krovel::testing::make_client;
using krovel::testing::members;

// Each test builds its client from the fixture's own options, so the export calls reach that
// fixture's service.
Handle handle_for(const ServiceFixture& service) { return make_client(service.client_options()); }

using Export = char* (*)(const krovel_sdk_client*, const char*);
// Pairs an export with the label SCOPED_TRACE prints, so a failing case names the export it came
// from.
struct NamedExport {
    const char* name;
    Export call;
};
// Both exports take the same argument and make the same argument checks, so the failure cases
// below run once against each of them.
const NamedExport kExports[] = {
    {"prepare", krovel_sdk_prepare_local_protection},
    {"cid binding", krovel_sdk_generate_cid_binding},
};

// The request JSON every test embeds; its labels and attributes reach the prepared result and the
// binding alike.
const std::string kRequest =
    R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"},"labels":["pii"],"attributes":{"k":"v"}})";
const std::string kHelloDigest = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(PreparationExports, ReturnThePreparationAndItsBinding) {
    ServiceFixture service;
    Handle h = handle_for(service);
    // The object form: the content as base64, then the request object.
    const std::string argument = R"({"content_b64":"aGVsbG8=","request":)" + kRequest + "}";

    // take gives the returned text as a std::string; an empty last_message means the call recorded
    // no error.
    const std::string prepared = take(krovel_sdk_prepare_local_protection(h.get(), argument.c_str()));
    EXPECT_EQ(last_message(), "");
    // rfind with position 0 matches only at the start, so this checks that the text opens with the
    // caller member and its tenant; ASSERT stops the test before members() parses text that is not
    // a result.
    ASSERT_EQ(prepared.rfind(R"({"caller":{"tenant_id":"tenant-demo",)", 0), 0u) << prepared;
    auto parts = members(prepared);
    // Six top-level members: caller, content_binding and the four whose shape is checked below.
    EXPECT_EQ(parts.size(), 6u);
    // The content digest and the raw CID are the same sha256 text, and the size is 5 because the
    // content is the five bytes used in process below.
    EXPECT_EQ(parts["content_binding"], R"({"tenant_id":"tenant-demo","content_digest":")" + kHelloDigest +
                                            R"(","content_size_bytes":5,"raw_cid":")" + kHelloDigest + R"("})");
    // Only the shape of these members is checked here: each is a JSON object. Their full text is
    // covered by the in-process comparison.
    for (const char* key : {"artifact_binding", "bootstrap", "policy_resolution", "protection_plan"}) {
        EXPECT_EQ(parts[key].front(), '{') << key;
    }
    // The same preparation run in process gives the same text.
    auto request = json::read_text<local::LocalProtectionRequest>(kRequest);
    ASSERT_TRUE(request.ok());
    const std::string hello = "hello";
    // The in-process call gets raw bytes, not base64, so equality below shows the export decodes
    // content_b64 to exactly these five bytes and writes the same record.
    auto direct = local::prepare_local_protection(
        service.client(), {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, std::move(request).value());
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(prepared, json::to_json(direct.value()));

    // Clearing the log makes the route check below see only the binding call's requests.
    service.clear_requests();
    const std::string binding = take(krovel_sdk_generate_cid_binding(h.get(), argument.c_str()));
    EXPECT_EQ(last_message(), "");
    // The binding export returns just the artifact_binding member of the full preparation, byte
    // for byte.
    EXPECT_EQ(binding, parts["artifact_binding"]);
    EXPECT_EQ(binding.rfind(R"({"version":1,"tenant_id":"tenant-demo","raw_cid":")" + kHelloDigest, 0), 0u);
    // The binding still runs the whole preparation: bootstrap, policy resolution and protection
    // plan, in that order.
    EXPECT_EQ(service.routes(), (Routes{kBootstrapRoute, kPolicyResolveRoute, kProtectionPlanRoute}));

    // The array form, in declaration order, is the same argument.
    const std::string array = R"(["aGVsbG8=",)" + kRequest + "]";
    // Array elements go by position: the content first, then the request.
    EXPECT_EQ(take(krovel_sdk_generate_cid_binding(h.get(), array.c_str())), binding);
    EXPECT_EQ(take(krovel_sdk_prepare_local_protection(h.get(), array.c_str())), prepared);
}

TEST(PreparationExports, EmptyContentIsPreparedWithSizeZero) {
    ServiceFixture service;
    Handle h = handle_for(service);
    // Members may come in either order, and an empty content_b64 is valid base64 for zero bytes.
    const std::string argument = R"({"request":)" + kRequest + R"(,"content_b64":""})";
    auto parts = members(take(krovel_sdk_prepare_local_protection(h.get(), argument.c_str())));
    EXPECT_NE(parts["content_binding"].find(R"("content_size_bytes":0,)"), std::string::npos);
    // Empty content still sends all three preparation requests.
    EXPECT_EQ(service.routes().size(), 3u);
}

// One refused call: the argument, the error text last_message must give, and the routes that
// reached the service before the refusal.
struct FailureCase {
    const char* name;
    std::string argument;
    std::string expected;  // the last error
    Routes arrived;
};

TEST(PreparationExports, ArgumentFaultsAndRefusals) {
    // Two faults at once: the request lacks workload.application and "!!" is not base64. Column 44
    // is the closing brace of the empty workload object, counting the opening brace as column 1.
    // The JSON error wins, so base64 is checked only after the whole argument parses.
    const std::string request_at_col = R"({"content_b64":"!!","request":{"workload":{},"resource":{"kind":"k"}}})";
    // Reported columns point to where the reader stopped, which for a missing field is the closing
    // brace: {"other":1} is 11 characters and gives column 11, and {"content_b64":"aGVsbG8="}
    // gives 26. Every case except the refused bootstrap expects no request at all.
    const FailureCase cases[] = {
        {"JSON fault in the request reported before the bad base64", request_at_col,
         "Serialization error: invalid JSON argument: missing field `application` at line 1 column 44",
         {}},
        {"both fields absent names content_b64", R"({"other":1})",
         "Serialization error: invalid JSON argument: missing field `content_b64` at line 1 column 11",
         {}},
        {"request absent", R"({"content_b64":"aGVsbG8="})",
         "Serialization error: invalid JSON argument: missing field `request` at line 1 column 26",
         {}},
        {"repeated field", R"({"content_b64":"","content_b64":""})",
         "Serialization error: invalid JSON argument: duplicate field `content_b64` at line 1 column 31",
         {}},
        {"array with the content only", R"(["aGVsbG8="])",
         "Serialization error: invalid JSON argument: invalid length 1, expected struct "
         "FfiPrepareLocalProtectionRequest with 2 elements at line 1 column 12",
         {}},
        {"neither object nor array", "7",
         "Serialization error: invalid JSON argument: invalid type: integer `7`, expected struct "
         "FfiPrepareLocalProtectionRequest at line 1 column 1",
         {}},
        // The argument carries the content: a string the reader did not
        // expect is never quoted, wherever it stands.
        {"the content as the whole argument", R"("c2VjcmV0")",
         "Serialization error: invalid JSON argument: invalid type: string (value not shown), expected struct "
         "FfiPrepareLocalProtectionRequest at line 1 column 10",
         {}},
        {"the content where the request belongs", R"({"content_b64":"AA==","request":"c2VjcmV0"})",
         "Serialization error: invalid JSON argument: invalid type: string (value not shown), expected struct "
         "LocalProtectionRequest at line 1 column 42",
         {}},
        {"an unknown profile is withheld too",
         R"({"content_b64":"AA==","request":{"workload":{"application":"a"},"resource":{"kind":"k"},)"
         R"("preferred_artifact_profile":"zip"}})",
         "Serialization error: invalid JSON argument: unknown variant (value not shown), expected one of `tdf`, `envelope`, "
         "`detached_signature` at line 1 column 122",
         {}},
        {"missing padding", R"({"content_b64":"aGVsbG8","request":)" + kRequest + "}",
         "Invalid input: invalid base64 for content_b64: Invalid padding", {}},
        {"URL-safe alphabet", R"({"content_b64":"-_8=","request":)" + kRequest + "}",
         "Invalid input: invalid base64 for content_b64: Invalid symbol 45, offset 0.", {}},
        {"line break inside", R"({"content_b64":"aGVs\nbG8=","request":)" + kRequest + "}",
         "Invalid input: invalid base64 for content_b64: Invalid symbol 10, offset 4.", {}},
        {"non-canonical ending", R"({"content_b64":"aGVsbG9=","request":)" + kRequest + "}",
         "Invalid input: invalid base64 for content_b64: Invalid last symbol 57, offset 6.", {}},
        {"refused bootstrap", R"({"content_b64":"AA==","request":)" + kRequest + "}",
         "Invalid input: bootstrap does not advertise protect support for local workflows", {kBootstrapRoute}},
    };
    // A fresh service for each export, so one export's requests never appear in the other's route
    // log.
    for (const auto& e : kExports) {
        ServiceFixture service;
        // The bootstrap answer advertises only access, so the last case's valid argument is
        // refused after its single bootstrap request.
        service.patch(kBootstrapRoute, R"({"supported_operations":["access"]})");
        Handle h = handle_for(service);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.name);
            // Clearing before each case limits the route check to that case alone.
            service.clear_requests();
            // A refused call returns null, so there is nothing to free.
            EXPECT_EQ(e.call(h.get(), c.argument.c_str()), nullptr);
            EXPECT_EQ(last_message(), c.expected);
            EXPECT_EQ(service.routes(), c.arrived);
        }
        // With both null, the handle message is the one recorded, so the handle is checked before
        // the argument.
        EXPECT_EQ(e.call(nullptr, nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
        // A valid handle with a null argument reports the argument instead.
        EXPECT_EQ(e.call(h.get(), nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
    }
}

}  // namespace
