// The detached signature exports through the C interface: sign -> verify
// round trips and the result shapes, the arguments' object and array forms,
// the order in which argument faults are reported (JSON first, then the key,
// then the other base64 fields, all before any request), and the sign
// argument's reading with its strings withheld from messages.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "json/json.hpp"
#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using krovel::testing::JsonSpan;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kKeyAccessPlanRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::last_message;
using krovel::testing::ServiceFixture;
using krovel::testing::take;
using Routes = std::vector<std::string>;

using krovel::testing::Handle;
using krovel::testing::make_client;
using krovel::testing::members;
using krovel::testing::string_value;
using krovel::testing::expect_key_order;

// Builds a new client from this fixture's options, so every export call made through the Handle's
// pointer reaches that fixture's service.
Handle handle_for(const ServiceFixture& service) { return make_client(service.client_options()); }

// RFC 8032 section 7.1, TEST 1: the seed and its public key, in base64.
const std::string kSeed = base64::encode(std::string(
    "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03"
    "\x1c\xae\x7f\x60",
    32));
// The base64 public key that pairs with kSeed; signing must report it as signer_public_key_b64,
// and verification uses it as the verifying key.
const std::string kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Spliced into arguments as raw JSON, not as a quoted string, in both the object form and the
// array form.
const std::string kRequest =
    R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"},"labels":["pii"],"attributes":{"k":"v"}})";

// Encodes n copies of byte 0x07, so the result is valid base64 that decodes to exactly n bytes; 31
// and 33 sit one byte either side of the required 32.
std::string b64_of_length(size_t n) { return base64::encode(std::string(n, '\x07')); }

// Builds the object form by plain concatenation with no escaping: the key and content go inside
// quotes, while request is inserted as raw JSON text. Callers can therefore pass a partial or
// altered request object. With two arguments, request defaults to kRequest.
std::string sign_argument(const std::string& key, const std::string& content, const std::string& request = kRequest) {
    return R"({"signing_key_b64":")" + key + R"(","content_b64":")" + content + R"(","request":)" + request + "}";
}

// All three fields are written as quoted strings, so a case that needs a non-string artifact has
// to write its JSON by hand.
std::string verify_argument(const std::string& key, const std::string& content, const std::string& artifact) {
    return R"({"verifying_key_b64":")" + key + R"(","content_b64":")" + content + R"(","artifact_bytes_b64":")" +
           artifact + R"("})";
}

// Runs once with five bytes of content and once with empty content, checking both result shapes
// and that verification accepts what signing produced.
TEST(DetachedSignatureExports, SignThenVerifyRoundTrips) {
    for (const std::string content : {"aGVsbG8=", ""}) {
        SCOPED_TRACE("content_b64 \"" + content + "\"");
        // Each pass gets its own fixture and client, so recorded routes and service state never
        // carry over between the two contents.
        ServiceFixture service;
        Handle h = handle_for(service);

        const std::string signed_text = take(krovel_sdk_sign_bytes_with_detached_signature(
            h.get(), sign_argument(kSeed, content).c_str()));
        // An empty last message means the call recorded no error.
        EXPECT_EQ(last_message(), "");
        expect_key_order(signed_text, {"prepared", "key_access_plan", "artifact", "artifact_registration", "evidence"});
        auto sign_parts = members(signed_text);
        // This reference points into sign_parts, which stays alive for the whole iteration.
        const std::string& artifact = sign_parts["artifact"];
        expect_key_order(artifact, {"detached_signature", "artifact_bytes_b64", "artifact_digest"});
        auto artifact_parts = members(artifact);
        const std::string artifact_b64 = string_value(artifact_parts["artifact_bytes_b64"]);
        const std::string digest = string_value(artifact_parts["artifact_digest"]);

        // The bytes are the artifact record as written, and their digest.
        auto artifact_bytes = base64::decode(artifact_b64);
        // The dereferences below need a decoded value, so a failure stops this iteration instead
        // of reading an empty result.
        ASSERT_TRUE(artifact_bytes.ok());
        const std::string bytes_text(artifact_bytes->begin(), artifact_bytes->end());
        // The decoded bytes must equal the detached_signature member's JSON text exactly. This
        // ties the encoded bytes to the record shown in the result.
        EXPECT_EQ(bytes_text, artifact_parts["detached_signature"]);
        // The digest must be computed over those same bytes, using the prefixed SHA-256 form.
        EXPECT_EQ(digest, crypto::sha256_prefixed(bytes_text));
        auto signature_parts = members(artifact_parts["detached_signature"]);
        EXPECT_EQ(string_value(signature_parts["signer_public_key_b64"]), kPublicKey);
        // The expected raw JSON tokens are 0 for the empty content and 5 for the five-byte
        // content.
        EXPECT_EQ(signature_parts["content_size_bytes"], content.empty() ? "0" : "5");

        // Clearing here means the route count below covers only the verify call, which must make
        // exactly three requests.
        service.clear_requests();
        const std::string verified_text = take(krovel_sdk_verify_bytes_with_detached_signature(
            h.get(), verify_argument(kPublicKey, content, artifact_b64).c_str()));
        EXPECT_EQ(last_message(), "");
        expect_key_order(verified_text, {"artifact", "artifact_digest", "policy_resolution", "key_access_plan",
                                         "content_binding", "evidence"});
        auto verify_parts = members(verified_text);
        EXPECT_EQ(string_value(verify_parts["artifact_digest"]), digest);
        EXPECT_EQ(verify_parts["artifact"], artifact_parts["detached_signature"]);
        // Verification has to rebuild the same content_binding that signing reported under
        // prepared, which binds both results to one content.
        EXPECT_EQ(verify_parts["content_binding"], members(sign_parts["prepared"])["content_binding"]);
        EXPECT_EQ(service.routes().size(), 3u);

        // The array forms, in declaration order, are the same arguments;
        // signing is deterministic and the answers are the same.
        const std::string sign_array = R"([")" + kSeed + R"(",")" + content + R"(",)" + kRequest + "]";
        // The whole text is compared, so a second signing with the same client must produce
        // byte-identical output, evidence included.
        EXPECT_EQ(take(krovel_sdk_sign_bytes_with_detached_signature(h.get(), sign_array.c_str())), signed_text);
        const std::string verify_array = R"([")" + kPublicKey + R"(",")" + content + R"(",")" + artifact_b64 + R"("])";
        EXPECT_EQ(take(krovel_sdk_verify_bytes_with_detached_signature(h.get(), verify_array.c_str())), verified_text);
    }
}

// Holds one argument, the exact last error it must produce, and the routes that must arrive, in
// order. An empty list means the fault is reported before any request.
struct FailureCase {
    const char* name;
    std::string argument;
    std::string expected;  // the last error
    Routes arrived = {};
};

// Each case shows which fault wins when several are present. A JSON fault beats a 31-byte seed, a
// bad seed beats bad content, and only a fully valid argument reaches the bootstrap.
TEST(DetachedSignatureExports, SignArgumentFaults) {
    const std::string json_fault = "Serialization error: invalid JSON argument: ";
    // The seed fault is named even when the content is invalid. Cutting kSeed to 43 characters
    // drops the single padding character of its 44-character encoding. The "(value not shown)"
    // messages check that a misplaced seed, or an unknown profile name, never appears in the error
    // text. The column numbers depend on the exact argument length, so any change to kRequest or
    // the helpers shifts them.
    const FailureCase cases[] = {
        {"31-byte seed, whatever the content", sign_argument(b64_of_length(31), "!!"),
         "Invalid input: signing_key_b64 must decode to exactly 32 bytes"},
        {"33-byte seed", sign_argument(b64_of_length(33), "aGVsbG8="),
         "Invalid input: signing_key_b64 must decode to exactly 32 bytes"},
        {"empty seed", sign_argument("", ""), "Invalid input: signing_key_b64 must decode to exactly 32 bytes"},
        {"bad seed and bad content: the seed is reported", sign_argument(kSeed.substr(0, 43), "!!"),
         "Invalid input: invalid base64 for signing_key_b64: Invalid padding"},
        {"bad content", sign_argument(kSeed, "aGVsbG8"), "Invalid input: invalid base64 for content_b64: Invalid padding"},
        {"no request: a JSON fault, no key decoded",
         R"({"signing_key_b64":")" + b64_of_length(31) + R"(","content_b64":""})",
         json_fault + "missing field `request` at line 1 column 83"},
        {"two-element array", R"([")" + kSeed + R"(",""])",
         json_fault + "invalid length 2, expected struct FfiDetachedSignatureSignRequest with 3 elements at line 1 "
                      "column 51"},
        {"null seed", R"({"signing_key_b64":null,"content_b64":"","request":)" + kRequest + "}",
         json_fault + "invalid type: null, expected a string at line 1 column 23"},
        {"seed where the request belongs: not quoted", R"([")" + kSeed + R"(","",")" + kSeed + R"("])",
         json_fault + "invalid type: string (value not shown), expected struct LocalProtectionRequest at line 1 "
                      "column 97"},
        {"seed as the whole argument: not quoted", "\"" + kSeed + "\"",
         json_fault + "invalid type: string (value not shown), expected struct FfiDetachedSignatureSignRequest at "
                      "line 1 column 46"},
        {"unknown profile withheld",
         sign_argument(kSeed, "", R"({"workload":{"application":"a"},"resource":{"kind":"k"},)"
                                  R"("preferred_artifact_profile":"Tdf"})"),
         json_fault + "unknown variant (value not shown), expected one of `tdf`, `envelope`, `detached_signature` at line 1 "
                      "column 183"},
        {"refused bootstrap passes through", sign_argument(kSeed, "aGVsbG8="),
         "Invalid input: bootstrap does not advertise protect support for local workflows", {kBootstrapRoute}},
    };
    ServiceFixture service;
    // The bootstrap advertises only "access", so the one case that gets past argument checks fails
    // there with a single request. The service's refusal reaches the caller unchanged.
    service.patch(kBootstrapRoute, R"({"supported_operations":["access"]})");
    Handle h = handle_for(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case makes routes() list only that case's requests.
        service.clear_requests();
        // Failure returns nullptr; the reason is read separately through last_message.
        EXPECT_EQ(krovel_sdk_sign_bytes_with_detached_signature(h.get(), c.argument.c_str()), nullptr);
        EXPECT_EQ(last_message(), c.expected);
        EXPECT_EQ(service.routes(), c.arrived);
    }
    // With both inputs null, the handle message wins, so the handle is checked before the
    // argument.
    EXPECT_EQ(krovel_sdk_sign_bytes_with_detached_signature(nullptr, nullptr), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
    // Only with a valid handle does a null argument get its own message.
    EXPECT_EQ(krovel_sdk_sign_bytes_with_detached_signature(h.get(), nullptr), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
}

// A real artifact, signed over five bytes, is the valid artifact for cases whose fault lies in an
// earlier field or in the operation itself.
TEST(DetachedSignatureExports, VerifyArgumentFaults) {
    ServiceFixture service;
    Handle h = handle_for(service);
    // Takes the artifact object nested inside the sign result.
    const auto signed_parts = members(members(take(krovel_sdk_sign_bytes_with_detached_signature(
        h.get(), sign_argument(kSeed, "aGVsbG8=").c_str())))["artifact"]);
    // at() is used because signed_parts is const, so operator[] is not available.
    const std::string artifact = string_value(signed_parts.at("artifact_bytes_b64"));
    const std::string json_fault = "Serialization error: invalid JSON argument: ";

    // The order is JSON, then key, then content, then artifact. The seed is also 32 bytes, so it
    // passes argument checks and fails only after the policy-resolve and key-access-plan requests.
    // Base64 that decodes to something other than an artifact fails during artifact decoding,
    // before any request. An integer where a string belongs is quoted in the message, unlike
    // strings.
    const FailureCase cases[] = {
        {"31-byte key, whatever the rest", verify_argument(b64_of_length(31), "!!", "!!"),
         "Invalid input: verifying_key_b64 must decode to exactly 32 bytes"},
        {"33-byte key", verify_argument(b64_of_length(33), "aGVsbG8=", artifact),
         "Invalid input: verifying_key_b64 must decode to exactly 32 bytes"},
        {"bad key and bad content: the key is reported", verify_argument("!", "!!", artifact),
         "Invalid input: invalid base64 for verifying_key_b64: Invalid symbol 33, offset 0."},
        {"bad content and bad artifact: the content is reported", verify_argument(kPublicKey, "aGVsbG8", "!!"),
         "Invalid input: invalid base64 for content_b64: Invalid padding"},
        {"bad artifact", verify_argument(kPublicKey, "aGVsbG8=", artifact.substr(1)),
         "Invalid input: invalid base64 for artifact_bytes_b64: Invalid padding"},
        {"the seed as verifying key fails in the operation", verify_argument(kSeed, "aGVsbG8=", artifact),
         "Invalid input: provided verifying key does not match the detached signature artifact signer",
         {kPolicyResolveRoute, kKeyAccessPlanRoute}},
        {"artifact bytes that are not an artifact", verify_argument(kPublicKey, "aGVsbG8=", "e30="),
         "Serialization error: failed to decode local detached signature artifact: missing field `version` at line 1 "
         "column 2"},
        {"two-element array", R"([")" + kPublicKey + R"(",""])",
         json_fault + "invalid length 2, expected struct FfiDetachedSignatureVerifyRequest with 3 elements at line 1 "
                      "column 51"},
        {"no artifact", R"({"verifying_key_b64":")" + kPublicKey + R"(","content_b64":""})",
         json_fault + "missing field `artifact_bytes_b64` at line 1 column 85"},
        // The verify argument carries the content: a string the reader did
        // not expect is never quoted.
        {"a string as the whole argument", R"("abc")",
         json_fault + "invalid type: string (value not shown), expected struct FfiDetachedSignatureVerifyRequest at "
                      "line 1 column 5"},
        {"the content where the artifact belongs", R"({"verifying_key_b64":")" + kPublicKey +
                                                      R"(","content_b64":"","artifact_bytes_b64":7})",
         json_fault + "invalid type: integer `7`, expected a string at line 1 column 107"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // As with signing, failure returns nullptr and the message is read afterwards.
        EXPECT_EQ(krovel_sdk_verify_bytes_with_detached_signature(h.get(), c.argument.c_str()), nullptr);
        EXPECT_EQ(last_message(), c.expected);
        EXPECT_EQ(service.routes(), c.arrived);
    }
    // The argument "{}" would itself fail JSON reading, yet the handle message is reported, so the
    // handle check comes before any parsing.
    EXPECT_EQ(krovel_sdk_verify_bytes_with_detached_signature(nullptr, "{}"), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
}

}  // namespace
