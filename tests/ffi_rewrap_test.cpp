// The rewrap and attribute exports through the C interface: protect ->
// rewrap -> access and protect -> set or edit attributes -> access round
// trips, the result shapes, and the argument rules (the current key before
// the new key, both before the artifact's base64, array forms, defaults and
// nulls, strings withheld from messages, the operation's own refusals).
#include <gtest/gtest.h>

#include <array>
#include <map>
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
using krovel::testing::last_message;
using krovel::testing::ServiceFixture;
using krovel::testing::take;

using krovel::testing::Handle;
using krovel::testing::make_client;
using krovel::testing::members;
using krovel::testing::string_value;
using krovel::testing::decoded;
using krovel::testing::expect_key_order;
using krovel::testing::key_text;

// kOldKey protects and kNewKey re-protects. The rewrap cases expect the new artifact to refuse
// kOldKey, so the two key texts must differ.
const std::string kOldKey = key_text(0);
const std::string kNewKey = key_text(50);

// A client of the fixture whose in-memory provider "vault" holds k-1 and k-2.
Handle handle_for(const ServiceFixture& service) {
    // The options are built by string concatenation: the fixture's base_url, plus one in-memory
    // provider named "vault" that maps the references k-1 and k-2 to two more key texts. vault()
    // below points at this provider by name.
    const std::string options = R"({"base_url":")" + service.base_url() +
                                R"(","managed_symmetric_key_providers":[{"kind":"in_memory","name":"vault",)"
                                R"("keys":{"k-1":")" + key_text(100) + R"(","k-2":")" + key_text(150) + R"("}}]})";
    return make_client(options);
}

using Export = char* (*)(const krovel_sdk_client*, const char*);

// The request's attributes {"k":"v"} should survive an absent edit and vanish under an edit that
// removes "k".
const std::string kRequest =
    R"({"workload":{"application":"billing"},"resource":{"kind":"invoice"},"labels":["pii"],"attributes":{"k":"v"}})";

// Key members of an argument: a plain key text or a key source, under the
// given names ("key", or "current_key" / "new_key").
std::string plain(const std::string& name, const std::string& key) {
    // Each helper returns one member with a trailing comma, so several can be concatenated ahead
    // of the artifact member, which has none. For example, plain("new_key", K) gives
    // "new_key_b64":"K",.
    return "\"" + name + R"(_b64":")" + key + "\",";
}
// This is the object form of a key source, tagged by its "kind" member.
std::string inline_source(const std::string& name, const std::string& key) {
    return "\"" + name + R"(_source":{"kind":"inline","key_b64":")" + key + "\"},";
}
// This is the array form of a managed key source: the tag, then the key reference, then the
// provider name "vault" that handle_for registers.
std::string vault(const std::string& name, const std::string& reference) {
    return "\"" + name + R"(_source":["managed_reference",")" + reference + R"(","vault"],)";
}

// The artifact bytes (base64) that a protect export returns.
std::string protect(krovel_sdk_client* h, Export call, const std::string& key_members) {
    // The key members come first because each helper ends in a comma and the plaintext member
    // follows them. "aGVsbG8=" is the base64 that every access below expects to get back.
    const std::string argument =
        "{" + key_members + R"("plaintext_b64":"aGVsbG8=","request":)" + kRequest + "}";
    const std::string result = take(call(h, argument.c_str()));
    // The artifact's base64 is read from result.artifact.artifact_bytes_b64, and the protect
    // result's other members are ignored.
    return string_value(members(members(result)["artifact"])["artifact_bytes_b64"]);
}

// This member has no trailing comma, so it must be the last one before the closing brace.
std::string artifact_member(const std::string& artifact_b64) {
    return R"("artifact_bytes_b64":")" + artifact_b64 + "\"";
}

// The plaintext (base64) an access export gives back, or its last error.
std::string access(krovel_sdk_client* h, Export call, const std::string& key_members, const std::string& artifact_b64) {
    const std::string argument = "{" + key_members + artifact_member(artifact_b64) + "}";
    char* result = call(h, argument.c_str());
    // A refusal comes back as null, so callers compare one string against either the plaintext or
    // an expected error text, as the old-key check does.
    if (result == nullptr) return last_message();
    return string_value(members(take(result))["plaintext_b64"]);
}

// Bundles the three exports of one artifact profile with the profile-specific facts that the
// rewrap test checks.
struct Profile {
    const char* name;
    Export protect;
    Export rewrap;
    Export access;
    // Names the member of the result's artifact object that holds the artifact itself. Its raw
    // JSON must equal the decoded artifact_bytes_b64.
    std::string artifact_key;
    std::string old_key_refusal;  // opening the new artifact with the old key
};
// Each refusal text is the whole last error of an access with the wrong key, and it is compared
// exactly.
const Profile kTdf{"tdf", krovel_sdk_protect_bytes_with_tdf, krovel_sdk_rewrap_bytes_with_tdf,
                   krovel_sdk_access_bytes_with_tdf, "tdf",
                   "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed"};
const Profile kEnvelope{"envelope", krovel_sdk_protect_bytes_with_envelope, krovel_sdk_rewrap_bytes_with_envelope,
                        krovel_sdk_access_bytes_with_envelope, "envelope",
                        "Server error: local envelope decryption failed: AES-256-GCM operation failed"};

// One rewrap scenario: how the artifact is first protected, which key members the rewrap gets, and
// which key members open its result.
struct RewrapCase {
    const char* name;
    const Profile& profile;
    std::string protect_key;  // key members of protect and of the old key's access ("key")
    std::string current;      // rewrap key members
    std::string next;
    std::string access_key;  // key members of the new key's access ("key")
    // The count is taken after the fixture's request log is cleared, so protect's requests are
    // left out. The managed TDF case expects 8 requests, where every other case expects 6.
    size_t requests;         // of the rewrap
};

TEST(RewrapExports, ProtectRewrapAccess) {
    // In the same-key case, protect_key and access_key are the same text, so the old-key refusal
    // check is skipped for it. The envelope inline case opens with an inline source of kNewKey, so
    // its check still runs.
    const RewrapCase cases[] = {
        {"tdf, plain keys", kTdf, plain("key", kOldKey), plain("current_key", kOldKey), plain("new_key", kNewKey),
         plain("key", kNewKey), 6},
        {"tdf, managed keys", kTdf, vault("key", "k-1"), vault("current_key", "k-1"), vault("new_key", "k-2"),
         vault("key", "k-2"), 8},
        {"tdf, the same key", kTdf, plain("key", kOldKey), inline_source("current_key", kOldKey),
         plain("new_key", kOldKey), plain("key", kOldKey), 6},
        {"envelope, inline source to plain key", kEnvelope, plain("key", kOldKey),
         inline_source("current_key", kOldKey), plain("new_key", kNewKey), inline_source("key", kNewKey), 6},
        {"envelope, managed keys", kEnvelope, vault("key", "k-1"), vault("current_key", "k-1"),
         vault("new_key", "k-2"), vault("key", "k-2"), 6},
    };
    // One fixture and one client serve every case, so the request log carries over between
    // iterations unless it is cleared.
    ServiceFixture service;
    Handle h = handle_for(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile& p = c.profile;
        const std::string old_b64 = protect(h.get(), p.protect, c.protect_key);
        const std::string old_bytes = decoded(old_b64);

        service.clear_requests();
        const std::string argument = "{" + c.current + c.next + artifact_member(old_b64) + "}";
        const std::string result = take(p.rewrap(h.get(), argument.c_str()));
        // An ASSERT inside the loop returns from the whole test, so a failed rewrap also stops the
        // cases after it.
        ASSERT_EQ(last_message(), "");
        EXPECT_EQ(service.routes().size(), c.requests);
        // The result's members must appear in this exact order. For TDF, the insert below puts
        // "manifest" second: content_binding, manifest, policy_resolution, and so on.
        std::vector<std::string> keys = {"content_binding", "policy_resolution", "protection_plan",
                                         "key_access_plan", "original_artifact_digest", "artifact",
                                         "artifact_registration", "evidence"};
        if (&p == &kTdf) keys.insert(keys.begin() + 1, "manifest");
        expect_key_order(result, keys);
        const auto parts = members(result);
        // The original digest ties the result to the input artifact's decoded bytes, not to its
        // base64 text.
        EXPECT_EQ(string_value(parts.at("original_artifact_digest")), crypto::sha256_prefixed(old_bytes));
        const auto artifact = members(parts.at("artifact"));
        expect_key_order(parts.at("artifact"), {p.artifact_key, "artifact_bytes_b64", "artifact_digest"});
        const std::string new_b64 = string_value(artifact.at("artifact_bytes_b64"));
        const std::string new_bytes = decoded(new_b64);
        // The raw member equals the decoded bytes, so the result carries the same artifact twice:
        // as JSON and as base64.
        EXPECT_EQ(artifact.at(p.artifact_key), new_bytes);
        EXPECT_EQ(string_value(artifact.at("artifact_digest")), crypto::sha256_prefixed(new_bytes));
        // This holds even in the same-key case: the rewrapped bytes must differ from the original.
        EXPECT_NE(new_bytes, old_bytes);
        if (&p == &kTdf) {
            // A rewrap leaves meta_version at 1, while the attribute exports raise it to 2. The
            // manifest returned by the rewrap must match the new artifact's policy_context.
            EXPECT_EQ(members(new_bytes).at("meta_version"), "1");
            EXPECT_EQ(parts.at("manifest"), members(new_bytes).at("policy_context"));
        }

        // The new artifact opens with the new key, and with it only.
        EXPECT_EQ(access(h.get(), p.access, c.access_key, new_b64), "aGVsbG8=");
        // This check is skipped when the two key member texts are identical. Otherwise, the
        // protect key must get the profile's exact refusal.
        if (c.access_key != c.protect_key) {
            EXPECT_EQ(access(h.get(), p.access, c.protect_key, new_b64), p.old_key_refusal);
        }
    }
}

// One attribute change on a TDF: the export to call, the key members used for protect, the change
// and the access, and the attributes expected afterwards.
struct AttributeCase {
    const char* name;
    Export call;
    std::string key;
    std::string change;  // the argument's attributes or edit member, with its comma; empty: absent
    // Holds the raw JSON of the manifest's attributes after the change. With attributes absent,
    // set yields {}. With the edit absent, edit keeps {"k":"v"} from kRequest.
    std::string attributes;
};

TEST(AttributeExports, ProtectRewriteAccess) {
    const AttributeCase cases[] = {
        {"set, plain key", krovel_sdk_set_tdf_attributes, plain("key", kOldKey), R"("attributes":{"tier":"gold"},)",
         R"({"tier":"gold"})"},
        {"set, managed key, attributes absent", krovel_sdk_set_tdf_attributes, vault("key", "k-1"), "", "{}"},
        {"edit, inline source", krovel_sdk_edit_tdf_attributes, inline_source("key", kOldKey),
         R"("edit":{"remove":["k"],"set":{"tier":"gold"}},)", R"({"tier":"gold"})"},
        {"edit, managed key, edit absent", krovel_sdk_edit_tdf_attributes, vault("key", "k-1"), "",
         R"({"k":"v"})"},
    };
    ServiceFixture service;
    Handle h = handle_for(service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case protects a fresh TDF with its own key members, so the same members work for
        // both the change and the access.
        const std::string old_b64 = protect(h.get(), krovel_sdk_protect_bytes_with_tdf, c.key);
        const std::string argument = "{" + c.key + c.change + artifact_member(old_b64) + "}";
        const std::string result = take(c.call(h.get(), argument.c_str()));
        ASSERT_EQ(last_message(), "");
        const auto parts = members(result);
        EXPECT_EQ(members(parts.at("manifest")).at("attributes"), c.attributes);
        const std::string new_b64 = string_value(members(parts.at("artifact")).at("artifact_bytes_b64"));
        const auto new_artifact = members(decoded(new_b64));
        // meta_version 2 marks an attribute rewrite, against 1 after a rewrap.
        EXPECT_EQ(new_artifact.at("meta_version"), "2");
        EXPECT_EQ(new_artifact.at("policy_context"), parts.at("manifest"));

        // The sealed manifest carries the new attributes too: the access
        // decrypts it and checks it against the policy context.
        const std::string accessed =
            take(krovel_sdk_access_bytes_with_tdf(h.get(), ("{" + c.key + artifact_member(new_b64) + "}").c_str()));
        EXPECT_EQ(members(members(accessed).at("manifest")).at("attributes"), c.attributes);
        EXPECT_EQ(string_value(members(accessed).at("plaintext_b64")), "aGVsbG8=");
    }
}

// One export call with its raw argument text. A case that expects an error also expects that no
// service request was made.
struct ArgumentCase {
    const char* name;
    Export call;
    std::string argument;
    std::string expected;  // the last error; empty: the call succeeds
};

TEST(RewrapExports, ArgumentRules) {
    // Both prefixes are completed per case. For example, missing + "new_key_b64" names which key
    // was looked for.
    const std::string json_fault = "Serialization error: invalid JSON argument: ";
    const std::string missing = "Invalid input: missing symmetric key input: provide either key_source or ";
    ServiceFixture service;
    Handle h = handle_for(service);
    // Valid artifacts of each profile under kOldKey. They serve cases that must get past reading
    // the artifact, or that hand one profile's artifact to the other profile's export.
    const std::string tdf = protect(h.get(), krovel_sdk_protect_bytes_with_tdf, plain("key", kOldKey));
    const std::string envelope = protect(h.get(), krovel_sdk_protect_bytes_with_envelope, plain("key", kOldKey));
    const std::string old_current = plain("current_key", kOldKey);
    const std::string new_plain = plain("new_key", kNewKey);
    // The key is 31 bytes, one short of the 32 bytes a key must decode to.
    const std::string short_key = base64::encode(std::string(31, 'k'));
    // This lambda also builds the attribute arguments, since only the key members differ; the
    // artifact member always comes last.
    const auto rewrap = [](const std::string& keys, const std::string& artifact_b64) {
        return "{" + keys + artifact_member(artifact_b64) + "}";
    };

    // The groups pin the order of checks. JSON reading fails before any key is looked at. The
    // current key is checked before the new key, and both before the artifact, so an artifact of
    // "!!" is never reached. Artifact decoding comes last. In the padding case, a 32-byte key is
    // 44 base64 characters ending in one '=', and substr(0, 43) drops that '='. The set and edit
    // array forms pass three elements and are accepted, while a two-element array is refused
    // against the struct's four.
    const ArgumentCase cases[] = {
        // Accepted.
        {"current key source wins over a bad plain current key", krovel_sdk_rewrap_bytes_with_tdf,
         rewrap(inline_source("current_key", kOldKey) + R"("current_key_b64":"!!",)" + new_plain, tdf), ""},
        {"rewrap array form", krovel_sdk_rewrap_bytes_with_envelope,
         R"([")" + kOldKey + R"(",null,null,["inline",")" + kNewKey + R"("],")" + envelope + "\"]", ""},
        {"set array form without attributes", krovel_sdk_set_tdf_attributes,
         R"([null,["inline",")" + kOldKey + R"("],")" + tdf + "\"]", ""},
        {"edit array form without edit", krovel_sdk_edit_tdf_attributes,
         R"([null,["inline",")" + kOldKey + R"("],")" + tdf + "\"]", ""},
        // The current key, then the new key, then the artifact.
        {"no key at all: the current key is reported", krovel_sdk_rewrap_bytes_with_tdf, rewrap("", "!!"),
         missing + "current_key_b64"},
        {"no new key", krovel_sdk_rewrap_bytes_with_envelope, rewrap(old_current, "!!"), missing + "new_key_b64"},
        {"null new keys", krovel_sdk_rewrap_bytes_with_tdf,
         rewrap(old_current + R"("new_key_b64":null,"new_key_source":null,)", tdf), missing + "new_key_b64"},
        {"current key not base64", krovel_sdk_rewrap_bytes_with_tdf,
         rewrap(R"("current_key_b64":"a b=",)" + new_plain, tdf),
         "Invalid input: invalid base64 for current_key_b64: Invalid symbol 32, offset 1."},
        {"current inline source of 31 bytes", krovel_sdk_rewrap_bytes_with_envelope,
         rewrap(inline_source("current_key", short_key) + new_plain, envelope),
         "Invalid input: current_key_b64 must decode to exactly 32 bytes"},
        {"new key of 31 bytes", krovel_sdk_rewrap_bytes_with_tdf,
         rewrap(old_current + plain("new_key", short_key), tdf),
         "Invalid input: new_key_b64 must decode to exactly 32 bytes"},
        {"new inline source without padding", krovel_sdk_rewrap_bytes_with_envelope,
         rewrap(old_current + inline_source("new_key", kNewKey.substr(0, 43)), envelope),
         "Invalid input: invalid base64 for new_key_b64: Invalid padding"},
        {"attributes without a key", krovel_sdk_set_tdf_attributes, rewrap("", "!!"), missing + "key_b64"},
        {"artifact not base64", krovel_sdk_edit_tdf_attributes, rewrap(plain("key", kOldKey), "-_"),
         "Invalid input: invalid base64 for artifact_bytes_b64: Invalid symbol 45, offset 0."},
        // Reading, before any key.
        {"rewrap array of four", krovel_sdk_rewrap_bytes_with_tdf, R"([null,null,null,null])",
         json_fault + "invalid length 4, expected struct FfiEnvelopeRewrapRequest with 5 elements at line 1 column 21"},
        {"set array of two", krovel_sdk_set_tdf_attributes, R"([null,null])",
         json_fault + "invalid length 2, expected struct FfiTdfSetAttributesRequest with 4 elements at line 1 column 11"},
        {"no artifact", krovel_sdk_rewrap_bytes_with_envelope, "{" + old_current + new_plain.substr(0, new_plain.size() - 1) + "}",
         json_fault + "missing field `artifact_bytes_b64` at line 1 column 127"},
        {"null attributes", krovel_sdk_set_tdf_attributes,
         "{" + plain("key", kOldKey) + R"("attributes":null,)" + artifact_member(tdf) + "}",
         json_fault + "invalid type: null, expected a map at line 1 column 75"},
        {"null edit", krovel_sdk_edit_tdf_attributes,
         "{" + plain("key", kOldKey) + R"("edit":null,)" + artifact_member(tdf) + "}",
         json_fault + "invalid type: null, expected struct LocalAttributeEdit at line 1 column 69"},
        {"a key as the attributes is not shown", krovel_sdk_set_tdf_attributes,
         R"({"attributes":")" + kOldKey + R"("})",
         json_fault + "invalid type: string (value not shown), expected a map at line 1 column 60"},
        {"a key as the new key source is not shown", krovel_sdk_rewrap_bytes_with_tdf,
         R"({"new_key_source":")" + kNewKey + R"("})",
         json_fault + "invalid type: string (value not shown), expected internally tagged enum FfiSymmetricKeySource "
                      "at line 1 column 64"},
        {"a key as the whole argument is not shown", krovel_sdk_edit_tdf_attributes, "\"" + kOldKey + "\"",
         json_fault + "invalid type: string (value not shown), expected struct FfiTdfEditAttributesRequest at line 1 "
                      "column 46"},
        // The operation's own refusals.
        {"empty artifact, tdf", krovel_sdk_rewrap_bytes_with_tdf, rewrap(old_current + new_plain, ""),
         "Serialization error: failed to decode local TDF artifact: EOF while parsing a value at line 1 column 0"},
        {"empty artifact, envelope", krovel_sdk_rewrap_bytes_with_envelope, rewrap(old_current + new_plain, ""),
         "Serialization error: failed to decode local envelope artifact: EOF while parsing a value at line 1 column 0"},
        {"empty artifact, attributes", krovel_sdk_set_tdf_attributes, rewrap(plain("key", kOldKey), ""),
         "Serialization error: failed to decode local TDF artifact: EOF while parsing a value at line 1 column 0"},
        {"an envelope given to the TDF rewrap", krovel_sdk_rewrap_bytes_with_tdf,
         rewrap(old_current + new_plain, envelope),
         "Serialization error: failed to decode local TDF artifact: missing field `manifest_digest` at line 1 column " +
             std::to_string(decoded(envelope).size())},
        {"a TDF given to the envelope rewrap", krovel_sdk_rewrap_bytes_with_envelope,
         rewrap(old_current + new_plain, tdf),
         "Serialization error: failed to decode local envelope artifact: missing field `workload` at line 1 column " +
             std::to_string(decoded(tdf).size())},
    };
    // Requests are cleared per case, so the route check below sees only this call's requests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        char* result = c.call(h.get(), c.argument.c_str());
        EXPECT_EQ(last_message(), c.expected);
        // The result must be non-null exactly when no error is expected.
        EXPECT_EQ(result != nullptr, c.expected.empty());
        krovel_sdk_string_free(result);
        if (!c.expected.empty()) {
            EXPECT_EQ(service.routes(), std::vector<std::string>{});
        }
    }
    // For each export, a null handle is reported before a null argument: with both null, the
    // handle message is the one given.
    for (Export call : {krovel_sdk_rewrap_bytes_with_tdf, krovel_sdk_rewrap_bytes_with_envelope,
                        krovel_sdk_set_tdf_attributes, krovel_sdk_edit_tdf_attributes}) {
        EXPECT_EQ(call(nullptr, nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: sdk-vell client handle cannot be null");
        EXPECT_EQ(call(h.get(), nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
    }
}

}  // namespace
