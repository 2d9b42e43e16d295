// The stand-in service: its request log (what a developer reads to see
// which headers arrived, the bearer token never written) and answers that
// describe the request they answer.
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "models/models.hpp"
#include "standin/answers.hpp"
#include "support/service_fixture.hpp"

namespace {

TEST(StandinLog, ShowsHeadersWithTheCredentialsRedacted) {
    krovel::http_server::RecordedRequest request;
    request.method = "POST";
    request.target = "/v1/sdk/evidence";
    request.headers = {{"Content-Type", "application/json"},
                       {"x-krovel-tenant-id", "acme"},
                       {"authorization", "Bearer s3cr3t-token"},
                       {"X-Odd", "a\r\nb"}};
    request.body = "{\"a\":\n1}";
    EXPECT_EQ(krovel::standin::log_line(request),
              "POST /v1/sdk/evidence\n"
              "    Content-Type: application/json\n"
              "    x-krovel-tenant-id: acme\n"
              "    authorization: Bearer <redacted>\n"
              "    X-Odd: a\\r\\nb\n"
              "    {\"a\":\\n1}\n");

    request.headers = {{"Authorization", "s3cr3t"}};
    request.body.clear();
    EXPECT_EQ(krovel::standin::log_line(request), "POST /v1/sdk/evidence\n    Authorization: <redacted>\n");
}

// With echo_request, a route's answer shows the request it answers: the
// artifact's own digest, the descriptors and the counts; the rest of the
// answer is the file's. Without it the file's answer goes back unchanged.
TEST(StandinAnswers, DescribeTheRequestTheyAnswer) {
    using krovel::testing::standin_answer_to;
    const std::string digest = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    const std::string descriptors = R"("workload":{"application":"billing","environment":"prod"},)"
                                    R"("resource":{"kind":"invoice","id":"inv-7"},)";

    const auto registration = standin_answer_to<krovel::SdkArtifactRegisterResponse>(
        "POST /v1/sdk/artifact-register", R"({"operation":"rewrap",)" + descriptors +
                                              R"("artifact_profile":"envelope","artifact_digest":")" + digest +
                                              R"(","key_reference":"k1","labels":["a","b"],"attributes":{}})");
    EXPECT_EQ(registration.request_summary.artifact_digest, digest);
    EXPECT_EQ(krovel::json::to_json(registration.request_summary.operation), "\"rewrap\"");
    EXPECT_EQ(krovel::json::to_json(registration.request_summary.artifact_profile), "\"envelope\"");
    EXPECT_EQ(registration.request_summary.workload_environment, "prod");
    EXPECT_EQ(registration.request_summary.resource_id, "inv-7");
    EXPECT_TRUE(registration.request_summary.key_reference_present);
    EXPECT_EQ(registration.request_summary.label_count, 2u);
    EXPECT_TRUE(registration.registration.accepted);

    const auto resolution = standin_answer_to<krovel::SdkPolicyResolveResponse>(
        "POST /v1/sdk/policy-resolve",
        R"({"operation":"access",)" + descriptors + R"("content_digest":")" + digest + R"(","content_size_bytes":5})");
    EXPECT_TRUE(resolution.request_summary.content_digest_present);
    EXPECT_EQ(resolution.request_summary.content_size_bytes, 5u);
    EXPECT_EQ(krovel::json::to_json(resolution.request_summary.operation), "\"access\"");

    const auto evidence = standin_answer_to<krovel::SdkEvidenceIngestResponse>(
        "POST /v1/sdk/evidence", R"({"event_type":"access",)" + descriptors + R"("artifact_digest":")" + digest +
                                     R"(","outcome":"success"})");
    EXPECT_TRUE(evidence.request_summary.artifact_digest_present);
    EXPECT_EQ(evidence.request_summary.outcome, "success");

    // An answer file without the flag: the body as it stands.
    auto answers = krovel::standin::parse_answers(R"({"POST /v1/sdk/evidence":{"body":{"x":1}}})");
    ASSERT_TRUE(answers.ok());
    krovel::http_server::RecordedRequest request;
    request.method = "POST";
    request.target = "/v1/sdk/evidence";
    request.body = R"({"event_type":"access"})";
    EXPECT_EQ(krovel::standin::answer_request(answers.value(), request).body, R"({"x":1})");
}

}  // namespace
