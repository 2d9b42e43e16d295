// The particular cases of the service records and enumerations: enumeration
// strings and messages, the default auth configuration, the optional
// key-transport guidance, counts, maps, text escapes, equality and copies.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/models.hpp"
#include "support/json_outcome.hpp"

namespace {

using namespace krovel;

using krovel::testing::at;
using krovel::testing::outcome;

// One table row: a label that names the row in failure output, the reader under test, the JSON
// text it is given, and the outcome expected from it.
struct Case {
    const char* name;
    // A plain function pointer, so each row can hold a different instantiation such as
    // outcome<ArtifactProfile> without any capture or wrapper.
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;  // "=" and the written form, or the full message
};

// Runs every row with EXPECT_EQ rather than ASSERT_EQ, so one failing row does not hide the rest.
void run(const std::vector<Case>& cases) {
    // The streamed label and input are shown only on a mismatch, which identifies the failing row
    // in a long table.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name << ": " << c.input;
}

// Shared tail of the refusal message for ArtifactProfile, listing its three strings in the order
// the tests require.
const std::string kProfiles = "expected one of `tdf`, `envelope`, `detached_signature`";
// Shared tail for ProtectionOperation. It has no `deny`, unlike EvidenceEventType.
const std::string kOps = "expected one of `protect`, `access`, `rewrap`";

// Each enumeration rejects an unknown string with a message that lists every accepted string. The
// number given to at equals the length of the quoted input, for example 7 for the seven characters
// of "bogus" with its quotes.
TEST(Enumerations, UnknownValueMessagesListTheStringsInOrder) {
    // The proof-of-possession row uses "DPoP", which is refused at 6 because matching is
    // case-sensitive and only lower-case `dpop` is accepted. Enumerations with two values say
    // "expected `a` or `b`" instead of "one of".
    run({
        {"profile", outcome<ArtifactProfile>, R"("bogus")", at("unknown variant `bogus`, " + kProfiles, 7)},
        {"key op", outcome<KeyAccessOperation>, R"("bogus")",
         at("unknown variant `bogus`, expected one of `wrap`, `unwrap`, `rewrap`", 7)},
        {"protection op", outcome<ProtectionOperation>, R"("bogus")", at("unknown variant `bogus`, " + kOps, 7)},
        {"event", outcome<EvidenceEventType>, R"("bogus")",
         at("unknown variant `bogus`, expected one of `protect`, `access`, `rewrap`, `deny`", 7)},
        {"auth mode", outcome<AuthMode>, R"("bogus")",
         at("unknown variant `bogus`, expected one of `trusted_headers`, `bearer_token`, "
            "`bearer_token_or_trusted_headers`",
            7)},
        {"auth config mode", outcome<SdkAuthConfigurationMode>, R"("bogus")",
         at("unknown variant `bogus`, expected `bearer_token_validation` or `oauth_client_credentials`", 7)},
        {"pop", outcome<SdkProofOfPossession>, R"("DPoP")", at("unknown variant `DPoP`, expected `mtls` or `dpop`", 6)},
        {"transport", outcome<KeyTransportMode>, R"("bogus")",
         at("unknown variant `bogus`, expected one of `local_provided`, `wrapped_key_reference`, "
            "`authorized_key_release`, `kem_encapsulated_cek`",
            7)},
    });
}

TEST(Enumerations, StringsMatchExactlyAndTheObjectFormReads) {
    // The object form allows exactly one member holding null. `{"tdf":1}` fails at 8 on the 1. Two
    // members fail at 12, the comma after the first null. An empty object fails at 2, its closing
    // brace. Numbers, booleans, null and arrays fail at 1, their first character. The error text
    // shows backticks and quotes unescaped. A list keeps repeated values. A required enumeration
    // refuses null, while an optional one reads null as absent and writes every unset field as
    // null, [] or {}.
    run({
        {"capitals", outcome<ArtifactProfile>, R"("TDF")", at("unknown variant `TDF`, " + kProfiles, 5)},
        {"leading space", outcome<ArtifactProfile>, R"(" tdf")", at("unknown variant ` tdf`, " + kProfiles, 6)},
        {"trailing space", outcome<ArtifactProfile>, R"("tdf ")", at("unknown variant `tdf `, " + kProfiles, 6)},
        {"empty", outcome<ArtifactProfile>, R"("")", at("unknown variant ``, " + kProfiles, 2)},
        {"shown unescaped", outcome<ArtifactProfile>, R"("a`b\"c")", at("unknown variant `a`b\"c`, " + kProfiles, 8)},
        {"escaped letter", outcome<ArtifactProfile>, R"("t\u0064f")", R"(="tdf")"},
        {"json string only", outcome<ArtifactProfile>, R"("detached_signature")", R"(="detached_signature")"},
        {"object form", outcome<ArtifactProfile>, R"({"tdf":null})", R"(="tdf")"},
        {"object form spaced", outcome<ArtifactProfile>, " { \"tdf\" : null } ", R"(="tdf")"},
        {"object holding 1", outcome<ArtifactProfile>, R"({"tdf":1})",
         at("invalid type: integer `1`, expected unit", 8)},
        {"object holding nul", outcome<ArtifactProfile>, R"({"tdf":nul})", at("expected ident", 11)},
        {"empty object", outcome<ArtifactProfile>, "{}", at("expected value", 2)},
        {"two members", outcome<ArtifactProfile>, R"({"tdf":null,"envelope":null})", at("expected value", 12)},
        {"object bogus", outcome<ArtifactProfile>, R"({"bogus":null})", at("unknown variant `bogus`, " + kProfiles, 8)},
        {"numeric member", outcome<ArtifactProfile>, R"({1:null})",
         at("invalid type: integer `1`, expected variant identifier", 2)},
        {"number", outcome<ArtifactProfile>, "5", at("expected value", 1)},
        {"boolean", outcome<ArtifactProfile>, "true", at("expected value", 1)},
        {"null", outcome<ArtifactProfile>, "null", at("expected value", 1)},
        {"array", outcome<ArtifactProfile>, R"(["tdf"])", at("expected value", 1)},
        {"deny is an event", outcome<EvidenceEventType>, R"("deny")", R"(="deny")"},
        {"deny is no operation", outcome<ProtectionOperation>, R"("deny")", at("unknown variant `deny`, " + kOps, 6)},
        {"list keeps repeats", outcome<std::vector<ProtectionOperation>>, R"(["protect","protect"])",
         R"(=["protect","protect"])"},
        {"list with a number", outcome<std::vector<ProtectionOperation>>, R"(["protect",1])", at("expected value", 12)},
        {"empty list", outcome<std::vector<ProtectionOperation>>, "[]", "=[]"},
        {"request operation bogus", outcome<SdkPolicyResolveRequest>, R"({"operation":"bogus"})",
         at("unknown variant `bogus`, " + kOps, 20)},
        {"request operation number", outcome<SdkPolicyResolveRequest>, R"({"operation":5})", at("expected value", 14)},
        {"required enum null", outcome<SdkArtifactRegisterRequest>, R"({"artifact_profile":null})",
         at("expected value", 21)},
        {"optional enum null", outcome<SdkKeyAccessPlanRequest>,
         R"({"operation":"wrap","workload":{"application":"a"},"resource":{"kind":"k"},"artifact_profile":null})",
         R"(={"operation":"wrap","workload":{"application":"a","environment":null,"component":null},)"
         R"("resource":{"kind":"k","id":null,"mime_type":null},"artifact_profile":null,"key_reference":null,)"
         R"("content_digest":null,"purpose":null,"labels":[],"attributes":{}})"},
    });
}

// display_name gives the C++ value name in PascalCase, which differs from the snake_case string
// that to_json writes for the same value.
TEST(Enumerations, DisplayNamesAreTheValueNames) {
    EXPECT_EQ(display_name(ArtifactProfile::Tdf), "Tdf");
    EXPECT_EQ(display_name(ArtifactProfile::Envelope), "Envelope");
    EXPECT_EQ(display_name(ArtifactProfile::DetachedSignature), "DetachedSignature");
    EXPECT_EQ(json::to_json(ArtifactProfile::DetachedSignature), "\"detached_signature\"");
    EXPECT_EQ(display_name(KeyAccessOperation::Wrap), "Wrap");
    EXPECT_EQ(display_name(KeyAccessOperation::Unwrap), "Unwrap");
    EXPECT_EQ(display_name(KeyAccessOperation::Rewrap), "Rewrap");
}

// A complete caller record with the four text fields. It is spliced into the bootstrap texts
// below.
const std::string kCaller = R"({"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a"})";
// Holds every bootstrap field the tests need but leaves the object open, so each test appends
// either "}" or more members first. It omits auth_configuration and both supported_* lists on
// purpose.
const std::string kBootstrapHead = R"({"service":"svc","status":"ok","auth_mode":"bearer_token","caller":)" + kCaller +
                                   R"(,"enforcement_model":"embedded_local_library","plaintext_to_platform":false,)"
                                   R"("policy_resolution_mode":"m")";

// With auth_configuration absent, the reader fills in a value whose JSON matches a
// default-constructed SdkAuthConfiguration. That value uses bearer-token validation and mTLS, with
// no issuer or audience and both ready flags false.
TEST(AuthConfiguration, AnAbsentConfigurationTakesTheFixedDefault) {
    auto read = json::read_text<SdkBootstrapResponse>(kBootstrapHead + "}");
    ASSERT_TRUE(read.ok()) << read.error().message;
    const SdkAuthConfiguration& auth = read->auth_configuration;
    EXPECT_EQ(auth.mode, SdkAuthConfigurationMode::BearerTokenValidation);
    EXPECT_EQ(auth.proof_of_possession, SdkProofOfPossession::Mtls);
    EXPECT_FALSE(auth.oidc_issuer.has_value());
    EXPECT_FALSE(auth.oidc_audience.has_value());
    EXPECT_FALSE(auth.oidc_issuer_ready);
    EXPECT_FALSE(auth.mtls_ready);
    // Comparing the written JSON covers every field at once, including any field that the separate
    // checks above do not name.
    EXPECT_EQ(json::to_json(auth), json::to_json(SdkAuthConfiguration{}));
    // The absent supported lists read as empty, not as an error.
    EXPECT_TRUE(read->supported_operations.empty());
    EXPECT_TRUE(read->supported_artifact_profiles.empty());
}

// A present configuration must be complete. It is not merged with the default field by field.
// Array forms read fields by position, and arrays that are too short fail at their closing
// bracket.
TEST(AuthConfiguration, PresentConfigurationsAndShortArrays) {
    // Supplies only proof_of_possession. The missing `mode` is reported at partial.size() - 1, the
    // inner object's closing brace, because the outer brace is the last character.
    const std::string partial = kBootstrapHead + R"(,"auth_configuration":{"proof_of_possession":"dpop"}})";
    // The same head with plaintext_to_platform left out. Its error points at no_flag.size(), the
    // final brace.
    const std::string no_flag = R"({"service":"svc","status":"ok","auth_mode":"bearer_token","caller":)" + kCaller +
                                R"(,"enforcement_model":"e","policy_resolution_mode":"m"})";
    // `deny` is an evidence event, not a protection operation, so a supported_operations list
    // holding it is refused.
    const std::string deny = kBootstrapHead + R"(,"supported_operations":["protect","deny"]})";
    const std::string caps_head = R"(["svc","ok","bearer_token")";
    // A complete auth configuration in array form: mode, proof, the two optional texts as null,
    // then both flags.
    const std::string auth = R"(["oauth_client_credentials","dpop",null,null,true,true])";
    // Null, a string and a number are all refused for auth_configuration, even though leaving the
    // member out is allowed. In the deny row, find returns the 0-based index of the d, and adding
    // 5 gives the 1-based column of the closing quote. The reported length of 4 for three elements
    // counts the defaulted auth_configuration slot as passed.
    run({
        {"whole record replaced, never per field", outcome<SdkBootstrapResponse>,
         partial, at("missing field `mode`", partial.size() - 1)},
        {"null refused", outcome<SdkCapabilitiesResponse>, R"({"auth_configuration":null})",
         at("invalid type: null, expected struct SdkAuthConfiguration", 26)},
        {"text refused", outcome<SdkCapabilitiesResponse>, R"({"auth_configuration":"x"})",
         at("invalid type: string \"x\", expected struct SdkAuthConfiguration", 25)},
        {"number refused", outcome<SdkCapabilitiesResponse>, R"({"auth_configuration":5})",
         at("invalid type: integer `5`, expected struct SdkAuthConfiguration", 23)},
        {"optional texts absent", outcome<SdkAuthConfiguration>,
         R"({"mode":"oauth_client_credentials","proof_of_possession":"dpop","oidc_issuer_ready":true,"mtls_ready":true})",
         R"(={"mode":"oauth_client_credentials","proof_of_possession":"dpop","oidc_issuer":null,)"
         R"("oidc_audience":null,"oidc_issuer_ready":true,"mtls_ready":true})"},
        {"capabilities of 3 elements", outcome<SdkCapabilitiesResponse>, R"(["svc","ok","bearer_token"])",
         at("invalid length 4, expected struct SdkCapabilitiesResponse with 7 elements", 27)},
        {"capabilities of 4 elements", outcome<SdkCapabilitiesResponse>, caps_head + "," + auth + "]",
         at("invalid length 4, expected struct SdkCapabilitiesResponse with 7 elements", 83)},
        {"bootstrap of 3 elements", outcome<SdkBootstrapResponse>, R"(["svc","ok","bearer_token"])",
         at("invalid length 4, expected struct SdkBootstrapResponse with 11 elements", 27)},
        {"bootstrap without plaintext flag", outcome<SdkBootstrapResponse>, no_flag,
         at("missing field `plaintext_to_platform`", no_flag.size())},
        {"deny in supported operations", outcome<SdkBootstrapResponse>, deny,
         at("unknown variant `deny`, " + kOps, deny.find("deny\"") + 5)},
    });
}

// A key-access execution plan and a protection execution plan, up to
// (not including) `key_transport`.
const std::string kKeyPlan =
    R"("local_cryptographic_operation":true,"platform_role":"r","send_plaintext_to_platform":false,)"
    R"("send_only":[],"artifact_profile":"tdf","authorization_strategy":"a")";
// A complete guidance object. It is reused both as input and, unchanged, as the expected written
// form.
const std::string kGuidance =
    R"({"mode":"local_provided","key_material_origin":"o","stable_key_reference_preferred":false,)"
    R"("raw_key_delivery_forbidden":true,"public_key_distribution":"p","exchange_algorithm":"x"})";

// key_transport is optional. Leaving it out, giving null, or stopping the array form one element
// short all write it back as null.
TEST(KeyTransport, OptionalWithADefaultOfNone) {
    // The written form for every row that ends without guidance.
    const std::string none = "={" + kKeyPlan + R"(,"key_transport":null})";
    // The array form of six elements omits only key_transport. Five elements fail, because
    // authorization_strategy is required. With three elements the defaulted send_only slot is
    // counted as passed, so the message reports 4. ProtectionExecutionPlan has eight slots and
    // fills its missing eighth with null.
    run({
        {"absent", outcome<KeyAccessExecutionPlan>, "{" + kKeyPlan + "}", none},
        {"null", outcome<KeyAccessExecutionPlan>, "{" + kKeyPlan + R"(,"key_transport":null})", none},
        {"present", outcome<KeyAccessExecutionPlan>, "{" + kKeyPlan + R"(,"key_transport":)" + kGuidance + "}",
         "={" + kKeyPlan + R"(,"key_transport":)" + kGuidance + "}"},
        {"array left off", outcome<KeyAccessExecutionPlan>, R"([true,"r",false,[],"tdf","a"])", none},
        {"array of 5", outcome<KeyAccessExecutionPlan>, R"([true,"r",false,[],"tdf"])",
         at("invalid length 5, expected struct KeyAccessExecutionPlan with 7 elements", 25)},
        {"array of 3 passes send_only", outcome<KeyAccessExecutionPlan>, R"([true,"r",false])",
         at("invalid length 4, expected struct KeyAccessExecutionPlan with 7 elements", 16)},
        {"protection plan array of 7", outcome<ProtectionExecutionPlan>, R"([true,"l",false,[],"tdf","k","p"])",
         R"(={"protect_locally":true,"local_enforcement_library":"l","send_plaintext_to_platform":false,)"
         R"("send_only":[],"artifact_profile":"tdf","key_strategy":"k","policy_resolution":"p","key_transport":null})"},
        {"protection plan array of 3", outcome<ProtectionExecutionPlan>, R"([true,"l",false])",
         at("invalid length 4, expected struct ProtectionExecutionPlan with 8 elements", 16)},
        {"guidance array of 4", outcome<KeyTransportGuidance>, R"(["local_provided","o",true,true])",
         at("invalid length 4, expected struct KeyTransportGuidance with 6 elements", 32)},
        {"guidance mode unknown", outcome<KeyTransportGuidance>, R"({"mode":"raw"})",
         at("unknown variant `raw`, expected one of `local_provided`, `wrapped_key_reference`, "
            "`authorized_key_release`, `kem_encapsulated_cek`",
            13)},
    });
}

// Defaulted fields in the middle of a record still take a position in the array form. [true]
// reports length 2 because the defaulted second field counts. The second slot of KeyAccessDecision
// is a list, so a string there is refused.
TEST(RecordShapes, DefaultedFieldsInTheMiddleAndRequiredSummaryFields) {
    // The empty string is a value distinct from null in both the workload and resource array
    // forms. WorkloadDescriptor's array form needs all three slots, even though its object form
    // may omit the optional two. preferred_artifact_profile refuses null.
    run({
        {"key decision [true]", outcome<KeyAccessDecision>, "[true]",
         at("invalid length 2, expected struct KeyAccessDecision with 4 elements", 6)},
        {"key decision second element is the list", outcome<KeyAccessDecision>, R"([true,"wrap",false])",
         at("invalid type: string \"wrap\", expected a sequence", 12)},
        {"plan decision [true]", outcome<ProtectionPlanDecision>, "[true]",
         at("invalid length 2, expected struct ProtectionPlanDecision with 4 elements", 6)},
        {"registration plan [true]", outcome<ArtifactRegistrationPlan>, "[true]",
         at("invalid length 2, expected struct ArtifactRegistrationPlan with 6 elements", 6)},
        {"ingestion plan [true]", outcome<EvidenceIngestionPlan>, "[true]",
         at("invalid length 2, expected struct EvidenceIngestionPlan with 5 elements", 6)},
        {"plan summary profile null", outcome<ProtectionPlanSummary>, R"({"preferred_artifact_profile":null})",
         at("expected value", 31)},
        {"evidence request empty text is a value", outcome<SdkEvidenceIngestRequest>,
         R"({"event_type":"access","workload":["a",null,""],"resource":["k","",null],"decision_id":""})",
         R"(={"event_type":"access","workload":{"application":"a","environment":null,"component":""},)"
         R"("resource":{"kind":"k","id":"","mime_type":null},"artifact_profile":null,"artifact_digest":null,)"
         R"("decision_id":"","outcome":null,"occurred_at":null,"purpose":null,"labels":[],"attributes":{}})"},
        {"platform_domains as a map", outcome<SdkPolicyResolveResponse>, R"({"platform_domains":{}})",
         at("invalid type: map, expected a sequence", 20)},
        {"configured as a string", outcome<PlatformDomainPlan>, R"({"configured":"true"})",
         at("invalid type: string \"true\", expected a boolean", 20)},
        {"workload array of 1", outcome<WorkloadDescriptor>, R"(["app"])",
         at("invalid length 1, expected struct WorkloadDescriptor with 3 elements", 7)},
    });
}

// Covers member names, maps, number bounds, string escapes and the edges of the input. Numbers
// that do not fit, and numbers with a fraction, exponent or minus zero, are refused.
TEST(RecordShapes, KeysMapsAndTexts) {
    // The minimal required workload and resource members, shared by the policy-request rows.
    const std::string workload = R"("workload":{"application":"a"},"resource":{"kind":"k"})";
    // The start of the written policy request, including the nulls filled in for unset descriptor
    // fields.
    const std::string written_head = R"(={"operation":"protect","workload":{"application":"a","environment":null,)"
                                     R"("component":null},"resource":{"kind":"k","id":null,"mime_type":null},)";
    run({
        {"context example", outcome<RequestContext>, R"({"tenant_id":"t"})", at("missing field `principal_id`", 17)},
        {"escaped key matches, other case skipped", outcome<RequestContext>,
         R"({"Tenant_id":"x","tenant\u005fid":"t","principal_id":"p","subject":"s","auth_source":"a"})",
         R"(={"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a","scopes":[]})"},
        {"skipped value must be well formed", outcome<RequestContext>, R"({"x":tru})", at("expected ident", 9)},
        {"duplicate after null", outcome<WorkloadDescriptor>, R"({"environment":null,"environment":"e"})",
         at("duplicate field `environment`", 33)},
        {"map order B, a, b; later value kept", outcome<SdkPolicyResolveRequest>,
         R"({"operation":"protect",)" + workload +
             R"(,"labels":["z","a","z"],"attributes":{"b":"1","B":"2","a":"3","b":"4"}})",
         written_head + R"("content_digest":null,"content_size_bytes":null,"purpose":null,"labels":["z","a","z"],)"
                        R"("attributes":{"B":"2","a":"3","b":"4"}})"},
        {"largest u64", outcome<SdkPolicyResolveRequest>,
         R"({"operation":"protect",)" + workload + R"(,"content_size_bytes":18446744073709551615})",
         written_head + R"("content_digest":null,"content_size_bytes":18446744073709551615,"purpose":null,)"
                        R"("labels":[],"attributes":{}})"},
        {"u64 plus one", outcome<SdkPolicyResolveRequest>, R"({"content_size_bytes":18446744073709551616})",
         at("invalid type: floating point `1.8446744073709552e+19`, expected u64", 42)},
        {"u64 negative", outcome<SdkPolicyResolveRequest>, R"({"content_size_bytes":-1})",
         at("invalid value: integer `-1`, expected u64", 24)},
        {"u64 exponent", outcome<SdkPolicyResolveRequest>, R"({"content_size_bytes":1e3})",
         at("invalid type: floating point `1000.0`, expected u64", 25)},
        {"u64 minus zero", outcome<SdkPolicyResolveRequest>, R"({"content_size_bytes":-0})",
         at("invalid type: floating point `-0.0`, expected u64", 24)},
        {"count negative", outcome<KeyAccessRequestSummary>, R"({"label_count":-1})",
         at("invalid value: integer `-1`, expected usize", 17)},
        {"count fraction", outcome<KeyAccessRequestSummary>, R"({"attribute_count":1.5})",
         at("invalid type: floating point `1.5`, expected usize", 22)},
        {"count as text", outcome<PolicyRequestSummary>, R"({"label_count":"3"})",
         at("invalid type: string \"3\", expected usize", 18)},
        {"text escapes", outcome<WorkloadDescriptor>, "{\"application\":\"q\\\"b\\\\/\\u001f\\t\xc3\xa9\x7f\"}",
         "={\"application\":\"q\\\"b\\\\/\\u001f\\t\xc3\xa9\x7f\",\"environment\":null,\"component\":null}"},
        {"empty input", outcome<RequestContext>, "", at("EOF while parsing a value", 0)},
        {"byte-order mark", outcome<ResourceDescriptor>, "\xEF\xBB\xBF{\"kind\":\"k\"}", at("expected value", 1)},
        {"trailing whitespace", outcome<ResourceDescriptor>, "{\"kind\":\"k\"} \n",
         R"(={"kind":"k","id":null,"mime_type":null})"},
        {"trailing byte", outcome<ResourceDescriptor>, R"({"kind":"k"}x)", at("trailing characters", 13)},
    });
}

// Equality compares every field. An absent optional differs from an empty string, and text
// comparison is case-sensitive.
TEST(RecordValues, DescriptorsCompareEveryFieldAbsentDiffersFromEmpty) {
    EXPECT_EQ((ResourceDescriptor{"doc", "1", std::nullopt}), (ResourceDescriptor{"doc", "1", std::nullopt}));
    EXPECT_NE((ResourceDescriptor{"doc", std::nullopt, std::nullopt}), (ResourceDescriptor{"doc", "", std::nullopt}));
    EXPECT_NE((ResourceDescriptor{"doc", "1", "a"}), (ResourceDescriptor{"doc", "1", "b"}));
    EXPECT_NE((WorkloadDescriptor{"app", std::nullopt, "c"}), (WorkloadDescriptor{"app", "", "c"}));
    EXPECT_NE((WorkloadDescriptor{"app", "e", std::nullopt}), (WorkloadDescriptor{"App", "e", std::nullopt}));
}

// clone gives a deep copy. Changing the copy's vectors or its optional guidance leaves the
// original unchanged.
TEST(RecordValues, ClonesAreIndependent) {
    SdkProtectionPlanResponse plan;
    plan.caller.scopes = {"s"};
    // key_transport starts empty, so it must be set before the dereference on the next line.
    plan.execution.key_transport = KeyTransportGuidance{};
    plan.execution.key_transport->key_material_origin = "o";
    SdkProtectionPlanResponse copy = plan.clone();
    // The copy writes the same JSON before either object is changed.
    EXPECT_EQ(json::to_json(copy), json::to_json(plan));
    // Appending to the copy must not grow the original's one-element scopes list.
    copy.caller.scopes.push_back("t");
    copy.execution.key_transport->key_material_origin = "changed";
    // The original keeps exactly one scope and its own key_material_origin.
    EXPECT_EQ(plan.caller.scopes.size(), 1u);
    EXPECT_EQ(plan.execution.key_transport->key_material_origin, "o");

    SdkPolicyResolveResponse policy;
    // A vector inside a nested record, checked separately so that copying deeper members is also
    // covered.
    policy.handling.bind_policy_to = {"artifact"};
    SdkPolicyResolveResponse policy_copy = policy.clone();
    // Overwriting an element in place, not appending, checks that the element storage itself is
    // not shared.
    policy_copy.handling.bind_policy_to[0] = "other";
    EXPECT_EQ(policy.handling.bind_policy_to[0], "artifact");
}

}  // namespace
