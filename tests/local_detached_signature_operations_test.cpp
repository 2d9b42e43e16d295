// The detached signature operations against the service fixture: the exact
// requests of signing and verifying and their order, what the results hold,
// and at which request each refusal stops them (evidence last, never after
// a failure; verification tests the artifact and content before asking).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "json/json.hpp"
#include "local/detached_signature.hpp"
#include "local/sign.hpp"
#include "local/verify.hpp"
#include "models/models.hpp"
#include "support/hex.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using krovel::testing::array_from_hex;
using krovel::testing::kArtifactRegisterRoute;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kEvidenceRoute;
using krovel::testing::kKeyAccessPlanRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::kProtectionPlanRoute;
using krovel::testing::ServiceFixture;
using Routes = std::vector<std::string>;
using Key = std::array<uint8_t, 32>;

// RFC 8032 section 7.1, TEST 1 (the signer) and TEST 2 (someone else).
const crypto::LocalSigningKey kSeed(
    array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
// Verification key for kSeed; the signed artifact's signer_public_key_b64 must equal its base64,
// and verifying with it succeeds.
const Key kPublicKey = array_from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// A valid key that belongs to a different signer. It passes decoding and the content checks, so
// its refusal comes only after the policy and key-access requests.
const Key kOtherPublicKey = array_from_hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

// The six routes signing must reach, in this order. StopsAtTheFirstRefusal compares the routes
// sent with a prefix of this list to state where each refusal stops.
const Routes kSignRoutes = {kBootstrapRoute,     kPolicyResolveRoute,    kProtectionPlanRoute,
                            kKeyAccessPlanRoute, kArtifactRegisterRoute, kEvidenceRoute};
// Verification sends no bootstrap, protection-plan or registration request: only the policy, the
// key-access plan and the evidence, in that order.
const Routes kVerifyRoutes = {kPolicyResolveRoute, kKeyAccessPlanRoute, kEvidenceRoute};

// Views the characters of text as bytes without copying, so the span is valid only while the
// string it points into lives; callers pass literals or strings that outlive the call.
std::span<const uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Fills every descriptor and policy input so that each field's presence can be checked in the
// request bodies. The values recur verbatim in kDescriptors and kPolicyInputs.
LocalProtectionRequest full_request() {
    LocalProtectionRequest request;
    request.workload = {"billing", "prod", "worker"};
    request.resource = {"invoice", "inv-7", "application/pdf"};
    request.preferred_artifact_profile = ArtifactProfile::Tdf;  // overridden by signing
    request.purpose = "archive";
    request.labels = {"pii", "finance"};
    request.attributes = {{"region", "eu"}, {"class", "c2"}};
    return request;
}

// Sets only the two fields below. Purpose stays unset and labels and attributes stay empty, so
// verification must carry absent values through from the artifact.
LocalProtectionRequest minimal_request() {
    LocalProtectionRequest request;
    request.workload.application = "a";
    request.resource.kind = "k";
    return request;
}

// JSON of full_request's workload and resource. It ends in a comma so it can be spliced between
// the operation field and the next field of an expected body.
const std::string kDescriptors =
    R"("workload":{"application":"billing","environment":"prod","component":"worker"},)"
    R"("resource":{"kind":"invoice","id":"inv-7","mime_type":"application/pdf"},)";
// The bodies carry attributes sorted by key (class before region), not in the order full_request
// inserted them (region, then class).
const std::string kPolicyInputs = R"("purpose":"archive","labels":["pii","finance"],"attributes":{"class":"c2","region":"eu"})";

// A signature of "hello" under the full request, made against a fixture
// that answers as the stand-in does.
LocalDetachedSignatureSignResult signed_hello() {
    // A fixture of its own, so this signature's requests never appear in the log of the fixture a
    // test inspects.
    ServiceFixture service;
    auto signed_content = sign_bytes_with_detached_signature(service.client(), kSeed, bytes("hello"), full_request());
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(signed_content.ok()) << signed_content.error().fmt();
    return std::move(signed_content).value();
}

TEST(SignBytesWithDetachedSignature, SendsSixRequestsFieldByFieldAndReturnsTheArtifactBytesItRegistered) {
    ServiceFixture service;
    // Only the forced profile passes this bootstrap: the caller asked for tdf.
    service.patch(kBootstrapRoute, R"({"supported_artifact_profiles":["detached_signature"]})");
    auto signed_content = sign_bytes_with_detached_signature(service.client(), kSeed, bytes("hello"), full_request());
    ASSERT_TRUE(signed_content.ok()) << signed_content.error().fmt();
    const auto& s = signed_content.value();

    // ASSERT so that the indexing of sent below stays within the six requests.
    ASSERT_EQ(service.routes(), kSignRoutes);
    const auto sent = service.requests();
    // The content digest in prefixed form; the key-access plan body must carry this exact text.
    const std::string digest = crypto::sha256_prefixed("hello");
    // sent[2] is the protection plan. Only its profile field is checked, which shows that the
    // caller's tdf preference was replaced.
    EXPECT_NE(sent[2].body.find(R"("preferred_artifact_profile":"detached_signature")"), std::string::npos)
        << sent[2].body;
    // The key-access plan asks to wrap under the fixed key reference. It carries the content
    // digest and no artifact digest, because no artifact exists at this step.
    EXPECT_EQ(sent[3].body, R"({"operation":"wrap",)" + kDescriptors +
                                R"("artifact_profile":"detached_signature","key_reference":"local-detached-signature-key",)"
                                R"("content_digest":")" + digest + R"(",)" + kPolicyInputs + "}");
    // Registration carries the digest of the exact bytes returned to the caller, with a null
    // locator and a null decision id.
    EXPECT_EQ(sent[4].body, R"({"operation":"protect",)" + kDescriptors +
                                R"("artifact_profile":"detached_signature","artifact_digest":")" + s.artifact_digest +
                                R"(","artifact_locator":null,"decision_id":null,)"
                                R"("key_reference":"local-detached-signature-key",)" + kPolicyInputs + "}");
    // Evidence comes last and records success under the same artifact digest as the registration.
    EXPECT_EQ(sent[5].body, R"({"event_type":"protect",)" + kDescriptors +
                                R"("artifact_profile":"detached_signature","artifact_digest":")" + s.artifact_digest +
                                R"(","decision_id":null,"outcome":"success","occurred_at":null,)" + kPolicyInputs + "}");

    // The bytes are the artifact as written, digested as returned; the
    // artifact signs the preparation it returns, under the forced profile.
    EXPECT_EQ(s.artifact_bytes, write_local_detached_signature_artifact(s.artifact));
    // The returned digest is computed over the returned bytes, so a caller can check the digest
    // against what it stores.
    EXPECT_EQ(s.artifact_digest, crypto::sha256_prefixed(s.artifact_bytes));
    // Signing the returned preparation again, under the request with the forced profile, must
    // reproduce the bytes exactly. This shows the signature covers the forced profile and not the
    // caller's tdf.
    LocalProtectionRequest forced = full_request();
    forced.preferred_artifact_profile = ArtifactProfile::DetachedSignature;
    EXPECT_EQ(s.artifact_bytes, write_local_detached_signature_artifact(
                                    sign_detached_signature_artifact(kSeed, s.prepared, forced)));
    EXPECT_EQ(s.artifact.content_digest, digest);
    // The artifact embeds the signer's public key in base64; verification later compares this with
    // the key it is given.
    EXPECT_EQ(s.artifact.signer_public_key_b64, base64::encode(kPublicKey));
    EXPECT_EQ(s.key_access_plan.execution.artifact_profile, ArtifactProfile::DetachedSignature);
    EXPECT_EQ(s.artifact_registration.registration.accepted, true);
    EXPECT_EQ(s.evidence.ingestion.accepted, true);
}

// One content and request to sign and then verify. The request is passed to signing as a clone, so
// c.request remains available to compare with the verification requests.
struct RoundTripCase {
    const char* name;
    std::string content;
    LocalProtectionRequest request;
};

TEST(VerifyBytesWithDetachedSignature, VerifiesWhatWasSignedAndAsksThreeQuestions) {
    const RoundTripCase cases[] = {
        {"full request", "hello", full_request()},
        {"empty content, no purpose, labels or attributes", "", minimal_request()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Separate fixtures for signing and verifying, so the verify fixture's log holds only the
        // three verification requests.
        ServiceFixture signer;
        auto signed_content =
            sign_bytes_with_detached_signature(signer.client(), kSeed, bytes(c.content), c.request.clone());
        ASSERT_TRUE(signed_content.ok()) << signed_content.error().fmt();
        const auto& s = signed_content.value();
        // Empty content records a size of zero and still signs.
        EXPECT_EQ(s.artifact.content_size_bytes, c.content.size());

        ServiceFixture service;
        // Verification receives only the public key, the content and the artifact bytes. Every
        // descriptor in its requests must therefore come from the artifact.
        auto verified = verify_bytes_with_detached_signature(service.client(), kPublicKey, bytes(c.content),
                                                             bytes(s.artifact_bytes));
        ASSERT_TRUE(verified.ok()) << verified.error().fmt();
        const auto& v = verified.value();
        EXPECT_EQ(v.artifact_digest, s.artifact_digest);
        EXPECT_EQ(write_local_detached_signature_artifact(v.artifact), s.artifact_bytes);
        // The content binding recomputed during verification serializes the same as the one
        // signing prepared.
        EXPECT_EQ(json::to_json(v.content_binding), json::to_json(s.prepared.content_binding));
        // The verify-side plan decision is unwrap, the counterpart of signing's wrap.
        EXPECT_EQ(v.key_access_plan.decision.operation, KeyAccessOperation::Unwrap);

        ASSERT_EQ(service.routes(), kVerifyRoutes);
        // Every request carries the artifact's own metadata: the signer's.
        const auto sent = service.requests();
        // The bodies are decoded back into models, so fields can be compared one by one even in
        // the minimal case, where they are null or empty.
        const auto policy = sent[0].body_as<SdkPolicyResolveRequest>();
        const auto plan = sent[1].body_as<SdkKeyAccessPlanRequest>();
        const auto evidence = sent[2].body_as<SdkEvidenceIngestRequest>();
        EXPECT_EQ(json::to_json(policy.workload), json::to_json(c.request.workload));
        EXPECT_EQ(policy.purpose, c.request.purpose);
        EXPECT_EQ(plan.labels, c.request.labels);
        EXPECT_EQ(evidence.attributes, c.request.attributes);
    }
}

TEST(VerifyBytesWithDetachedSignature, RequestsFieldByFieldAndDigestOfTheBytesAsGiven) {
    const auto s = signed_hello();
    // The same artifact with white space and a member of no meaning added.
    const std::string given = "  " + s.artifact_bytes.substr(0, s.artifact_bytes.size() - 1) + R"(,"note":[1]} )";
    ServiceFixture service;
    auto verified = verify_bytes_with_detached_signature(service.client(), kPublicKey, bytes("hello"), bytes(given));
    ASSERT_TRUE(verified.ok()) << verified.error().fmt();
    const std::string given_digest = crypto::sha256_prefixed(given);
    // The reported digest is taken over the bytes as given, not over a re-serialization. The bytes
    // differ from the signed ones, so the two digests differ.
    EXPECT_EQ(verified.value().artifact_digest, given_digest);
    EXPECT_NE(given_digest, s.artifact_digest);

    const std::string digest = crypto::sha256_prefixed("hello");
    const auto sent = service.requests();
    ASSERT_EQ(service.routes(), kVerifyRoutes);
    // Policy resolution asks for access with the content digest and a size of 5 (the length of
    // "hello"), and names no artifact.
    EXPECT_EQ(sent[0].body, R"({"operation":"access",)" + kDescriptors + R"("content_digest":")" + digest +
                                R"(","content_size_bytes":5,)" + kPolicyInputs + "}");
    EXPECT_EQ(sent[1].body, R"({"operation":"unwrap",)" + kDescriptors +
                                R"("artifact_profile":"detached_signature","key_reference":"local-detached-signature-key",)"
                                R"("content_digest":")" + digest + R"(",)" + kPolicyInputs + "}");
    // Evidence records the digest of the bytes that were presented, not the digest from signing.
    EXPECT_EQ(sent[2].body, R"({"event_type":"access",)" + kDescriptors +
                                R"("artifact_profile":"detached_signature","artifact_digest":")" + given_digest +
                                R"(","decision_id":null,"outcome":"success","occurred_at":null,)" + kPolicyInputs + "}");
}

// A refusing or failing answer ends signing with its error; nothing after it
// is sent, so a signature is registered only once the plan allowed it, and
// evidence only once everything else passed.
struct SignStopCase {
    const char* name;
    std::string route;
    std::string patch;
    // When set, the route answers with this HTTP status and the body "boom"; the expected error
    // then quotes both.
    std::optional<int> status;
    std::string expected;
    size_t arrived;  // how many of the six requests were sent
};

TEST(SignBytesWithDetachedSignature, StopsAtTheFirstRefusal) {
    // A refusal at the key-access plan (arrived 4) means registration and evidence are never sent.
    // A refused registration (5) still sends no evidence, and a refused evidence is the last
    // request.
    const SignStopCase cases[] = {
        {"bootstrap without the forced profile", kBootstrapRoute,
         R"({"supported_artifact_profiles":["tdf","envelope"]})", {},
         "Invalid input: requested artifact profile DetachedSignature is not advertised by bootstrap", 1},
        {"protection plan denies", kProtectionPlanRoute, R"({"decision":{"allow":false}})", {},
         "Invalid input: protection plan denied the protect operation", 3},
        {"key-access plan for tdf: nothing signed or registered", kKeyAccessPlanRoute,
         R"({"execution":{"artifact_profile":"tdf"}})", {},
         "Invalid input: key access plan returned unexpected artifact profile Tdf", 4},
        {"key-access plan for unwrap", kKeyAccessPlanRoute, R"({"decision":{"operation":"unwrap"}})", {},
         "Invalid input: key access plan returned unexpected operation Unwrap", 4},
        {"key-access plan permits raw keys, though none is delivered", kKeyAccessPlanRoute,
         R"({"execution":{"key_transport":{"raw_key_delivery_forbidden":false}}})", {},
         "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow", 4},
        {"key-access plan HTTP failure", kKeyAccessPlanRoute, "", 500, "Server error: HTTP 500: boom", 4},
        {"registration refused: no evidence", kArtifactRegisterRoute, R"({"registration":{"accepted":false}})", {},
         "Invalid input: artifact registration was not accepted", 5},
        {"evidence refused", kEvidenceRoute, R"({"ingestion":{"accepted":false}})", {},
         "Invalid input: evidence ingestion was not accepted", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service;
        // The patch merges into the route's default answer, so only the named fields change; an
        // empty patch keeps the default.
        if (!c.patch.empty()) service.patch(c.route, c.patch);
        if (c.status) {
            service.set_status(c.route, *c.status);
            service.set_body(c.route, "boom");
        }
        auto signed_content =
            sign_bytes_with_detached_signature(service.client(), kSeed, bytes("hello"), full_request());
        ASSERT_FALSE(signed_content.ok());
        EXPECT_EQ(signed_content.error().fmt(), c.expected);
        // Requests stop right after the refusing route. For example arrived 3 gives bootstrap,
        // policy and protection plan, and nothing else.
        EXPECT_EQ(service.routes(), Routes(kSignRoutes.begin(), kSignRoutes.begin() + c.arrived));
    }
}

// Verification refusals: the artifact and content are tested before any
// request; the signer and signature after the policy and key-access plan,
// and before evidence.
struct VerifyStopCase {
    const char* name;
    // Applied to a copy of the signed artifact before it is written; ignored when raw is set.
    std::function<void(LocalDetachedSignatureArtifact&)> alter;  // applied to the signed artifact
    std::optional<std::string> raw;                              // artifact bytes of their own
    std::string content = "hello";
    Key key = kPublicKey;
    // An empty route means the fixture keeps its default answers.
    std::pair<std::string, std::string> patch = {};  // route, merge patch
    std::string expected;
    size_t arrived;  // how many of the three requests were sent
};

TEST(VerifyBytesWithDetachedSignature, RefusesInOrder) {
    // One signature shared by every case; each case alters its own copy.
    const auto s = signed_hello();
    const auto none = [](LocalDetachedSignatureArtifact&) {};
    // Cases follow the order of the checks. Decoding, version, profile, the content digest and
    // then the size all fail with no request sent. The signer key, key id, binding and signature
    // fail after two requests, and a refused evidence after three. "hello!" fails on the digest
    // even though its size also differs.
    const VerifyStopCase cases[] = {
        {"not JSON",
         none,
         "hello",
         "hello",
         kPublicKey,
         {},
         "Serialization error: failed to decode local detached signature artifact: expected value at line 1 column 1",
         0},
        {"not an artifact",
         none,
         R"({"version":1})",
         "hello",
         kPublicKey,
         {},
         "Serialization error: failed to decode local detached signature artifact: missing field `artifact_profile` "
         "at line 1 column 13",
         0},
        {"version 2",
         [](auto& a) { a.version = 2; },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: unsupported local detached signature artifact version 2",
         0},
        {"envelope profile",
         [](auto& a) { a.artifact_profile = ArtifactProfile::Envelope; },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: unsupported artifact profile Envelope for detached signature verification",
         0},
        {"other content",
         none,
         {},
         "hellO",
         kPublicKey,
         {},
         "Invalid input: detached signature content digest does not match the provided content",
         0},
        {"longer content: the digest is tested first",
         none,
         {},
         "hello!",
         kPublicKey,
         {},
         "Invalid input: detached signature content digest does not match the provided content",
         0},
        {"size altered alone",
         [](auto& a) { a.content_size_bytes = 6; },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: detached signature content size does not match the provided content",
         0},
        {"policy denies access",
         none,
         {},
         "hello",
         kPublicKey,
         {kPolicyResolveRoute, R"({"decision":{"allow":false}})"},
         "Invalid input: policy resolution denied the access operation",
         1},
        {"key-access plan for wrap",
         none,
         {},
         "hello",
         kPublicKey,
         {kKeyAccessPlanRoute, R"({"decision":{"operation":"wrap"}})"},
         "Invalid input: key access plan returned unexpected operation Wrap",
         2},
        {"another signer's key",
         none,
         {},
         "hello",
         kOtherPublicKey,
         {},
         "Invalid input: provided verifying key does not match the detached signature artifact signer",
         2},
        {"signer key id altered",
         [](auto& a) { a.signer_key_id = crypto::sha256_prefixed("someone else"); },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: provided verifying key id does not match the detached signature artifact signer",
         2},
        {"bound label altered",
         [](auto& a) { a.labels[0] = "public"; },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: detached signature binding hash does not match the embedded metadata binding",
         2},
        {"signature altered",
         [](auto& a) { a.signature_b64[0] = a.signature_b64[0] == 'A' ? 'B' : 'A'; },
         {},
         "hello",
         kPublicKey,
         {},
         "Invalid input: detached signature verification failed: signature error: Verification equation was not "
         "satisfied",
         2},
        {"evidence refused",
         none,
         {},
         "hello",
         kPublicKey,
         {kEvidenceRoute, R"({"ingestion":{"accepted":false}})"},
         "Invalid input: evidence ingestion was not accepted",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so an alteration never reaches s.artifact, which later cases still read.
        LocalDetachedSignatureArtifact artifact = s.artifact;
        c.alter(artifact);
        // Raw bytes bypass the writer, to supply inputs that no artifact value could produce.
        const std::string given = c.raw ? *c.raw : write_local_detached_signature_artifact(artifact);
        ServiceFixture service;
        if (!c.patch.first.empty()) service.patch(c.patch.first, c.patch.second);

        auto verified = verify_bytes_with_detached_signature(service.client(), c.key, bytes(c.content), bytes(given));
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error().fmt(), c.expected);
        // Compares the routes sent with the first arrived entries of kVerifyRoutes. Zero means the
        // refusal came before any request.
        EXPECT_EQ(service.routes(), Routes(kVerifyRoutes.begin(), kVerifyRoutes.begin() + c.arrived));
    }
}

}  // namespace
