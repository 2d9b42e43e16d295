// Preparation of a local protection against the service fixture: the exact
// requests it sends and in which order, what it builds from the answers, and
// where each refusing answer stops it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "local/binding.hpp"
#include "local/preparation.hpp"
#include "models/models.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::kProtectionPlanRoute;
using krovel::testing::ServiceFixture;
using krovel::testing::ServiceRequest;
using Sent = std::vector<ServiceRequest>;
using krovel::testing::standin_answer;
using krovel::testing::standin_answer_to;
using Routes = std::vector<std::string>;

// Expected digest of the content "hello" in the "sha256:"-prefixed form the preparation reports,
// used as both content_digest and raw_cid.
const std::string kHelloDigest = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Expected digest for empty content; the empty-content case expects it in the content binding and
// in the policy request.
const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reinterprets the characters as bytes without copying; the span is valid only while text's
// storage lives, which holds for the literals and case strings passed here.
std::span<const uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Sets every optional field so the request bodies can be compared in full; attributes are given
// region first but the expected bodies list class first, so they are written in key order.
LocalProtectionRequest full_request() {
    LocalProtectionRequest request;
    request.workload = {"billing", "prod", "worker"};
    request.resource = {"invoice", "inv-7", "application/pdf"};
    request.preferred_artifact_profile = ArtifactProfile::Envelope;
    request.purpose = "archive";
    request.labels = {"pii", "finance"};
    request.attributes = {{"region", "eu"}, {"class", "c2"}};
    return request;
}

// Sets only application and kind; every other field keeps its default, including no preferred
// artifact profile.
LocalProtectionRequest minimal_request() {
    LocalProtectionRequest request;
    request.workload.application = "a";
    request.resource.kind = "k";
    return request;
}

TEST(Preparation, SendsThreeRequestsFieldByFieldAndBuildsBothBindings) {
    ServiceFixture service;
    const Client client = service.client();

    auto prepared = prepare_local_protection(client, bytes("hello"), full_request());
    ASSERT_TRUE(prepared.ok()) << prepared.error().fmt();

    const auto sent = service.requests();
    // The order is fixed: bootstrap, then policy resolution, then the protection plan.
    ASSERT_EQ(service.routes(), (Routes{kBootstrapRoute, kPolicyResolveRoute, kProtectionPlanRoute}));
    // The bootstrap request goes out with an empty body.
    EXPECT_EQ(sent[0].body, "");
    const std::string descriptors =
        R"("workload":{"application":"billing","environment":"prod","component":"worker"},)"
        R"("resource":{"kind":"invoice","id":"inv-7","mime_type":"application/pdf"},)";
    // The policy request has no preferred_artifact_profile, which only the plan request carries;
    // content_size_bytes 5 is the length of "hello".
    EXPECT_EQ(sent[1].body, R"({"operation":"protect",)" + descriptors + R"("content_digest":")" + kHelloDigest +
                                R"(","content_size_bytes":5,"purpose":"archive","labels":["pii","finance"],)"
                                R"("attributes":{"class":"c2","region":"eu"}})");
    EXPECT_EQ(sent[2].body, R"({"operation":"protect",)" + descriptors +
                                R"("preferred_artifact_profile":"envelope","content_digest":")" + kHelloDigest +
                                R"(","content_size_bytes":5,"purpose":"archive","labels":["pii","finance"],)"
                                R"("attributes":{"class":"c2","region":"eu"}})");

    const auto& p = prepared.value();
    // The fixture's plan answer depends on the request it answers, so the expected plan is rebuilt
    // from the exact body that was sent.
    const auto plan = standin_answer_to<SdkProtectionPlanResponse>(kProtectionPlanRoute, sent[2].body);
    EXPECT_EQ(json::to_json(p.caller), json::to_json(plan.caller));
    // The tenant comes from the plan's caller ("tenant-demo" in the default answer), and raw_cid
    // repeats the content digest.
    EXPECT_EQ(json::to_json(p.content_binding),
              R"({"tenant_id":"tenant-demo","content_digest":")" + kHelloDigest +
                  R"(","content_size_bytes":5,"raw_cid":")" + kHelloDigest + R"("})");
    // The preparation's artifact binding must match one built from the content binding and the
    // request over these three fields.
    const LocalArtifactBinding expected_binding = build_local_artifact_binding(
        p.content_binding, full_request(), {"content_digest", "labels", "attributes"});
    EXPECT_EQ(json::to_json(p.artifact_binding), json::to_json(expected_binding));
    // The three answers as received (the stand-in's answers describe the
    // request they answer), written by their records' writers.
    EXPECT_EQ(json::to_json(p.bootstrap), json::to_json(standin_answer<SdkBootstrapResponse>(kBootstrapRoute)));
    const auto resolution = standin_answer_to<SdkPolicyResolveResponse>(kPolicyResolveRoute, sent[1].body);
    // Two labels, "pii" and "finance", show up in the answer's summary, so this answer was made
    // for this exact request.
    EXPECT_EQ(resolution.request_summary.label_count, 2u);
    EXPECT_EQ(json::to_json(p.policy_resolution), json::to_json(resolution));
    EXPECT_EQ(json::to_json(p.protection_plan), json::to_json(plan));
}

// Variations of the answers and the request, and what the preparation makes
// of them.
struct VariationCase {
    const char* name;
    std::string content;
    LocalProtectionRequest request;
    // Each pair is applied to the fixture before the call, so only the named routes' answers
    // change.
    std::vector<std::pair<std::string, std::string>> patches;  // route, merge patch
    // Receives the prepared result and the requests in the order they were sent.
    std::function<void(const PreparedLocalProtection&, const Sent&)> verify;
};

TEST(Preparation, TakesCallerTenantAndTargetsFromTheirAnswers) {
    const VariationCase cases[] = {
        {"empty content still asks all three",
         "",
         minimal_request(),
         {},
         [](const PreparedLocalProtection& p, const Sent& sent) {
             // Empty content is not refused; all three requests still go out.
             ASSERT_EQ(sent.size(), 3u);
             EXPECT_EQ(p.content_binding.content_digest, kEmptyDigest);
             EXPECT_EQ(p.content_binding.raw_cid, kEmptyDigest);
             // Size 0 appears in the content binding, the artifact binding and the policy request.
             EXPECT_EQ(p.content_binding.content_size_bytes, 0u);
             EXPECT_EQ(p.artifact_binding.content_size_bytes, 0u);
             const auto ask = sent[1].body_as<SdkPolicyResolveRequest>();
             EXPECT_EQ(ask.content_digest, kEmptyDigest);
             EXPECT_EQ(ask.content_size_bytes, 0u);
         }},
        {"no preferred profile: null in the plan request, no profile tested",
         "x",
         minimal_request(),
         {{kBootstrapRoute, R"({"supported_artifact_profiles":["detached_signature"]})"}},
         [](const PreparedLocalProtection&, const Sent& sent) {
             // Bootstrap advertises only detached_signature, yet preparation succeeds, because
             // with no preferred profile there is nothing to check against that list.
             ASSERT_EQ(sent.size(), 3u);
             // The plan request writes the missing profile as null, while the policy request
             // leaves the field out.
             EXPECT_NE(sent[2].body.find(R"("preferred_artifact_profile":null,)"), std::string::npos) << sent[2].body;
             EXPECT_EQ(sent[1].body.find("preferred_artifact_profile"), std::string::npos) << sent[1].body;
         }},
        {"tenant and caller from the protection plan alone",
         "x",
         minimal_request(),
         {{kBootstrapRoute, R"({"caller":{"tenant_id":"boot-tenant"}})"},
          {kPolicyResolveRoute, R"({"caller":{"tenant_id":"policy-tenant","subject":"s1"}})"},
          {kProtectionPlanRoute, R"({"caller":{"tenant_id":"plan-tenant","subject":"s2","scopes":["a"]}})"}},
         [](const PreparedLocalProtection& p, const Sent&) {
             // The plan answer's caller wins and its tenant goes into both bindings; the bootstrap
             // and policy answers keep their own callers.
             EXPECT_EQ(p.caller.tenant_id, "plan-tenant");
             EXPECT_EQ(p.caller.subject, "s2");
             EXPECT_EQ(p.caller.scopes, (std::vector<std::string>{"a"}));
             EXPECT_EQ(p.content_binding.tenant_id, "plan-tenant");
             EXPECT_EQ(p.artifact_binding.tenant_id, "plan-tenant");
             EXPECT_EQ(p.bootstrap.caller.tenant_id, "boot-tenant");
             EXPECT_EQ(p.policy_resolution.caller.tenant_id, "policy-tenant");
         }},
        {"binding targets in the order of bind_policy_to",
         "x",
         minimal_request(),
         {{kPolicyResolveRoute, R"({"handling":{"bind_policy_to":["z","a","m","a"]}})"}},
         [](const PreparedLocalProtection& p, const Sent&) {
             // Targets are kept in answer order with the duplicate "a", not sorted or
             // deduplicated.
             EXPECT_EQ(p.artifact_binding.binding_targets, (std::vector<std::string>{"z", "a", "m", "a"}));
         }},
        {"no binding targets",
         "x",
         minimal_request(),
         {{kPolicyResolveRoute, R"({"handling":{"bind_policy_to":[]}})"}},
         [](const PreparedLocalProtection& p, const Sent&) {
             EXPECT_TRUE(p.artifact_binding.binding_targets.empty());
             // An empty list is still written as [] rather than left out of the binding.
             EXPECT_NE(json::to_json(p.artifact_binding).find(R"("binding_targets":[],)"), std::string::npos);
         }},
        {"answers returned by their writers: unknown keys dropped",
         "x",
         minimal_request(),
         {{kProtectionPlanRoute, R"({"extra":{"deep":[1,2]}})"}},
         [](const PreparedLocalProtection& p, const Sent&) {
             // The unknown key "extra" is gone because each answer is decoded into its record and
             // written back from that record.
             EXPECT_EQ(json::to_json(p.protection_plan).find("extra"), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service;
        // Patches go in before the call, so every request sees the changed answers.
        for (const auto& [route, patch] : c.patches) service.patch(route, patch);
        auto prepared = prepare_local_protection(service.client(), bytes(c.content), c.request);
        ASSERT_TRUE(prepared.ok()) << prepared.error().fmt();
        // Checked for every variation: raw_cid mirrors content_digest.
        EXPECT_EQ(prepared.value().content_binding.raw_cid, prepared.value().content_binding.content_digest);
        c.verify(prepared.value(), service.requests());
    }
}

// Each refusing or failing answer ends the preparation: its error comes back
// unchanged and no later request is sent.
struct StopCase {
    const char* name;
    std::string route;
    // An empty patch leaves the route's default answer as it is.
    std::string patch;                 // merge patch of the answer, or ""
    // Replaces the route's HTTP status, to produce a transport failure.
    std::optional<int> status;         // a status of its own
    // Replaces the whole body, for transport errors and bodies that cannot be decoded.
    std::optional<std::string> body;   // a body of its own
    // Becomes the request's preferred profile; only the profile case sets it.
    std::optional<ArtifactProfile> profile;
    std::string expected;
    // Routes expected in the log; the failing route is always the last one, so no later request
    // was sent.
    Routes arrived;
};

TEST(Preparation, StopsAtTheFirstRefusal) {
    const Routes b = {kBootstrapRoute};
    const Routes bp = {kBootstrapRoute, kPolicyResolveRoute};
    const Routes bpp = {kBootstrapRoute, kPolicyResolveRoute, kProtectionPlanRoute};
    // Bootstrap refusals stop after one request, policy refusals after two, plan refusals after
    // three; the profile refusal prints the enum name "DetachedSignature", and the undecodable
    // body reports the decoder's message with its position.
    const StopCase cases[] = {
        {"bootstrap lets plaintext out", kBootstrapRoute, R"({"plaintext_to_platform":true})", {}, {}, {},
         "Invalid input: bootstrap indicates plaintext may be transported to the platform; refusing local-only workflow",
         b},
        {"bootstrap enforces elsewhere", kBootstrapRoute, R"({"enforcement_model":"platform_gateway"})", {}, {}, {},
         "Invalid input: bootstrap enforcement model \"platform_gateway\" is incompatible with embedded local "
         "protection",
         b},
        {"bootstrap without protect", kBootstrapRoute, R"({"supported_operations":["access"]})", {}, {}, {},
         "Invalid input: bootstrap does not advertise protect support for local workflows", b},
        {"bootstrap without the preferred profile", kBootstrapRoute, R"({"supported_artifact_profiles":["tdf"]})", {},
         {}, ArtifactProfile::DetachedSignature,
         "Invalid input: requested artifact profile DetachedSignature is not advertised by bootstrap", b},
        {"bootstrap HTTP failure", kBootstrapRoute, "", 503, "maintenance", {}, "Server error: HTTP 503: maintenance",
         b},
        {"bootstrap unreadable", kBootstrapRoute, "", {}, "{}", {},
         "Serialization error: failed to decode JSON response body: missing field `service` at line 1 column 2", b},
        {"policy denies", kPolicyResolveRoute, R"({"decision":{"allow":false}})", {}, {}, {},
         "Invalid input: policy resolution denied the protect operation", bp},
        {"policy not local", kPolicyResolveRoute, R"({"handling":{"protect_locally":false}})", {}, {}, {},
         "Invalid input: policy resolution did not require local enforcement", bp},
        {"policy plaintext transport", kPolicyResolveRoute, R"({"handling":{"plaintext_transport":"allowed"}})", {},
         {}, {}, "Invalid input: policy resolution returned unsupported plaintext transport mode \"allowed\"", bp},
        {"policy HTTP failure", kPolicyResolveRoute, "", 403, "no", {}, "Server error: HTTP 403: no", bp},
        {"plan denies", kProtectionPlanRoute, R"({"decision":{"allow":false}})", {}, {}, {},
         "Invalid input: protection plan denied the protect operation", bpp},
        {"plan not local", kProtectionPlanRoute, R"({"execution":{"protect_locally":false}})", {}, {}, {},
         "Invalid input: protection plan did not require local enforcement", bpp},
        {"plan sends plaintext", kProtectionPlanRoute, R"({"execution":{"send_plaintext_to_platform":true}})", {}, {},
         {}, "Invalid input: protection plan requested plaintext transport to the platform; refusing local-only workflow",
         bpp},
        {"plan plaintext transport after the policy passed", kProtectionPlanRoute,
         R"({"decision":{"plaintext_transport":"allowed"}})", {}, {}, {},
         "Invalid input: protection plan returned unsupported plaintext transport mode \"allowed\"", bpp},
        {"plan permits raw keys", kProtectionPlanRoute,
         R"({"execution":{"key_transport":{"mode":"local_provided","key_material_origin":"c",)"
         R"("stable_key_reference_preferred":true,"raw_key_delivery_forbidden":false}}})",
         {}, {}, {}, "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow",
         bpp},
        {"plan HTTP failure", kProtectionPlanRoute, "", 500, "boom", {}, "Server error: HTTP 500: boom", bpp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service;
        // Each override is applied only when the case sets it, so status and body cases keep the
        // default answer otherwise.
        if (!c.patch.empty()) service.patch(c.route, c.patch);
        if (c.status) service.set_status(c.route, *c.status);
        if (c.body) service.set_body(c.route, *c.body);
        // Only the case's profile is added to the minimal request.
        LocalProtectionRequest request = minimal_request();
        request.preferred_artifact_profile = c.profile;

        // clone() leaves request intact, so it can be moved into generate_cid_binding afterwards.
        auto prepared = prepare_local_protection(service.client(), bytes("content"), request.clone());
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error().fmt(), c.expected);
        EXPECT_EQ(service.routes(), c.arrived);

        // Clearing the log lets the second run's routes be compared on their own.
        service.clear_requests();
        // The binding entry point must fail with the same text at the same route as a full
        // preparation.
        auto binding = generate_cid_binding(service.client(), bytes("content"), std::move(request));
        ASSERT_FALSE(binding.ok());
        EXPECT_EQ(binding.error().fmt(), c.expected);
        EXPECT_EQ(service.routes(), c.arrived);
    }
}

TEST(Preparation, CidBindingIsThePreparationsArtifactBinding) {
    ServiceFixture service;
    const Client client = service.client();
    auto prepared = prepare_local_protection(client, bytes("hello"), full_request());
    ASSERT_TRUE(prepared.ok());
    // Keeps the routes of a single preparation so the binding call can be compared with them.
    const Routes one_preparation = service.routes();
    service.clear_requests();

    auto binding = generate_cid_binding(client, bytes("hello"), full_request());
    ASSERT_TRUE(binding.ok()) << binding.error().fmt();
    // Generating the binding sends the same requests, in the same order, as a full preparation.
    EXPECT_EQ(service.routes(), one_preparation);
    // The binding equals the preparation's artifact binding field for field.
    EXPECT_EQ(json::to_json(binding.value()), json::to_json(prepared.value().artifact_binding));
    // binding_hash is also compared on its own, so a hash mismatch is reported directly rather
    // than only as a JSON difference.
    EXPECT_EQ(binding.value().binding_hash, prepared.value().artifact_binding.binding_hash);
}

}  // namespace
