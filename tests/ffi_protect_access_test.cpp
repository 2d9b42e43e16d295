// The protect and access exports through the C interface: protect -> access
// round trips for both profiles and every key form (plain key, inline key
// source, in-memory and command providers), the result shapes, the argument
// rules (key before base64, key source over plain key, array forms, strings
// withheld from messages), providers that lack the key-access plan's mode,
// tampered artifacts, and the large-result writer giving the record
// writer's bytes.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "ffi/protection_results.hpp"
#include "json/json.hpp"
#include "krovel_sdk.h"
#include "local/symmetric_key_source.hpp"
#include "local/tdf.hpp"
#include "support/artifact_fixture.hpp"
#include "support/client_handle.hpp"
#include "support/result_json.hpp"
#include "support/returned_text.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using krovel::testing::JsonSpan;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kEvidenceRoute;
using krovel::testing::kKeyAccessPlanRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::kProtectionPlanRoute;
using krovel::testing::last_message;
using krovel::testing::ServiceFixture;
using krovel::testing::take;
using Routes = std::vector<std::string>;

using krovel::testing::Handle;
using krovel::testing::make_client;
using krovel::testing::members;
using krovel::testing::string_value;
using krovel::testing::decoded;
using krovel::testing::expect_key_order;
using krovel::testing::key_text;

// Three key texts from key_text with different arguments: the plain key and the inline source use
// the first, and each provider has its own, so every key form below protects and opens with a key
// distinct from the others.
const std::string kInlineKey = key_text(0);
const std::string kVaultKey = key_text(100);
const std::string kCommandKey = key_text(200);

// A client of the fixture with two providers: "vault" (in memory, holding
// k-1) and "cmd" (the test key command, answering every reference with
// kCommandKey).
Handle handle_for(const ServiceFixture& service) {
    // KROVEL_KEY_COMMAND_HELPER must expand to a string literal, because it is joined to the raw
    // literals on either side at compile time. The vault provider holds only reference k-1, and
    // the command is given kCommandKey as an argument.
    const std::string options = R"({"base_url":")" + service.base_url() +
                                R"(","managed_symmetric_key_providers":[)"
                                R"({"kind":"in_memory","name":"vault","keys":{"k-1":")" + kVaultKey + R"("}},)"
                                R"({"kind":"command","name":"cmd","command":")" KROVEL_KEY_COMMAND_HELPER
                                R"(","args":["key",")" + kCommandKey + R"("]}]})";
    // make_client returns the handle built from these options; the tests then check its calls
    // through last_message.
    return make_client(options);
}

const std::string kRequest =
    R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"},"labels":["pii"],"attributes":{"k":"v"}})";

using Export = char* (*)(const krovel_sdk_client*, const char*);
// One artifact profile: its protect and access exports, and the name of the protect result's
// member that holds the artifact's record.
struct Profile {
    const char* name;
    Export protect;
    Export access;
    std::string artifact_key;  // the protect result's member holding the artifact
};
// The profiles are compared by address later, so cases must refer to these two objects rather than
// to copies.
const Profile kTdf{"tdf", krovel_sdk_protect_bytes_with_tdf, krovel_sdk_access_bytes_with_tdf, "tdf"};
const Profile kEnvelope{"envelope", krovel_sdk_protect_bytes_with_envelope, krovel_sdk_access_bytes_with_envelope,
                        "envelope"};

// key_members goes first and must be empty or end with a comma, since the plaintext member follows
// it directly, as in {"key_b64":"…","plaintext_b64":"…","request":{…}}.
std::string protect_argument(const std::string& key_members, const std::string& plaintext_b64) {
    return "{" + key_members + R"("plaintext_b64":")" + plaintext_b64 + R"(","request":)" + kRequest + "}";
}
// The same rule holds for access: the key members, then the artifact as base64, with no request.
std::string access_argument(const std::string& key_members, const std::string& artifact_b64) {
    return "{" + key_members + R"("artifact_bytes_b64":")" + artifact_b64 + R"("})";
}

// Each key form ends with a comma so it fits protect_argument and access_argument unchanged.
const std::string kPlainKey = R"("key_b64":")" + kInlineKey + R"(",)";
const std::string kInlineSource = R"("key_source":{"kind":"inline","key_b64":")" + kInlineKey + R"("},)";
// The array form of a managed reference reads by position: kind, key reference, provider name.
// Here it names k-1 in the vault provider.
const std::string kVaultSource = R"("key_source":["managed_reference","k-1","vault"],)";
// The object form, with its members out of order and kind last, shows the tag is found wherever it
// stands.
const std::string kCommandSource =
    R"("key_source":{"key_reference":"k-9","provider_name":"cmd","kind":"managed_reference"},)";

// Each case holds its profile by reference, so the test can tell TDF from envelope by address.
struct RoundTripCase {
    const char* name;
    const Profile& profile;
    std::string key_members;
    std::string plaintext;
};

TEST(ProtectAccessExports, RoundTripThroughTheCInterface) {
    // A 200000-byte plaintext, far larger than the other cases.
    const std::string large(200000, '\x5a');
    const RoundTripCase cases[] = {
        {"tdf, plain key", kTdf, kPlainKey, "hello"},
        {"tdf, inline key source", kTdf, kInlineSource, std::string("\0\x01\xff", 3)},
        {"tdf, in-memory provider", kTdf, kVaultSource, large},
        {"tdf, command provider", kTdf, kCommandSource, "hello"},
        {"tdf, empty plaintext", kTdf, kPlainKey, ""},
        {"envelope, plain key", kEnvelope, kPlainKey, "hello"},
        {"envelope, inline key source", kEnvelope, kInlineSource, large},
        {"envelope, in-memory provider", kEnvelope, kVaultSource, ""},
        {"envelope, command provider", kEnvelope, kCommandSource, "hello"},
    };
    ServiceFixture service;
    Handle h = handle_for(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // The export takes the plaintext as base64 and access gives it back in the same form, so
        // the two are compared as text later.
        const std::string plaintext_b64 = base64::encode(c.plaintext);
        const std::string protected_text =
            take(c.profile.protect(h.get(), protect_argument(c.key_members, plaintext_b64).c_str()));
        // ASSERT ends the whole test, not only this case, when protect records an error.
        ASSERT_EQ(last_message(), "");
        // A successful protect sends six requests.
        EXPECT_EQ(service.routes().size(), 6u);
        // Member order is part of the result's shape, not only which members are present.
        expect_key_order(protected_text,
                         {"prepared", "key_access_plan", "artifact", "artifact_registration", "evidence"});
        const auto parts = members(protected_text);
        const std::string& artifact = parts.at("artifact");
        // The artifact member holds the profile's record (under tdf or envelope), its bytes as
        // base64, and their digest, in that order.
        expect_key_order(artifact, {c.profile.artifact_key, "artifact_bytes_b64", "artifact_digest"});
        const auto artifact_parts = members(artifact);
        const std::string artifact_b64 = string_value(artifact_parts.at("artifact_bytes_b64"));
        const std::string artifact_bytes = decoded(artifact_b64);
        // The record shown is the bytes kept, and the digest theirs.
        EXPECT_EQ(artifact_parts.at(c.profile.artifact_key), artifact_bytes);
        // The digest shown is sha256_prefixed of the artifact bytes, not of the plaintext.
        EXPECT_EQ(string_value(artifact_parts.at("artifact_digest")), crypto::sha256_prefixed(artifact_bytes));

        // Access is checked against a route log of its own.
        service.clear_requests();
        const std::string accessed_text =
            take(c.profile.access(h.get(), access_argument(c.key_members, artifact_b64).c_str()));
        ASSERT_EQ(last_message(), "");
        // Access sends three requests, policy resolution, key-access plan and evidence, and no
        // bootstrap.
        EXPECT_EQ(service.routes(), (Routes{kPolicyResolveRoute, kKeyAccessPlanRoute, kEvidenceRoute}));
        // Cases hold the profile by reference, so comparing addresses picks out TDF.
        const bool tdf = &c.profile == &kTdf;
        std::vector<std::string> keys = {"artifact", "artifact_digest", "policy_resolution",
                                         "key_access_plan", "plaintext_b64", "evidence"};
        // Only the TDF access result has a manifest, and it comes right after artifact.
        if (tdf) keys.insert(keys.begin() + 1, "manifest");
        expect_key_order(accessed_text, keys);
        const auto accessed = members(accessed_text);
        EXPECT_EQ(string_value(accessed.at("plaintext_b64")), plaintext_b64);
        EXPECT_EQ(accessed.at("artifact"), artifact_bytes);
        EXPECT_EQ(accessed.at("artifact_digest"), artifact_parts.at("artifact_digest"));
        if (tdf) {
            // The TDF manifest shown is the policy_context member of the artifact's own record.
            EXPECT_EQ(accessed.at("manifest"), members(artifact_bytes).at("policy_context"));
        }
    }
}

// A protect export's text is the one the whole result record gives (the
// same protection run by the engine under the same nonces); a refused
// evidence, the last request, gives its error and no result.
TEST(ProtectAccessExports, ResultIsTheWholeRecordsText) {
    ServiceFixture service;
    Handle h = handle_for(service);
    const Client client = service.client();
    // The in-process run needs the same key the export gets from kPlainKey, or the two texts could
    // not agree.
    const local::LocalSymmetricKeySource source(local::LocalSymmetricKeySource::Inline{krovel::testing::fixture_key(0)});
    const auto request = json::read_text<local::LocalProtectionRequest>(kRequest).value();
    // Two fixed nonces; both runs must consume the same sequence for their ciphertexts to match.
    const crypto::GcmNonce nonces[] = {krovel::testing::fixture_nonce(0xa0), krovel::testing::fixture_nonce(0xb0)};
    for (const Profile* profile : {&kTdf, &kEnvelope}) {
        SCOPED_TRACE(profile->name);
        std::string written;
        {
            // This scope closes before the in-process run, which opens its own, so that run starts
            // again from the first nonce.
            crypto::test_seam::ScopedTestNonces fixed(nonces);
            written = take(profile->protect(h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str()));
        }
        ASSERT_EQ(last_message(), "");
        // This holds for the rest of the loop body, covering the in-process protection.
        crypto::test_seam::ScopedTestNonces fixed(nonces);
        const auto plaintext = krovel::testing::bytes_of("hello");
        // The engine's result goes through the same ffi conversion and json::to_json, and is
        // compared with the export's text byte for byte.
        const std::string whole =
            profile == &kTdf
                ? json::to_json(ffi::ffi_tdf_protection_result(
                      local::protect_bytes_with_tdf_using_key_source(client, source, plaintext, request).value()))
                : json::to_json(ffi::ffi_envelope_protection_result(
                      local::protect_bytes_with_envelope_using_key_source(client, source, plaintext, request)
                          .value()));
        EXPECT_EQ(written, whole);
    }

    // Only the evidence route answers 503; the requests before it still succeed.
    service.set_status(kEvidenceRoute, 503);
    service.clear_requests();
    EXPECT_EQ(kTdf.protect(h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str()), nullptr);
    EXPECT_TRUE(last_message().starts_with("Server error: HTTP 503: ")) << last_message();
    // Six routes even when refused: evidence is the last request, sent after all the others.
    EXPECT_EQ(service.routes().size(), 6u);
}

struct ArgumentCase {
    const char* name;
    Export call;
    std::string argument;
    std::string expected;  // the last error; empty: the call succeeds
};

TEST(ProtectAccessExports, ArgumentRules) {
    const std::string json_fault = "Serialization error: invalid JSON argument: ";
    // The message given when no key input is usable; a null value counts as absent.
    const std::string missing_key = "Invalid input: missing symmetric key input: provide either key_source or key_b64";
    ServiceFixture service;
    Handle h = handle_for(service);
    // One real artifact of each profile, made before the cases, for the access cases to open.
    const std::string tdf_b64 = string_value(members(members(take(krovel_sdk_protect_bytes_with_tdf(
        h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str())))["artifact"])["artifact_bytes_b64"]);
    const std::string envelope_b64 = string_value(members(members(take(krovel_sdk_protect_bytes_with_envelope(
        h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str())))["artifact"])["artifact_bytes_b64"]);
    // 31 bytes, base64-encoded: valid base64, but one byte short of the 32 required.
    const std::string short_key = base64::encode(std::string(31, 'k'));

    // Array forms read by position: protect is [key_b64, key_source, plaintext_b64, request] and
    // access is [key_b64, key_source, artifact_bytes_b64], with null for an absent key input.
    // Checks run in this order: JSON, then the key, then the base64 fields. A key source is used
    // in place of key_b64, so a bad key_b64 beside it is never decoded. A JSON escape in the
    // plaintext text is resolved before base64 decoding.
    const ArgumentCase cases[] = {
        // Accepted.
        {"key source wins over a plain key that is not base64", krovel_sdk_protect_bytes_with_tdf,
         protect_argument(kInlineSource + R"("key_b64":"!!",)", "aGVsbG8="), ""},
        {"array form, key source second", krovel_sdk_protect_bytes_with_envelope,
         R"([null,["inline",")" + kInlineKey + R"("],"aGVsbG8=",)" + kRequest + "]", ""},
        {"plaintext with an escape in its JSON text", krovel_sdk_protect_bytes_with_tdf,
         protect_argument(kPlainKey, "aGVs\\u0062G8="), ""},
        {"empty plaintext", krovel_sdk_protect_bytes_with_tdf, protect_argument(kPlainKey, ""), ""},
        {"access array form", krovel_sdk_access_bytes_with_tdf, R"([")" + kInlineKey + R"(",null,")" + tdf_b64 + "\"]",
         ""},
        // The key first, then the base64 field.
        {"no key and bad plaintext: the key is reported", krovel_sdk_protect_bytes_with_tdf,
         protect_argument("", "!!"), missing_key},
        {"null plain key, no key source", krovel_sdk_access_bytes_with_envelope,
         access_argument(R"("key_b64":null,"key_source":null,)", envelope_b64), missing_key},
        {"31-byte key", krovel_sdk_protect_bytes_with_envelope,
         protect_argument(R"("key_b64":")" + short_key + R"(",)", "!!"),
         "Invalid input: key_b64 must decode to exactly 32 bytes"},
        {"inline source not base64, valid plain key", krovel_sdk_access_bytes_with_tdf,
         access_argument(kPlainKey + R"("key_source":["inline","a b="],)", tdf_b64),
         "Invalid input: invalid base64 for key_b64: Invalid symbol 32, offset 1."},
        {"bad plaintext", krovel_sdk_protect_bytes_with_tdf, protect_argument(kPlainKey, "aGVsbG8"),
         "Invalid input: invalid base64 for plaintext_b64: Invalid padding"},
        {"url-safe artifact text", krovel_sdk_access_bytes_with_tdf, access_argument(kPlainKey, "-_-_"),
         "Invalid input: invalid base64 for artifact_bytes_b64: Invalid symbol 45, offset 0."},
        // JSON faults, before any key.
        {"three-element array", krovel_sdk_protect_bytes_with_tdf,
         R"([null,null,"aGVsbG8="])",
         json_fault + "invalid length 3, expected struct FfiEnvelopeProtectRequest with 4 elements at line 1 column "
                      "22"},
        {"neither plaintext nor request: the plaintext is reported", krovel_sdk_protect_bytes_with_tdf,
         "{" + kPlainKey.substr(0, kPlainKey.size() - 1) + "}",
         json_fault + "missing field `plaintext_b64` at line 1 column 58"},
        {"no artifact", krovel_sdk_access_bytes_with_envelope, "{" + kPlainKey.substr(0, kPlainKey.size() - 1) + "}",
         json_fault + "missing field `artifact_bytes_b64` at line 1 column 58"},
        {"plain key as a number", krovel_sdk_access_bytes_with_tdf, R"({"key_b64":5,"artifact_bytes_b64":""})",
         json_fault + "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"unknown key source kind withheld", krovel_sdk_protect_bytes_with_tdf,
         protect_argument(R"("key_source":{"kind":"Inline","key_b64":")" + kInlineKey + R"("},)", ""),
         json_fault + "unknown variant (value not shown), expected `inline` or `managed_reference` at line 1 column 30"},
        // Strings withheld: a key in the wrong place never shows.
        {"key as the key source", krovel_sdk_protect_bytes_with_tdf,
         protect_argument(R"("key_source":")" + kInlineKey + R"(",)", ""),
         json_fault + "invalid type: string (value not shown), expected internally tagged enum "
                      "FfiSymmetricKeySource at line 1 column 60"},
        {"key where the request belongs", krovel_sdk_protect_bytes_with_envelope,
         R"([null,null,"",")" + kInlineKey + R"("])",
         json_fault + "invalid type: string (value not shown), expected struct LocalProtectionRequest at line 1 "
                      "column 60"},
        {"key as the labels", krovel_sdk_protect_bytes_with_tdf,
         R"({"plaintext_b64":"","request":{"workload":{"application":"a"},"resource":{"kind":"k"},"labels":")" +
             kInlineKey + R"("}})",
         json_fault + "invalid type: string (value not shown), expected a sequence at line 1 column 141"},
        {"key as the whole access argument", krovel_sdk_access_bytes_with_tdf, "\"" + kInlineKey + "\"",
         json_fault + "invalid type: string (value not shown), expected struct FfiEnvelopeAccessRequest at line 1 "
                      "column 46"},
        // The operation's own refusal, with its kind.
        {"an envelope given to the TDF access", krovel_sdk_access_bytes_with_tdf,
         access_argument(kPlainKey, envelope_b64),
         "Serialization error: failed to decode local TDF artifact: missing field `manifest_digest` at line 1 column "
             + std::to_string(decoded(envelope_b64).size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // Each call either returns a text to free or returns null.
        char* result = c.call(h.get(), c.argument.c_str());
        EXPECT_EQ(last_message(), c.expected);
        // A result comes back exactly when no error is expected.
        EXPECT_EQ(result != nullptr, c.expected.empty());
        krovel_sdk_string_free(result);
        // Every refusal here comes before any request, including the TDF access given an envelope,
        // which fails while decoding the artifact.
        if (!c.expected.empty()) {
            EXPECT_EQ(service.routes(), Routes{});
        }
    }
    // Each of the four exports checks the handle before the argument.
    for (Export call : {kTdf.protect, kTdf.access, kEnvelope.protect, kEnvelope.access}) {
        EXPECT_EQ(call(nullptr, nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
        EXPECT_EQ(call(h.get(), nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
    }
}

// A provider whose supported_transport_modes leave out the plan's mode
// (wrapped_key_reference, for any managed reference) refuses the call once
// the key-access plan is in, before it is asked for the key: the command
// provider's command would fail the call with its own text if it ran.
TEST(ProtectAccessExports, ProviderWithoutThePlansModeRefusesBeforeTheKey) {
    ServiceFixture service;
    // Neither provider lists wrapped_key_reference: m allows only local_provided and runs
    // /bin/false, and vault allows two other modes.
    const std::string options = R"({"base_url":")" + service.base_url() +
                                R"(","managed_symmetric_key_providers":[)"
                                R"({"kind":"command","name":"m","command":"/bin/false",)"
                                R"("supported_transport_modes":["local_provided"]},)"
                                R"({"name":"vault","keys":{"k-1":")" + kVaultKey + R"("},)"
                                R"("supported_transport_modes":["authorized_key_release","kem_encapsulated_cek"]}]})";
    Handle h = make_client(options);
    // ASSERT stops the test before a null handle is used; last_message then tells why the options
    // were refused.
    ASSERT_NE(h, nullptr) << last_message();
    // The envelope artifact is made with the plain key, so neither provider takes part in
    // protecting it.
    const std::string envelope_b64 = string_value(members(members(take(krovel_sdk_protect_bytes_with_envelope(
        h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str())))["artifact"])["artifact_bytes_b64"]);
    struct Case {
        const char* name;
        Export call;
        std::string argument;
        std::string expected;
        Routes routes;  // the requests sent before the refusal
    };
    // Protect is refused after four requests, with the key-access plan last, and access after two.
    // No request follows the refusal in either case.
    const Case cases[] = {
        {"protect, command provider", krovel_sdk_protect_bytes_with_tdf,
         protect_argument(R"("key_source":["managed_reference","k-1","m"],)", "aGVsbG8="),
         "Invalid input: managed symmetric key provider \"m\" does not support key_transport.mode "
         "wrapped_key_reference",
         Routes{kBootstrapRoute, kPolicyResolveRoute, kProtectionPlanRoute, kKeyAccessPlanRoute}},
        {"access, in-memory provider", krovel_sdk_access_bytes_with_envelope,
         access_argument(R"("key_source":["managed_reference","k-1","vault"],)", envelope_b64),
         "Invalid input: managed symmetric key provider \"vault\" does not support key_transport.mode "
         "wrapped_key_reference",
         Routes{kPolicyResolveRoute, kKeyAccessPlanRoute}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        EXPECT_EQ(c.call(h.get(), c.argument.c_str()), nullptr);
        EXPECT_EQ(last_message(), c.expected);
        EXPECT_EQ(service.routes(), c.routes);
    }
}

// An artifact altered after protection, passed back through the C
// interface: refused with the step's text, never with evidence.
struct TamperCase {
    const char* name;
    const Profile& profile;
    // Takes the decoded artifact bytes and returns the bytes to encode and pass to access.
    std::function<std::string(std::string)> alter;  // of the artifact bytes
    std::string expected;                           // empty: still opens
    // How many access routes, as a prefix of policy resolution, key-access plan and evidence,
    // reach the service.
    size_t arrived;
};

// Replaces only the first occurrence. When from is absent, the check fails the test and the text
// comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Flips one character in the middle of the string value of `key`.
std::string flip_in(std::string text, const std::string& key) {
    // at is the key's opening quote, so the value starts key.size() + 4 characters later (two
    // quotes, the colon and the value's opening quote).
    const size_t at = text.find("\"" + key + "\":\"");
    EXPECT_NE(at, std::string::npos) << key;
    // Adding 8 more reaches the value's ninth character.
    size_t middle = at + key.size() + 4 + 8;
    // 'A' becomes 'B' and any other character becomes 'A', so the character always changes.
    text[middle] = text[middle] == 'A' ? 'B' : 'A';
    return text;
}

TEST(ProtectAccessExports, TamperedArtifactsAreRefused) {
    // The arrived counts show where each check runs. A binding-hash mismatch or a truncated record
    // fails before any request. Decryption, AAD and nonce faults fail after policy resolution and
    // the key-access plan. A changed meta_version still opens, with all three requests, evidence
    // included.
    const TamperCase cases[] = {
        {"tdf payload ciphertext", kTdf, [](std::string a) { return flip_in(a, "payload_ciphertext_b64"); },
         "Server error: local TDF payload decryption failed: AES-256-GCM operation failed", 2},
        {"tdf manifest ciphertext", kTdf, [](std::string a) { return flip_in(a, "manifest_ciphertext_b64"); },
         "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed", 2},
        {"tdf content size", kTdf,
         [](std::string a) { return replaced(a, R"("content_size_bytes":5)", R"("content_size_bytes":6)"); },
         "Invalid input: local TDF binding hash does not match the embedded metadata binding", 0},
        {"tdf policy context label", kTdf, [](std::string a) { return replaced(a, R"(["pii"])", R"(["public"])"); },
         "Invalid input: local TDF binding hash does not match the embedded metadata binding", 0},
        {"tdf aad hash", kTdf, [](std::string a) { return flip_in(a, "aad_hash"); },
         "Invalid input: local TDF artifact AAD hash does not match the embedded metadata binding", 2},
        {"tdf meta version: not tamper-evident", kTdf,
         [](std::string a) { return replaced(a, R"("meta_version":1)", R"("meta_version":7)"); }, "", 3},
        {"tdf cut short", kTdf, [](std::string a) { return a.substr(0, a.size() - 1); },
         "Serialization error: failed to decode local TDF artifact: EOF while parsing an object at line 1 column ",
         0},
        {"envelope ciphertext", kEnvelope, [](std::string a) { return flip_in(a, "ciphertext_b64"); },
         "Server error: local envelope decryption failed: AES-256-GCM operation failed", 2},
        {"envelope clear label", kEnvelope, [](std::string a) { return replaced(a, R"(["pii"])", R"(["public"])"); },
         "Invalid input: local envelope artifact AAD hash does not match the embedded metadata binding", 2},
        {"envelope nonce", kEnvelope, [](std::string a) { return replaced(a, R"("nonce_b64":")", R"("nonce_b64":"!)"); },
         "Serialization error: failed to decode local envelope nonce: Invalid symbol 33, offset 0.", 2},
    };
    ServiceFixture service;
    Handle h = handle_for(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case protects anew, so one case's alteration never carries into the next.
        const std::string artifact_b64 = string_value(members(members(take(c.profile.protect(
            h.get(), protect_argument(kPlainKey, "aGVsbG8=").c_str())))["artifact"])["artifact_bytes_b64"]);
        // The alteration works on the record's bytes, which are then base64-encoded again for the
        // access argument.
        const std::string altered = c.alter(decoded(artifact_b64));
        // Clearing after protect leaves only the access requests in the log.
        service.clear_requests();
        char* result = c.profile.access(h.get(), access_argument(kPlainKey, base64::encode(altered)).c_str());
        const std::string message = last_message();
        if (c.expected.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(string_value(members(take(result))["plaintext_b64"]), "aGVsbG8=");
        } else {
            EXPECT_EQ(result, nullptr);
            // A position at the end of the altered bytes is theirs to give.
            const bool at_end = c.expected.ends_with("column ");
            // For the cut-short case the column is the altered length, one less than the record's
            // size.
            EXPECT_EQ(message, c.expected + (at_end ? std::to_string(altered.size()) : ""));
        }
        const Routes all = {kPolicyResolveRoute, kKeyAccessPlanRoute, kEvidenceRoute};
        // The first arrived routes of the access sequence: 0 means none and 3 means all.
        EXPECT_EQ(service.routes(), Routes(all.begin(), all.begin() + c.arrived));
    }
}

// A result record with one large member, for the splicing alone.
struct OneField {
    ffi::TdfArtifactText artifact;
    static constexpr std::string_view json_name = "OneField";
    // The record has one required member, "artifact", so its written text is {"artifact":…} around
    // the large part.
    static constexpr auto json_fields() { return std::make_tuple(json::required("artifact", &OneField::artifact)); }
};

// The results written straight into the returned text are the bytes the
// record writer gives: a TDF artifact's record is its bytes, and a record
// with a large string field (escapes across block boundaries included)
// reads the same spliced as written whole.
TEST(LargeResultWriting, GivesTheBytesOfTheRecordWriter) {
    const auto key = krovel::testing::fixture_key(0);
    const auto request = krovel::testing::fixture_request(ArtifactProfile::Tdf);
    const auto prepared = krovel::testing::fixture_prepared(krovel::testing::bytes_of("hello"), request);
    const local::LocalTdfArtifact artifact =
        local::encrypt_tdf_artifact(key, krovel::testing::bytes_of("hello"), prepared, request, 1).value();
    // serialize gives the bytes from which both the tdf member and artifact_bytes_b64 are built.
    const std::string bytes = artifact.serialize();

    // The digest text is written out unchanged, as given.
    ffi::FfiProtectedTdfArtifact shown = ffi::ffi_protected_tdf_artifact(artifact, bytes, "sha256:d");
    // The tdf member is the artifact's own JSON, equal to to_json(artifact), followed by the
    // base64 of the serialized bytes.
    EXPECT_EQ(json::to_json(shown), R"({"tdf":)" + json::to_json(artifact) + R"(,"artifact_bytes_b64":")" +
                                        base64::encode(bytes) + R"(","artifact_digest":"sha256:d"})");
    // The inline text is taken before shown is moved into the writer.
    const std::string inline_text = json::to_json(shown);
    // write_large_result consumes the record; release hands the written C string over to take.
    EXPECT_EQ(take(ffi::write_large_result(std::move(shown)).value().release()), inline_text);

    // An access result: the opened artifact's ciphertext text spliced in as
    // it is, the plaintext as base64.
    local::LocalTdfAccessResult accessed{artifact, *artifact.policy_context, "sha256:a", {}, {}, {}, {}};
    // Three bytes including a zero, so the base64 "aGkA" checked below covers a NUL byte.
    accessed.plaintext.assign({'h', 'i', 0});
    ffi::FfiTdfAccessResult result = ffi::ffi_tdf_access_result(std::move(accessed));
    const std::string whole = json::to_json(result);
    // The artifact member is the serialized bytes as they are, not encoded again.
    EXPECT_EQ(members(whole).at("artifact"), bytes);
    EXPECT_EQ(string_value(members(whole).at("plaintext_b64")), "aGkA");
    // The large writer gives the same text as json::to_json for the access result as well.
    EXPECT_EQ(take(ffi::write_large_result(std::move(result)).value().release()), whole);

    // A large string with bytes to escape, on both sides of a block boundary.
    local::LocalTdfArtifact odd = artifact;
    // The quote and the control byte sit at offsets 4094 and 4095, both need escaping, and the
    // string ends with a backslash: 9097 characters in all.
    odd.payload_ciphertext_b64 = std::string(4094, 'x') + "\"\x01" + std::string(5000, 'y') + "\\";
    // Marks the payload ciphertext field as a large string part; its JSON must stay equal to the
    // plain record's.
    auto spliced = ffi::with_large_field<ffi::kTdfPayloadCiphertextField>(odd, ffi::LargeText::Form::String);
    const std::string odd_whole = json::to_json(spliced);
    EXPECT_EQ(odd_whole, json::to_json(odd));
    // Wrapped in OneField, the spliced record's text sits whole under "artifact".
    EXPECT_EQ(take(ffi::write_large_result(OneField{std::move(spliced)}).value().release()),
              R"({"artifact":)" + odd_whole + "}");
}

// A record holding a large text before the string field that is spliced
// in as another: the splicing codec writes the leading fields twice (once
// to find where the large field goes), so the first large text is kept
// twice but leaves one placeholder.
struct LargeBeforeLarge {
    // first is already a LargeText, so the record carries one large part before the field that is
    // spliced in.
    ffi::LargeText first;
    std::string second;
    static constexpr std::string_view json_name = "LargeBeforeLarge";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("first", &LargeBeforeLarge::first),
                               json::required("second", &LargeBeforeLarge::second));
    }
};

// Large texts and placeholders out of step are an error in every build,
// never a copy from a placeholder that is not there.
TEST(LargeResultWriting, PlaceholdersOutOfStepAreAnError) {
    using Form = ffi::LargeText::Form;
    // Splices field 1, second, and leaves first as it is; with the leading fields written twice,
    // this gives three large texts for two placeholders.
    auto record = ffi::with_large_field<1>(
        LargeBeforeLarge{ffi::LargeText::take(Form::String, std::string("one")), std::string("two")}, Form::String);
    auto written = ffi::write_large_result(std::move(record));
    ASSERT_FALSE(written.ok());
    // The error states both counts rather than copying past the placeholders.
    EXPECT_EQ(written.error().fmt(), "Serialization error: failed to serialize response: 3 large fields for 2 placeholders");

    // Each case gives large parts and a small text whose NUL bytes mark the placeholders, as the
    // messages count them: "[\0,\0]" has two and "[\0]" has one.
    const struct {
        const char* name;
        size_t parts;
        std::string small_text;
        std::string expected;  // empty: written
    } cases[] = {
        {"one for one", 2, std::string("[\0,\0]", 5), R"(["a","a"])"},
        {"a part without its placeholder", 2, std::string("[\0]", 3),
         "Serialization error: failed to serialize response: 2 large fields for 1 placeholders"},
        {"a placeholder without its part", 1, std::string("[\0,\0]", 5),
         "Serialization error: failed to serialize response: 1 large fields for 2 placeholders"},
    };
    for (const auto& c : cases) {
        // Every part is the string "a" in string form, written quoted, so two parts in "[\0,\0]"
        // give ["a","a"].
        std::vector<ffi::LargeText> parts(c.parts, ffi::LargeText::take(Form::String, std::string("a")));
        auto text = ffi::write_large_result_text(parts, c.small_text);
        // Compares the written text on success and the formatted error otherwise.
        EXPECT_EQ(text.ok() ? take(std::move(text).value().release()) : text.error().fmt(), c.expected) << c.name;
    }
}

}  // namespace
