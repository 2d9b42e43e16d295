// Client handles (krovel_sdk_client_new / _free) and the eight service-call
// exports, driven through the C interface against the scripted server.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ffi/client_options.hpp"
#include "json/json.hpp"
#include "krovel_sdk.h"
#include "models/models.hpp"
#include "providers/command_provider.hpp"
#include "standin/answers.hpp"
#include "support/client_handle.hpp"
#include "support/http_fixture.hpp"
#include "support/plain_text.hpp"
#include "support/returned_text.hpp"

namespace krovel {
namespace {

using testing::HttpFixture;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Base64 text that decodes to 32 bytes, the only key length a provider's keys map accepts. It
// serves as the valid key wherever a case must fail, or succeed, for some other reason.
constexpr const char* kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32
// Well-formed base64 that decodes to only 16 bytes, so a case using it fails on the length rule
// alone and never on decoding.
constexpr const char* kKey16 = "AQIDBAUGBwgJCgsMDQ4PEA==";                      // bytes 1..16

using testing::last_message;
using testing::take;

using krovel::testing::Handle;
using krovel::testing::make_client;

// Loads the scripted answer map on first use and hands the same map to every later caller, across
// tests and fixture threads alike.
const standin::AnswerMap& standin_answers() {
    // A function-local static is initialised exactly once, even when several server threads reach
    // it at the same moment.
    static const standin::AnswerMap answers = [] {
        auto loaded = standin::load_answers(KROVEL_STANDIN_ANSWERS);
        // A load failure is reported as a failure of whichever test first asks for the map. The
        // fallback below returns an empty map, so callers still get an object to use.
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
        // Moving out of the rvalue result takes the map without copying it. Only the error branch
        // builds an empty map.
        return loaded.ok() ? std::move(loaded).value() : standin::AnswerMap{};
    }();
    return answers;
}

// A fixture answering like the stand-in service.
void serve_standin(HttpFixture& server) {
    // Every request the fixture receives, whatever its method or route, is answered from the
    // loaded map.
    server.set_handler([](const RecordedRequest& r) { return standin::answer_request(standin_answers(), r); });
}

// ---- Options that fail -----------------------------------------------------

struct OptionsCase {
    // Shown by SCOPED_TRACE, so a failure names the case it came from.
    const char* name;
    // Raw text passed to the constructor, which may be malformed UTF-8 or not JSON at all.
    std::string options;
    // The full last-error text expected, compared exactly and not by prefix.
    std::string expected;
};

// Each malformed option text must give a null handle and one exact message. Parse errors carry a
// column, counted in bytes of the option text: good_url is 31 characters, so for "trailing text"
// the text reads "{" + 31 + "}" then " x", and the x sits at column 35.
TEST(ClientNew, MalformedOptionsGiveNullAndTheExactText) {
    // A valid base_url fragment, so the cases built on it can only fail on the field they change.
    // The duplicate case repeats it, and the second key's closing quote falls at 1+31+1+10 =
    // column 43.
    const std::string good_url = R"("base_url":"http://127.0.0.1:9")";
    // The "short options array" case shows that the array form maps positions to seven fields. A
    // one-element array is rejected on its length.
    const OptionsCase cases[] = {
        {"invalid UTF-8", "{\"base_url\":\"\xC3\x28\"}",
         "Invalid input: invalid UTF-8 argument: invalid utf-8 sequence of 1 bytes from index 13"},
        {"truncated UTF-8", "{\"base_url\":\"\xE2\x82",
         "Invalid input: invalid UTF-8 argument: incomplete utf-8 byte sequence from index 13"},
        {"empty text", "", "Serialization error: invalid JSON argument: EOF while parsing a value at line 1 column 0"},
        {"not JSON", "base_url=x", "Serialization error: invalid JSON argument: expected value at line 1 column 1"},
        {"empty object", "{}",
         "Serialization error: invalid JSON argument: missing field `base_url` at line 1 column 2"},
        {"JSON null", "null",
         "Serialization error: invalid JSON argument: invalid type: null, expected struct FfiClientOptions at line 1 "
         "column 4"},
        {"trailing text", "{" + good_url + "} x",
         "Serialization error: invalid JSON argument: trailing characters at line 1 column 35"},
        {"base_url a number", R"({"base_url":5})",
         "Serialization error: invalid JSON argument: invalid type: integer `5`, expected a string at line 1 column "
         "13"},
        {"timeout a string", "{" + good_url + R"(,"timeout_secs":"30"})",
         "Serialization error: invalid JSON argument: invalid type: string (value not shown), expected u64 at line 1 "
         "column 52"},
        {"negative timeout", "{" + good_url + R"(,"timeout_secs":-1})",
         "Serialization error: invalid JSON argument: invalid value: integer `-1`, expected u64 at line 1 column 50"},
        {"headers null", "{" + good_url + R"(,"headers":null})",
         "Serialization error: invalid JSON argument: invalid type: null, expected a map at line 1 column 47"},
        {"providers null", "{" + good_url + R"(,"managed_symmetric_key_providers":null})",
         "Serialization error: invalid JSON argument: invalid type: null, expected a sequence at line 1 column 71"},
        {"duplicate base_url", "{" + good_url + "," + good_url + "}",
         "Serialization error: invalid JSON argument: duplicate field `base_url` at line 1 column 43"},
        {"provider without name", "{" + good_url + R"(,"managed_symmetric_key_providers":[{}]})",
         "Serialization error: invalid JSON argument: missing field `name` at line 1 column 70"},
        {"bad transport mode",
         "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","supported_transport_modes":["raw"]}]})",
         "Serialization error: invalid JSON argument: unknown variant (value not shown), expected one of `local_provided`, "
         "`wrapped_key_reference`, `authorized_key_release`, `kem_encapsulated_cek` at line 1 column 114"},
        {"short options array", R"(["http://x"])",
         "Serialization error: invalid JSON argument: invalid length 1, expected struct FfiClientOptions with 7 "
         "elements at line 1 column 12"},
        {"short provider array", "{" + good_url + R"(,"managed_symmetric_key_providers":[["in_memory","p"]]})",
         "Serialization error: invalid JSON argument: invalid length 4, expected struct "
         "FfiManagedSymmetricKeyProviderConfig with 7 elements at line 1 column 85"},
        {"provider null", "{" + good_url + R"(,"managed_symmetric_key_providers":[null]})",
         "Serialization error: invalid JSON argument: invalid type: null, expected struct "
         "FfiManagedSymmetricKeyProviderConfig at line 1 column 72"},
        {"blank base_url", R"({"base_url":"  //  "})", "Invalid input: base_url cannot be empty"},
        {"kind Command", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"kind":"Command","name":"p","command":"x"}]})",
         "Invalid input: unsupported managed symmetric key provider kind (value not shown)"},
        {"kind in-memory", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"kind":"in-memory","name":"p"}]})",
         "Invalid input: unsupported managed symmetric key provider kind (value not shown)"},
        {"command without command", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"kind":"command","name":"p","command":null}]})",
         "Invalid input: managed symmetric key command provider requires a command"},
        {"key not base64", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"k":"AQID!"}}]})",
         "Invalid input: invalid base64 for managed_symmetric_key_provider.keys: Invalid symbol 33, offset 4."},
        {"key without padding",
         "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"k":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}}]})",
         "Invalid input: invalid base64 for managed_symmetric_key_provider.keys: Invalid padding"},
        {"key of 16 bytes", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"k":")" + kKey16 + R"("}}]})",
         "Invalid input: managed_symmetric_key_provider.keys must decode to exactly 32 bytes"},
        {"empty key", "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"k":""}}]})",
         "Invalid input: managed_symmetric_key_provider.keys must decode to exactly 32 bytes"},
        {"first bad key by reference order",
         "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"b":")" + kKey16 + R"(","a":"!!!!"}}]})",
         "Invalid input: invalid base64 for managed_symmetric_key_provider.keys: Invalid symbol 33, offset 0."},
        {"bad second provider after a good one",
         "{" + good_url + R"(,"managed_symmetric_key_providers":[{"name":"p","keys":{"k":")" + kKey32 +
             R"("}},{"kind":"hsm","name":"q"}]})",
         "Invalid input: unsupported managed symmetric key provider kind (value not shown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is expected to fail, so h is null here.
        krovel_sdk_client* h = krovel_sdk_client_new(c.options.c_str());
        EXPECT_EQ(h, nullptr);
        // The handle is freed even though it is null, and the slot is read afterwards. Freeing
        // null must therefore neither crash nor overwrite the message set by the failed
        // constructor.
        krovel_sdk_client_free(h);
        EXPECT_EQ(last_message(), c.expected);
    }
    // A null pointer is told apart from empty text: it gives an Invalid input message, while ""
    // gives a parse error at column 0.
    EXPECT_EQ(krovel_sdk_client_new(nullptr), nullptr);
    EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
}

// The options may carry keys, tokens and header values: no failure text
// repeats them, whichever field they stand in.
TEST(ClientNew, FailureTextsNeverShowSecrets) {
    // The marker placed in key, token, header and argument positions. The check below searches for
    // its "S3CR3T" prefix, so even a partial or re-padded echo is caught.
    const std::string secret = "S3CR3T-VALUE";
    // In each case the decode fails either on the secret-bearing field itself or on a sibling next
    // to it. The last case uses the array form, where the marker sits at the positions of the
    // token, a header value and a key.
    const std::string cases[] = {
        R"({"base_url":"http://x","bearer_token":["S3CR3T-VALUE"],"headers":5})",
        R"({"base_url":"http://x","headers":{"Authorization":"S3CR3T-VALUE","x":1}})",
        R"({"base_url":"http://x","timeout_secs":"S3CR3T-VALUE"})",
        R"({"base_url":"http://x","managed_symmetric_key_providers":[{"name":"p","keys":{"k":"S3CR3T-VALUE"}}]})",
        R"({"base_url":"http://x","managed_symmetric_key_providers":[{"name":"p","keys":{"k":"S3CR3T-VALUE="}}]})",
        R"({"base_url":"http://x","managed_symmetric_key_providers":[{"name":"p","keys":{"k":42}}]})",
        R"({"base_url":"http://x","managed_symmetric_key_providers":[{"name":"p","keys":["S3CR3T-VALUE"]}]})",
        R"({"base_url":"http://x","managed_symmetric_key_providers":[{"name":"p","keys":{"k":"S3CR3T-VALUE"},"args":"S3CR3T-VALUE"}]})",
        R"({"base_url":"S3CR3T-VALUE","bearer_token":"S3CR3T-VALUE","tenant_id":7})",
        R"(["http://x","S3CR3T-VALUE",null,null,null,{"a":"S3CR3T-VALUE"},[{"name":"p","keys":{"k":"S3CR3T-VALUE"}}]])",
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options);
        EXPECT_EQ(krovel_sdk_client_new(options.c_str()), nullptr);
        const std::string message = last_message();
        // An empty message would pass the secret check trivially, so each failure must leave some
        // text in the slot.
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find("S3CR3T"), std::string::npos) << message;
    }
}

// ---- Options that succeed ----------------------------------------------------

TEST(ClientNew, BuildsProvidersAsTheOptionsSay) {
    // Exercises the normalising rules. Spaces and trailing slashes are trimmed from base_url, and
    // the token is trimmed. A repeated header keeps its last value. A provider without a kind, or
    // with a null kind, becomes in-memory and ignores "command". The command kind ignores its
    // keys, even when they are not base64. Repeated transport modes collapse, and a repeated name
    // keeps its later element.
    const std::string options = std::string(R"({"base_url":" http://127.0.0.1:9// ","bearer_token":" tok ",)") +
                                R"("tenant_id":"t1","user_id":"u1","timeout_secs":0,)" +
                                R"("headers":{"x-b":"2","x-a":"1","x-a":"3"},)" +
                                R"("managed_symmetric_key_providers":[)" +
                                R"({"name":"mem","keys":{"k1":")" + kKey32 + R"("},"command":"ignored"},)" +
                                R"({"kind":"command","name":"cmd","command":"/bin/false","keys":{"k":"not base64"},)" +
                                R"("supported_transport_modes":["authorized_key_release","authorized_key_release","local_provided"]},)" +
                                R"({"kind":null,"name":"twice","keys":{}},)" +
                                R"({"name":"twice","keys":{"k2":")" + kKey32 + R"("},"supported_transport_modes":[]}]})";
    Handle h = make_client(options);
    ASSERT_NE(h, nullptr);
    // A successful construction leaves the calling thread's last-error slot empty.
    EXPECT_EQ(last_message(), "");
    // Reaches the C++ client held inside the handle, so its settings can be checked directly.
    const Client& client = h->client;
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:9");
    // The token " tok " is trimmed and prefixed with the scheme word.
    EXPECT_EQ(testing::plain(client.authorization()), std::optional<std::string>("Bearer tok"));
    // The ordered map makes the comparison independent of the order of the headers. tenant_id and
    // user_id turn into headers alongside the explicit ones, and x-a keeps "3", its later value.
    const std::map<std::string, std::string> headers{
        {"x-a", "3"}, {"x-b", "2"}, {"x-krovel-tenant-id", "t1"}, {"x-krovel-user-id", "u1"}};
    EXPECT_EQ(testing::plain(client.default_headers()), headers);

    // "mem" was given no kind and no transport modes. Its capabilities are therefore the in-memory
    // defaults checked on the next line.
    auto mem = client.key_providers().resolve(std::string_view("mem"));
    ASSERT_TRUE(mem.ok());
    EXPECT_EQ(mem.value()->capabilities(), (std::vector<KeyTransportMode>{KeyTransportMode::WrappedKeyReference,
                                                                          KeyTransportMode::AuthorizedKeyRelease}));
    // A reference with no version resolves to the key decoded from kKey32. The two byte checks
    // confirm both its ends.
    auto key = mem.value()->resolve_key(providers::ManagedSymmetricKeyReference{"k1", std::nullopt});
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key.value().bytes()[0], 1);
    EXPECT_EQ(key.value().bytes()[31], 32);

    // For "cmd", the list with authorized_key_release twice comes back once per mode, in order of
    // first appearance.
    auto cmd = client.key_providers().resolve(std::string_view("cmd"));
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd.value()->capabilities(),
              (std::vector<KeyTransportMode>{KeyTransportMode::AuthorizedKeyRelease, KeyTransportMode::LocalProvided}));

    // The later element of the same name is the one registered.
    auto twice = client.key_providers().resolve(std::string_view("twice"));
    // Only the later "twice" element holds k2, so resolving k2 proves that element replaced the
    // first, which had an empty keys map.
    ASSERT_TRUE(twice.ok());
    EXPECT_TRUE(twice.value()->resolve_key(providers::ManagedSymmetricKeyReference{"k2", std::nullopt}).ok());
}

// A command provider's wait is bounded by the client's time-out when one is
// set, else by the default limit.
TEST(ClientNew, KeyCommandWaitLimitFollowsTheTimeOut) {
    struct Case {
        // Null stands for leaving the key out of the options, which differs from the literal text
        // "null".
        const char* timeout;  // the options' timeout_secs text, or nullptr
        // The wait limit the command provider must report for that time-out.
        std::chrono::milliseconds expected;
    };
    // Absent and null both fall back to the default limit, and 0 stays 0. The largest u64 number
    // of seconds, times 1000, would overflow milliseconds, so it is expected to saturate at
    // milliseconds::max instead of wrapping.
    const Case cases[] = {
        {nullptr, providers::kDefaultKeyCommandWaitLimit},
        {"null", providers::kDefaultKeyCommandWaitLimit},
        {"0", std::chrono::milliseconds(0)},
        {"45", std::chrono::seconds(45)},
        {"18446744073709551615", std::chrono::milliseconds::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout ? c.timeout : "absent");
        std::string options = R"({"base_url":"http://127.0.0.1:9",)";
        // Only cases with a time-out text add the key. The trailing comma joins it to the
        // providers entry appended next.
        if (c.timeout != nullptr) options += std::string(R"("timeout_secs":)") + c.timeout + ",";
        options += R"("managed_symmetric_key_providers":[{"kind":"command","name":"cmd","command":"/bin/false"}]})";
        Handle h = make_client(options);
        ASSERT_NE(h, nullptr);
        auto cmd = h->client.key_providers().resolve(std::string_view("cmd"));
        ASSERT_TRUE(cmd.ok());
        // wait_limit exists only on the command provider type, so the provider registered as "cmd"
        // must cast to it.
        const auto* command = dynamic_cast<const providers::CommandManagedSymmetricKeyProvider*>(cmd.value().get());
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->wait_limit(), c.expected);
    }
}

// Covers the last-error slot across a sequence: a failure fills it, a success empties it, and
// another failure fills it again. Neither releasing a live handle nor freeing null may then change
// it.
TEST(ClientNew, SuccessEmptiesAnEarlierErrorAndFreeLeavesTheSlot) {
    // "{}" fails for its missing base_url.
    EXPECT_EQ(krovel_sdk_client_new("{}"), nullptr);
    ASSERT_NE(last_message(), "");
    Handle h = make_client(R"({"base_url":"http://127.0.0.1:9"})");
    EXPECT_EQ(last_message(), "");
    // The array form fails on its length, and its message is kept to compare after the frees.
    EXPECT_EQ(krovel_sdk_client_new("[]"), nullptr);
    const std::string failure = last_message();
    // The handle is released while the slot holds a failure. The check below proves releasing it
    // did not clear that text.
    h.reset();
    krovel_sdk_client_free(nullptr);
    EXPECT_EQ(last_message(), failure);
}

// Only an empty base_url fails krovel_sdk_client_new; its scheme and shape
// are checked by each call, on the request's URL (base_url and the route).
TEST(ClientNew, BaseUrlIsCheckedByEachCall) {
    struct Case {
        const char* name;
        std::string base_url;
        // Both a GET export and a POST export must leave this same text, so the URL check applies
        // to every kind of call.
        std::string expected;  // the last error of every call
    };
    // "FILE" is reported as "file", so the scheme is lower-cased before it is checked. Neither
    // scheme is accepted.
    const Case cases[] = {
        {"ftp", "ftp://127.0.0.1:9", "Connection error: unsupported URL scheme \"ftp\""},
        {"scheme in capitals", "FILE:///tmp", "Connection error: unsupported URL scheme \"file\""},
        {"no scheme", "example.com", "Connection error: invalid URL: Bad scheme"},
        {"no scheme, a port", "example.com:8080",
         "Connection error: invalid URL: Unsupported number of slashes following scheme"},
        // "https://" (trimmed to "https:", so that the route's "v1" becomes
        // the host) is left out: its outcome is the machine's name lookup.
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction succeeds for all four, since none of these base_url values is empty.
        Handle h = make_client(R"({"timeout_secs":10,"base_url":")" + c.base_url + "\"}");
        ASSERT_NE(h, nullptr) << last_message();
        // Each case is expected to fail at the URL check, before any answer is needed.
        EXPECT_EQ(krovel_sdk_whoami(h.get()), nullptr);
        EXPECT_EQ(last_message(), c.expected);
        EXPECT_EQ(krovel_sdk_policy_resolve(h.get(), R"({"operation":"protect","workload":{"application":"a"},)"
                                                     R"("resource":{"kind":"k"}})"),
                  nullptr);
        EXPECT_EQ(last_message(), c.expected);
    }
}

// ---- Service calls -----------------------------------------------------------

TEST(ServiceExports, NullHandleAndNullArgument) {
    // The handle check runs first. evidence(nullptr, nullptr) reports the null handle, not the
    // null argument.
    const std::string handle_null = "Invalid input: sdk-vell client handle cannot be null";
    EXPECT_EQ(krovel_sdk_capabilities(nullptr), nullptr);
    EXPECT_EQ(last_message(), handle_null);
    EXPECT_EQ(krovel_sdk_whoami(nullptr), nullptr);
    EXPECT_EQ(last_message(), handle_null);
    EXPECT_EQ(krovel_sdk_bootstrap(nullptr), nullptr);
    EXPECT_EQ(last_message(), handle_null);
    EXPECT_EQ(krovel_sdk_evidence(nullptr, nullptr), nullptr);
    EXPECT_EQ(last_message(), handle_null);

    // The server exists only so the last check can prove that no argument failure sent a request.
    HttpFixture server;
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"("})");
    using Export = char* (*)(const krovel_sdk_client*, const char*);
    // The five exports that take a JSON argument. All of them must reject a null or non-UTF-8
    // argument with the same texts.
    const Export posts[] = {krovel_sdk_policy_resolve, krovel_sdk_key_access_plan, krovel_sdk_protection_plan,
                            krovel_sdk_artifact_register, krovel_sdk_evidence};
    for (Export post : posts) {
        EXPECT_EQ(post(h.get(), nullptr), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: JSON argument cannot be null");
        // The bad byte follows `{"operation":"`, which is 1 + 11 + 1 + 1 = 14 bytes long, so the
        // error reports index 14.
        EXPECT_EQ(post(h.get(), "{\"operation\":\"\xFF\"}"), nullptr);
        EXPECT_EQ(last_message(), "Invalid input: invalid UTF-8 argument: invalid utf-8 sequence of 1 bytes from index 14");
    }
    // Argument checks finish before any request is built.
    EXPECT_TRUE(server.requests().empty());
}

struct PostCase {
    const char* name;
    // Any of the five exports that take a JSON argument.
    char* (*call)(const krovel_sdk_client*, const char*);
    std::string route;
    // The caller's text. It may hold unknown keys, keys out of order, or the array form.
    std::string argument;
    // Compared byte for byte with the recorded body, so key order and null fields matter.
    std::string sent;  // exactly what the service must receive
};

// Minimal workload and resource as written back, with every optional field present as null in
// declaration order.
const std::string kWorkload = R"({"application":"a","environment":null,"component":null})";
const std::string kResource = R"({"kind":"k","id":null,"mime_type":null})";

// The request is read into its record and written again: the service sees the
// record's bytes (keys in declaration order, unknown keys dropped, absent
// optionals as null, defaulted lists and maps empty). The answer is written
// back from its record in the same way.
TEST(ServiceExports, PostRequestsAreSentAsTheirRecordsAndAnswersWrittenBack) {
    // Attributes {"b":"2","a":"1"} are sent as {"a":"1","b":"2"}, so the map is written in key
    // order. The protection-plan array holds seven of its nine fields by position, and the missing
    // labels and attributes are sent as empty.
    const PostCase cases[] = {
        {"policy_resolve", krovel_sdk_policy_resolve, "/v1/sdk/policy-resolve",
         R"({"purpose":"audit","extra":1,"operation":"protect","resource":{"kind":"k","x":2},"workload":{"application":"a"}})",
         R"({"operation":"protect","workload":)" + kWorkload + R"(,"resource":)" + kResource +
             R"(,"content_digest":null,"content_size_bytes":null,"purpose":"audit","labels":[],"attributes":{}})"},
        {"key_access_plan", krovel_sdk_key_access_plan, "/v1/sdk/key-access-plan",
         R"({"operation":"unwrap","workload":{"application":"a"},"resource":{"kind":"k"},"artifact_profile":"envelope",)"
         R"("labels":["x"],"attributes":{"b":"2","a":"1"},"unknown":[1,{"deep":null}]})",
         R"({"operation":"unwrap","workload":)" + kWorkload + R"(,"resource":)" + kResource +
             R"(,"artifact_profile":"envelope","key_reference":null,"content_digest":null,"purpose":null,"labels":["x"],"attributes":{"a":"1","b":"2"}})"},
        {"protection_plan (array form)", krovel_sdk_protection_plan, "/v1/sdk/protection-plan",
         R"(["protect",{"application":"a"},{"kind":"k"},"tdf",null,12,null])",
         R"({"operation":"protect","workload":)" + kWorkload + R"(,"resource":)" + kResource +
             R"(,"preferred_artifact_profile":"tdf","content_digest":null,"content_size_bytes":12,"purpose":null,"labels":[],"attributes":{}})"},
        {"artifact_register", krovel_sdk_artifact_register, "/v1/sdk/artifact-register",
         R"({"operation":"protect","workload":{"application":"a","environment":"prod"},"resource":{"kind":"k","id":"r1"},)"
         R"("artifact_profile":"tdf","artifact_digest":"sha256:00","key_reference":"kr","zzz":true})",
         R"({"operation":"protect","workload":{"application":"a","environment":"prod","component":null},)"
         R"("resource":{"kind":"k","id":"r1","mime_type":null},"artifact_profile":"tdf","artifact_digest":"sha256:00",)"
         R"("artifact_locator":null,"decision_id":null,"key_reference":"kr","purpose":null,"labels":[],"attributes":{}})"},
        {"evidence", krovel_sdk_evidence, "/v1/sdk/evidence",
         R"({"event_type":"deny","workload":{"application":"a"},"resource":{"kind":"k"},"outcome":"denied",)"
         R"("occurred_at":"2026-01-01T00:00:00Z","extra":{"nested":[1]}})",
         R"({"event_type":"deny","workload":)" + kWorkload + R"(,"resource":)" + kResource +
             R"(,"artifact_profile":null,"artifact_digest":null,"decision_id":null,"outcome":"denied",)"
             R"("occurred_at":"2026-01-01T00:00:00Z","purpose":null,"labels":[],"attributes":{}})"},
    };
    HttpFixture server;
    // Each answer carries a key no record declares; it must not come back.
    server.set_handler([](const RecordedRequest& r) {
        ScriptedResponse answer = standin::answer_request(standin_answers(), r);
        // Inserts the extra member just before the answer's final closing brace.
        answer.body.insert(answer.body.rfind('}'), R"(,"unknown_answer_key":{"x":[1,2]})");
        return answer;
    });
    // The trailing slash on base_url must not double up: each recorded target is still the bare
    // route. tenant_id becomes a header checked on every request.
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"(/","tenant_id":"t"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the records makes each case see exactly its own single request.
        server.clear_records();
        const std::string result = take(c.call(h.get(), c.argument.c_str()));
        EXPECT_EQ(last_message(), "");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.route);
        EXPECT_EQ(requests[0].body, c.sent);
        EXPECT_EQ(requests[0].header("x-krovel-tenant-id"), "t");
        // The answer is parsed into its record and written again, so the undeclared key is
        // dropped.
        EXPECT_EQ(result.find("unknown_answer_key"), std::string::npos);
        EXPECT_EQ(result.front(), '{');
        // No space anywhere in the result shows that the answer is written compactly.
        EXPECT_EQ(result.find(' '), std::string::npos) << "compact JSON expected";
    }
}

// These arguments are valid UTF-8 and some are valid JSON, but none fits its export's record. Each
// fails with a Serialization error and sends nothing.
TEST(ServiceExports, PostArgumentsThatAreNotTheirRecordFailBeforeAnyRequest) {
    HttpFixture server;
    serve_standin(server);
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"("})");
    struct Case {
        char* (*call)(const krovel_sdk_client*, const char*);
        const char* argument;
        // The decoder's message, without the common prefix that the loop adds.
        std::string expected;
    } cases[] = {
        {krovel_sdk_policy_resolve, "{}", "missing field `operation` at line 1 column 2"},
        {krovel_sdk_evidence, "{}", "missing field `event_type` at line 1 column 2"},
        {krovel_sdk_key_access_plan, "null", "invalid type: null, expected struct SdkKeyAccessPlanRequest at line 1 column 4"},
        {krovel_sdk_protection_plan, R"(["protect"])",
         "invalid length 1, expected struct SdkProtectionPlanRequest with 9 elements at line 1 column 11"},
        {krovel_sdk_artifact_register, "", "EOF while parsing a value at line 1 column 0"},
        {krovel_sdk_policy_resolve, "  \n ", "EOF while parsing a value at line 2 column 1"},
        {krovel_sdk_policy_resolve, R"({"operation":"Protect"})",
         "unknown variant `Protect`, expected one of `protect`, `access`, `rewrap` at line 1 column 22"},
        {krovel_sdk_evidence, R"({"event_type":"deny","workload":{"application":"a"},"resource":{"kind":"k"}} {})",
         "trailing characters at line 1 column 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(c.call(h.get(), c.argument), nullptr);
        // Only the prefix is added here. The rest must match the decoder's text exactly, including
        // its line and column.
        EXPECT_EQ(last_message(), "Serialization error: invalid JSON argument: " + c.expected);
    }
    // No case reached the network, so argument decoding always precedes sending.
    EXPECT_TRUE(server.requests().empty());
}

// Every answer of the stand-in's default file is a complete record of its
// route: each export returns it, re-written, and a later local operation
// would accept it (local-only handling everywhere).
TEST(ServiceExports, StandinAnswersAreCompleteRecords) {
    HttpFixture server;
    serve_standin(server);
    // The bearer token is checked at the end on every recorded request, as the header "Bearer
    // tok".
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"(","bearer_token":"tok"})");

    // Decoding into the typed response succeeds only if the answer has every field the record
    // requires, so this read checks the answer is complete.
    auto bootstrap = json::read_text<SdkBootstrapResponse>(take(krovel_sdk_bootstrap(h.get())));
    ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message;
    EXPECT_EQ(bootstrap.value().enforcement_model, "embedded_local_library");
    EXPECT_FALSE(bootstrap.value().plaintext_to_platform);
    EXPECT_EQ(bootstrap.value().supported_operations.size(), 3u);
    EXPECT_EQ(bootstrap.value().supported_artifact_profiles.size(), 3u);
    ASSERT_TRUE(json::read_text<SdkCapabilitiesResponse>(take(krovel_sdk_capabilities(h.get()))).ok());
    ASSERT_TRUE(json::read_text<CallerIdentityResponse>(take(krovel_sdk_whoami(h.get()))).ok());

    // A shared fragment. Each argument below puts an operation or event type in front of it and
    // closes the object.
    const std::string workload = R"("workload":{"application":"a"},"resource":{"kind":"k"})";
    auto policy = json::read_text<SdkPolicyResolveResponse>(
        take(krovel_sdk_policy_resolve(h.get(), (R"({"operation":"protect",)" + workload + "}").c_str())));
    ASSERT_TRUE(policy.ok());
    EXPECT_TRUE(policy.value().decision.allow);
    EXPECT_TRUE(policy.value().handling.protect_locally);
    EXPECT_EQ(policy.value().handling.plaintext_transport, "forbidden_by_default");

    auto plan = json::read_text<SdkProtectionPlanResponse>(
        take(krovel_sdk_protection_plan(h.get(), (R"({"operation":"protect",)" + workload + "}").c_str())));
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan.value().decision.allow);
    EXPECT_EQ(plan.value().decision.plaintext_transport, "forbidden_by_default");
    EXPECT_TRUE(plan.value().execution.protect_locally);
    EXPECT_FALSE(plan.value().execution.send_plaintext_to_platform);

    // The key-access answer follows the request's operation, profile and key kind.
    auto access = json::read_text<SdkKeyAccessPlanResponse>(take(krovel_sdk_key_access_plan(
        h.get(), (R"({"operation":"unwrap","artifact_profile":"envelope","key_reference":"r",)" + workload + "}").c_str())));
    ASSERT_TRUE(access.ok());
    EXPECT_TRUE(access.value().decision.allow);
    EXPECT_EQ(access.value().decision.operation, KeyAccessOperation::Unwrap);
    EXPECT_EQ(access.value().execution.artifact_profile, ArtifactProfile::Envelope);
    EXPECT_TRUE(access.value().execution.local_cryptographic_operation);
    EXPECT_FALSE(access.value().execution.send_plaintext_to_platform);
    ASSERT_TRUE(access.value().execution.key_transport.has_value());
    EXPECT_EQ(access.value().execution.key_transport->mode, KeyTransportMode::WrappedKeyReference);
    EXPECT_TRUE(access.value().execution.key_transport->raw_key_delivery_forbidden);
    auto wrap = json::read_text<SdkKeyAccessPlanResponse>(take(krovel_sdk_key_access_plan(
        h.get(), (R"({"operation":"wrap","artifact_profile":"tdf",)" + workload + "}").c_str())));
    ASSERT_TRUE(wrap.ok());
    EXPECT_EQ(wrap.value().decision.operation, KeyAccessOperation::Wrap);
    EXPECT_EQ(wrap.value().execution.key_transport->mode, KeyTransportMode::LocalProvided);

    auto registration = json::read_text<SdkArtifactRegisterResponse>(take(krovel_sdk_artifact_register(
        h.get(),
        (R"({"operation":"protect","artifact_profile":"tdf","artifact_digest":"sha256:00",)" + workload + "}").c_str())));
    ASSERT_TRUE(registration.ok());
    EXPECT_TRUE(registration.value().registration.accepted);
    EXPECT_FALSE(registration.value().registration.send_plaintext_to_platform);

    auto evidence = json::read_text<SdkEvidenceIngestResponse>(
        take(krovel_sdk_evidence(h.get(), (R"({"event_type":"protect",)" + workload + "}").c_str())));
    ASSERT_TRUE(evidence.ok());
    EXPECT_TRUE(evidence.value().ingestion.accepted);
    EXPECT_EQ(evidence.value().ingestion.plaintext_transport, "forbidden_by_default");

    // Every call above used the same handle, so every request must carry the token's header.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

// The whoami answer lacks scopes and has an extra key: it comes back with "scopes":[] filled in
// and the extra key dropped. A 403 turns its body into the message. An answer of 15 characters
// missing status fails at column 15.
TEST(ServiceExports, DefaultsFilledAndServiceFailuresReported) {
    HttpFixture server;
    server.on("GET", "/v1/sdk/whoami",
              ScriptedResponse::json(R"({"service":"s","status":"ok","caller":{"tenant_id":"t","principal_id":"p",)"
                                     R"("subject":"s","auth_source":"a"},"extra":true})"));
    server.on("GET", "/v1/sdk/bootstrap", ScriptedResponse::json("denied for tenant", 403));
    server.on("GET", "/v1/sdk/capabilities", ScriptedResponse::json(R"({"service":"s"})"));
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"("})");

    EXPECT_EQ(take(krovel_sdk_whoami(h.get())),
              R"({"service":"s","status":"ok","caller":{"tenant_id":"t","principal_id":"p","subject":"s",)"
              R"("auth_source":"a","scopes":[]}})");
    EXPECT_EQ(last_message(), "");
    EXPECT_EQ(krovel_sdk_bootstrap(h.get()), nullptr);
    EXPECT_EQ(last_message(), "Server error: HTTP 403: denied for tenant");
    EXPECT_EQ(krovel_sdk_capabilities(h.get()), nullptr);
    EXPECT_EQ(last_message(),
              "Serialization error: failed to decode JSON response body: missing field `status` at line 1 column 15");
    // No route is scripted for key-access-plan here, so the fixture answers 404 with an empty
    // body. The message then ends right after "HTTP 404: ".
    EXPECT_EQ(krovel_sdk_key_access_plan(h.get(), R"({"operation":"wrap","workload":{"application":"a"},"resource":{"kind":"k"}})"),
              nullptr);
    EXPECT_EQ(last_message(), "Server error: HTTP 404: ");
}

// ---- One handle, many threads --------------------------------------------------

TEST(ServiceExports, EightThreadsShareOneHandleEachWithItsOwnLastError) {
    HttpFixture server;
    // Answers depend on the caller's purpose, so each thread can recognise its own result or
    // failure among concurrent calls.
    server.set_handler([](const RecordedRequest& r) {
        if (r.target == "/v1/sdk/evidence") {
            // Refused, naming the caller's purpose so each thread can tell its own failure.
            auto req = json::read_text<SdkEvidenceIngestRequest>(r.body);
            // A body that does not decode yields "?", which makes the failing thread's text
            // mismatch and be reported.
            return ScriptedResponse::json("refused " + (req.ok() ? req.value().purpose.value_or("?") : "?"), 500);
        }
        ScriptedResponse answer = standin::answer_request(standin_answers(), r);
        // Rewrites the scripted answer with the request's purpose, then writes it back as JSON for
        // the export to decode.
        if (r.target == "/v1/sdk/policy-resolve") {
            // Echo the purpose, so each thread can tell its own result.
            auto req = json::read_text<SdkPolicyResolveRequest>(r.body);
            auto resp = json::read_text<SdkPolicyResolveResponse>(answer.body);
            if (req.ok() && resp.ok()) {
                resp.value().request_summary.purpose = req.value().purpose;
                answer.body = json::to_json(resp.value());
            }
        }
        return answer;
    });
    Handle h = make_client(R"({"base_url":")" + server.base_url() + R"("})");
    // A single pointer shared by all threads. h outlives the joins below, so every call sees a
    // live handle.
    const krovel_sdk_client* client = h.get();

    // Eight threads of fifteen rounds each, with even and odd threads interleaving successes and
    // failures.
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    // Holds every thread until all have arrived, so their calls overlap, not run one after
    // another.
    std::barrier start(kThreads);
    // One entry per thread, written only by that thread and read after join, so no lock is needed.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string& fail = failures[t];
            // Keeps only the first failure, so a later round cannot hide the earliest symptom.
            auto check = [&](bool ok, const std::string& what) {
                if (!ok && fail.empty()) fail = what;
            };
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // A purpose unique to this thread and round, such as "thread-3-7", so no two calls
                // expect the same text.
                const std::string purpose = "thread-" + std::to_string(t) + "-" + std::to_string(i);
                const std::string base = R"("workload":{"application":"a"},"resource":{"kind":"k"},"purpose":")" + purpose + "\"}";
                // Even threads expect an empty slot after each success, while odd threads fill
                // theirs with failures at the same moment. This passes only if the last-error slot
                // belongs to each thread.
                if (t % 2 == 0) {
                    // Successes: each result carries this call's purpose; the slot is empty.
                    char* out = krovel_sdk_policy_resolve(client, (R"({"operation":"access",)" + base).c_str());
                    const std::string text = out ? out : "";
                    krovel_sdk_string_free(out);
                    check(text.find("\"purpose\":\"" + purpose + "\"") != std::string::npos, "policy result: " + text);
                    char* err = krovel_sdk_last_error_message();
                    // After a success the slot must hold exactly "", not a failure left by another
                    // thread.
                    check(std::string(err) == "", "slot after success: " + std::string(err));
                    krovel_sdk_string_free(err);
                    char* who = krovel_sdk_whoami(client);
                    check(who != nullptr, "whoami failed");
                    krovel_sdk_string_free(who);
                } else {
                    // Failures: a refusal naming this call, then a bad argument.
                    char* out = krovel_sdk_evidence(client, (R"({"event_type":"deny",)" + base).c_str());
                    check(out == nullptr, "evidence unexpectedly succeeded");
                    krovel_sdk_string_free(out);
                    char* err = krovel_sdk_last_error_message();
                    // The refusal must name this thread's own purpose, not one from a concurrent
                    // call.
                    check(std::string(err) == "Server error: HTTP 500: refused " + purpose, "slot: " + std::string(err));
                    krovel_sdk_string_free(err);
                    // An empty array is too short for the protection-plan record, so it fails
                    // before any request.
                    check(krovel_sdk_protection_plan(client, "[]") == nullptr, "bad argument accepted");
                    err = krovel_sdk_last_error_message();
                    // rfind with position 0 is a prefix test, since the rest of the decoder's
                    // message is not checked.
                    check(std::string(err).rfind("Serialization error: invalid JSON argument: invalid length 0", 0) == 0,
                          "slot: " + std::string(err));
                    krovel_sdk_string_free(err);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Reports each thread's first failure, with the thread's number.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace krovel
