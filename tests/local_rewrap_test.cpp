// The TDF rewrap, the TDF attribute rewrites and the envelope rewrap against
// the service fixture: the requests of each opening path field by field
// (which key reference goes where, which attributes the service sees), how
// often the key provider is asked, the new artifact (its key, its nonces, its
// metadata, its `meta_version`), and at which request each refusal stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/digest.hpp"
#include "json/json.hpp"
#include "local/attributes.hpp"
#include "local/opening.hpp"
#include "local/protect.hpp"
#include "local/rewrap.hpp"
#include "local/symmetric_key_source.hpp"
#include "models/models.hpp"
#include "providers/provider.hpp"
#include "support/artifact_fixture.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using krovel::testing::bytes_of;
using krovel::testing::fixture_key;
using krovel::testing::kArtifactRegisterRoute;
using krovel::testing::kBootstrapRoute;
using krovel::testing::kEvidenceRoute;
using krovel::testing::kKeyAccessPlanRoute;
using krovel::testing::kPolicyResolveRoute;
using krovel::testing::kProtectionPlanRoute;
using krovel::testing::ServiceFixture;
using krovel::testing::text_of;
using Routes = std::vector<std::string>;
using Attributes = std::map<std::string, std::string>;

// Every route a rewrite sends, in the order the fixture records them. Stop cases compare against a
// prefix of this list (see `first`) to say which request a refusal came after. Each inline-key TDF
// case and each envelope case, managed or not, expects exactly these six.
const Routes kRewrapRoutes = {kBootstrapRoute,     kPolicyResolveRoute,    kProtectionPlanRoute,
                              kKeyAccessPlanRoute, kArtifactRegisterRoute, kEvidenceRoute};
// A managed key on an artifact with a policy context: the manifest is opened
// under a policy resolution and a key-access plan of its own first.
const Routes kManagedRewrapRoutes = {kPolicyResolveRoute,  kKeyAccessPlanRoute, kBootstrapRoute,
                                     kPolicyResolveRoute,  kProtectionPlanRoute, kKeyAccessPlanRoute,
                                     kArtifactRegisterRoute, kEvidenceRoute};

// The inline artifacts are sealed under kOldKey and rewrapped to kNewKey. The provider hands out
// the two vault keys for k-1 and k-2. The wrong-key checks expect decryption to fail under a key
// other than the sealing one, so the tests rely on these keys differing.
const crypto::LocalSymmetricKey kOldKey = fixture_key(0);
const crypto::LocalSymmetricKey kNewKey = fixture_key(50);
const crypto::LocalSymmetricKey kVaultKey1 = fixture_key(100);
const crypto::LocalSymmetricKey kVaultKey2 = fixture_key(150);

// A provider "vault" holding k-1 and k-2 that writes down every reference it
// is asked for, in order.
class RecordingProvider final : public providers::ManagedSymmetricKeyProvider {
public:
    // The log is shared rather than owned because the client takes the provider by unique_ptr, and
    // the test still has to read what was asked afterwards through Service::asked.
    explicit RecordingProvider(std::shared_ptr<std::vector<std::string>> asked) : asked_(std::move(asked)) {}

    // Matches the default `provider` of KeySpec, so managed specs name this provider unless a case
    // clears it.
    std::string_view provider_name() const override { return "vault"; }
    // Returned by reference, so the modes are kept in a member that lives as long as the provider.
    const std::vector<KeyTransportMode>& capabilities() const override { return modes_; }
    Result<crypto::LocalSymmetricKey> resolve_key(
        const providers::ManagedSymmetricKeyReference& reference) const override {
        // The reference is logged before the lookup. A reference that resolves to nothing still
        // counts in `asked`, and the stop cases' provider counts include such asks.
        asked_->push_back(reference.key_reference);
        if (reference.key_reference == "k-1") return kVaultKey1;
        if (reference.key_reference == "k-2") return kVaultKey2;
        // Any reference other than k-1 and k-2 fails, and the caller sees this as an invalid-input
        // error.
        return SdkError::invalid_input("no such key");
    }

private:
    std::shared_ptr<std::vector<std::string>> asked_;
    std::vector<KeyTransportMode> modes_ = providers::default_transport_modes();
};

// Members initialise in declaration order. The fixture and the log must exist before `client` is
// built from `fixture.client(...)` with a provider holding that same log. Each case builds a fresh
// Service, so the recorded routes, request bodies and asks start empty.
struct Service {
    ServiceFixture fixture;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    Client client = fixture.client(std::make_unique<RecordingProvider>(asked));
};

// A key source: an inline key, or a managed reference (provider "vault", or
// none).
struct KeySpec {
    // A non-null `key` selects the inline source and `reference`/`provider` are ignored. A null
    // `key` selects the managed source.
    const crypto::LocalSymmetricKey* key = nullptr;
    std::string reference;
    // Defaults to the recording provider's name. `vault_unnamed` sets it to nullopt to reach the
    // error text that prints `provider_name: None`.
    std::optional<std::string> provider = "vault";

    // Builds a new source on each call, so one KeySpec can feed both the sealing and the later
    // operations.
    LocalSymmetricKeySource source() const {
        if (key != nullptr) return LocalSymmetricKeySource::Inline{*key};
        return LocalSymmetricKeySource::Managed{providers::ManagedSymmetricKeyReference{reference, provider}};
    }
    // The key the source stands for.
    const crypto::LocalSymmetricKey& material() const {
        // Returns a reference to a global key, not a copy. The tests compare addresses to tell
        // whether the current and next spec stand for the same key.
        if (key != nullptr) return *key;
        // Any managed reference other than k-1 maps to kVaultKey2. Only k-1 and k-2 are used here.
        return reference == "k-1" ? kVaultKey1 : kVaultKey2;
    }
};
// Inline specs clear the provider. It plays no part in an inline source, but this keeps the spec
// unambiguous.
const KeySpec kOld{&kOldKey, "", std::nullopt};
const KeySpec kNew{&kNewKey, "", std::nullopt};
// Managed specs keep the default provider "vault".
const KeySpec kVault1{nullptr, "k-1"};
const KeySpec kVault2{nullptr, "k-2"};

// The values here are the ones spelt out in kDescriptors and policy_inputs. The expected bodies
// carry the attributes as kOldAttributes, class before region, not in the order given here.
LocalProtectionRequest full_request() {
    LocalProtectionRequest request;
    request.workload = {"billing", "prod", "worker"};
    request.resource = {"invoice", "inv-7", "application/pdf"};
    request.purpose = "archive";
    request.labels = {"pii", "finance"};
    request.attributes = {{"region", "eu"}, {"class", "c2"}};
    return request;
}

// Ends with a comma so it can be spliced between a body's leading operation or event field and the
// fields after it.
const std::string kDescriptors =
    R"("workload":{"application":"billing","environment":"prod","component":"worker"},)"
    R"("resource":{"kind":"invoice","id":"inv-7","mime_type":"application/pdf"},)";
// Always the tail of a body: `attributes` is raw JSON text and the caller adds the closing brace.
std::string policy_inputs(const std::string& attributes) {
    return R"("purpose":"archive","labels":["pii","finance"],"attributes":)" + attributes;
}
const std::string kOldAttributes = R"({"class":"c2","region":"eu"})";

// Artifacts of "hello", sealed against a fixture with the default answers.
struct Sealed {
    std::string tdf;        // with policy_context, under kOldKey
    std::string tdf_vault;  // with policy_context, under k-1
    std::string envelope;
    std::string envelope_vault;
};

// Sealed once on first use, with a Service of its own, so the sealing requests and asks never show
// in a test's fixture. Cases copy these bytes and alter copies through tdf_with or envelope_with,
// so the shared artifacts stay untouched.
const Sealed& sealed() {
    static const Sealed s = [] {
        Service service;
        const auto tdf = [&](const KeySpec& k) {
            return protect_bytes_with_tdf_using_key_source(service.client, k.source(), bytes_of("hello"),
                                                           full_request())
                .value()
                .artifact_bytes;
        };
        const auto envelope = [&](const KeySpec& k) {
            return protect_bytes_with_envelope_using_key_source(service.client, k.source(), bytes_of("hello"),
                                                                full_request())
                .value()
                .artifact_bytes;
        };
        // The order follows the Sealed fields: TDF inline, TDF under k-1, envelope inline,
        // envelope under k-1.
        return Sealed{tdf(kOld), tdf(kVault1), envelope(kOld), envelope(kVault1)};
    }();
    return s;
}

LocalTdfArtifact tdf_record(const std::string& bytes) { return json::read_text<LocalTdfArtifact>(bytes).value(); }
LocalEnvelopeArtifact envelope_record(const std::string& bytes) {
    return json::read_text<LocalEnvelopeArtifact>(bytes).value();
}
// Parses, lets `alter` change the record, and re-serialises it. The result is the record's own
// serialisation, so a case can break one field while the rest stays well formed.
std::string tdf_with(const std::string& bytes, const std::function<void(LocalTdfArtifact&)>& alter) {
    LocalTdfArtifact a = tdf_record(bytes);
    alter(a);
    return a.serialize();
}
// Dropping policy_context forces the operations to open the manifest without the embedded
// metadata. This is the path on which managed keys are refused before any request.
std::string without_policy_context(const std::string& bytes) {
    return tdf_with(bytes, [](LocalTdfArtifact& a) { a.policy_context.reset(); });
}

enum class Op { Rewrap, Set, Edit };

// A set replaces the whole attribute map. After it the expected attributes are only
// {"tier":"gold"}, with region and class gone.
const Attributes kSetAttributes = {{"tier", "gold"}};
// The edit adds tier=gold and removes class. From {"class":"c2","region":"eu"} this gives
// {"region":"eu","tier":"gold"}, which is kEditedAttributes.
LocalAttributeEdit the_edit() { return LocalAttributeEdit{{{"tier", "gold"}}, {"class"}}; }
const std::string kEditedAttributes = R"({"region":"eu","tier":"gold"})";

// Runs `op` on `given`: a rewrap from `current` to `next`, or an attribute
// operation with `current` (the set and the edit above).
Result<LocalTdfRewrapResult> run(Op op, const Client& client, const KeySpec& current, const KeySpec& next,
                                 const std::string& given) {
    // The attribute operations take only `current`. `next` matters to the rewrap alone, and the
    // TDF cases set it equal to `current` for set and edit.
    switch (op) {
        case Op::Rewrap:
            return rewrap_bytes_with_tdf_using_key_sources(client, current.source(), next.source(), bytes_of(given));
        case Op::Set:
            return set_tdf_attributes_using_key_source(client, current.source(), bytes_of(given), kSetAttributes);
        case Op::Edit:
            return edit_tdf_attributes_using_key_source(client, current.source(), bytes_of(given), the_edit());
    }
    // Reached only for a value outside the three enumerators.
    return SdkError::invalid_input("unreachable");
}

// An empty string on success lets `ASSERT_EQ(error_of(r), "")` print the operation's error text
// when it fails.
std::string error_of(const Result<LocalTdfRewrapResult>& r) { return r.ok() ? "" : r.error().fmt(); }

// The plaintext that artifact bytes open to with `key`, manifest and payload
// both; the error text otherwise.
std::string open_tdf(const std::string& bytes, const crypto::LocalSymmetricKey& key) {
    // The manifest is opened before the content. A wrong key is therefore reported as the manifest
    // decryption failure, the text the wrong-key checks expect.
    auto artifact = read_local_tdf_artifact(bytes_of(bytes));
    if (!artifact.ok()) return artifact.error().fmt();
    auto manifest = open_local_tdf_manifest(key, artifact.value());
    if (!manifest.ok()) return manifest.error().fmt();
    auto plain = open_local_tdf_content(key, artifact.value());
    return plain.ok() ? text_of(plain.value()) : plain.error().fmt();
}
// An envelope has a single ciphertext, so one decryption step reports either the plaintext or its
// error.
std::string open_envelope(const std::string& bytes, const crypto::LocalSymmetricKey& key) {
    auto artifact = read_local_envelope_artifact(bytes_of(bytes));
    if (!artifact.ok()) return artifact.error().fmt();
    auto plain = open_local_envelope_content(key, artifact.value());
    return plain.ok() ? text_of(plain.value()) : plain.error().fmt();
}

// The bodies of the rewrite's six requests (the bootstrap has none).
std::vector<std::string> rewrite_bodies(const std::string& profile, const std::string& attributes,
                                        const std::string& plan_key, const std::string& registered_key,
                                        const std::string& artifact_digest) {
    // The sealed content is always "hello", so the digest and `content_size_bytes` 5 are fixed for
    // every body.
    const std::string digest = crypto::sha256_prefixed("hello");
    const std::string inputs = policy_inputs(attributes);
    // Index 0 stands for the bodiless bootstrap, and the comparisons start at 1. The other bodies
    // differ by route. Policy resolution sends digest and size. The protection plan adds the
    // preferred profile. The key-access plan names the profile and `plan_key` but no size.
    // Registration carries the new artifact digest, null locator and decision, and
    // `registered_key`. Evidence is an event with outcome success and a null time.
    return {
        "",
        R"({"operation":"rewrap",)" + kDescriptors + R"("content_digest":")" + digest +
            R"(","content_size_bytes":5,)" + inputs + "}",
        R"({"operation":"rewrap",)" + kDescriptors + R"("preferred_artifact_profile":")" + profile +
            R"(","content_digest":")" + digest + R"(","content_size_bytes":5,)" + inputs + "}",
        R"({"operation":"rewrap",)" + kDescriptors + R"("artifact_profile":")" + profile +
            R"(","key_reference":")" + plan_key + R"(","content_digest":")" + digest + R"(",)" + inputs + "}",
        R"({"operation":"rewrap",)" + kDescriptors + R"("artifact_profile":")" + profile +
            R"(","artifact_digest":")" + artifact_digest + R"(","artifact_locator":null,"decision_id":null,)" +
            R"("key_reference":")" + registered_key + R"(",)" + inputs + "}",
        R"({"event_type":"rewrap",)" + kDescriptors + R"("artifact_profile":")" + profile +
            R"(","artifact_digest":")" + artifact_digest + R"(","decision_id":null,"outcome":"success",)" +
            R"("occurred_at":null,)" + inputs + "}",
    };
}

// `provider_asked` is the exact ordered list of references the provider must see. `routes` is the
// full expected route list.
struct TdfCase {
    const char* name;
    Op op;
    std::string given;
    KeySpec current;
    KeySpec next;  // the rewrap's; the attribute operations keep `current`
    Routes routes;
    std::vector<std::string> provider_asked;
};

TEST(TdfRewrite, OpensByEachPathAndReportsTheNewArtifact) {
    // Built once per test and shared by the cases that open without embedded metadata.
    const std::string no_context = without_policy_context(sealed().tdf);
    // On a managed rewrap the provider sees the current reference twice and then the new one once.
    // Set and edit keep k-1, so it is asked three times. Inline cases never reach the provider.
    const TdfCase cases[] = {
        {"rewrap, inline keys", Op::Rewrap, sealed().tdf, kOld, kNew, kRewrapRoutes, {}},
        {"rewrap, inline keys, no policy context", Op::Rewrap, no_context, kOld, kNew, kRewrapRoutes, {}},
        {"rewrap, the same inline key", Op::Rewrap, sealed().tdf, kOld, kOld, kRewrapRoutes, {}},
        {"rewrap, managed keys", Op::Rewrap, sealed().tdf_vault, kVault1, kVault2, kManagedRewrapRoutes,
         {"k-1", "k-1", "k-2"}},
        {"set, inline key", Op::Set, sealed().tdf, kOld, kOld, kRewrapRoutes, {}},
        {"set, inline key, no policy context", Op::Set, no_context, kOld, kOld, kRewrapRoutes, {}},
        {"set, managed key", Op::Set, sealed().tdf_vault, kVault1, kVault1, kManagedRewrapRoutes,
         {"k-1", "k-1", "k-1"}},
        {"edit, inline key", Op::Edit, sealed().tdf, kOld, kOld, kRewrapRoutes, {}},
        {"edit, managed key", Op::Edit, sealed().tdf_vault, kVault1, kVault1, kManagedRewrapRoutes,
         {"k-1", "k-1", "k-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Service per case keeps each case's routes, bodies and asks apart.
        Service service;
        auto r = run(c.op, service.client, c.current, c.next, c.given);
        ASSERT_EQ(error_of(r), "");
        EXPECT_EQ(service.fixture.routes(), c.routes);
        EXPECT_EQ(*service.asked, c.provider_asked);

        // The attributes every rewrite request must carry: the old ones for a rewrap,
        // {"tier":"gold"} after a set, kEditedAttributes after an edit.
        const std::string attributes = c.op == Op::Rewrap ? kOldAttributes
                                       : c.op == Op::Set  ? R"({"tier":"gold"})"
                                                          : kEditedAttributes;
        const bool managed = c.current.key == nullptr;
        const auto sent = service.fixture.requests();
        // The rewrite's six requests always come last. For an inline key 6 are sent and `first` is
        // 0. For a managed key 8 are sent and `first` is 2, skipping the two opening requests
        // checked below.
        const size_t first = sent.size() - kRewrapRoutes.size();
        if (managed) {
            // The manifest was opened under the old attributes, the current
            // reference named.
            EXPECT_EQ(sent[0].body, rewrite_bodies("tdf", kOldAttributes, "", "", "")[1]);
            // The opening's key-access request names the current reference and omits
            // `content_size_bytes`, like the rewrite's key-access body.
            EXPECT_EQ(sent[1].body, R"({"operation":"rewrap",)" + kDescriptors +
                                        R"("artifact_profile":"tdf","key_reference":"k-1",)" + R"("content_digest":")" +
                                        crypto::sha256_prefixed("hello") + R"(",)" + policy_inputs(kOldAttributes) +
                                        "}");
        }
        // Inline keys appear as "local-tdf-key" in both the key-access plan and the registration.
        // Managed keys put the current reference in the plan and the next one in the registration.
        // For set and edit both are k-1.
        const auto expected = rewrite_bodies("tdf", attributes, managed ? c.current.reference : "local-tdf-key",
                                             managed ? c.next.reference : "local-tdf-key", r->artifact_digest);
        // Starts at 1 because the bootstrap body is empty. The streamed index names the failing
        // request.
        for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(sent[first + i].body, expected[i]) << i;

        // The result: the old content identity, the manifest given to the
        // rewrite, the new artifact as written and digested.
        const LocalTdfArtifact old = tdf_record(c.given);
        // The old digest is taken over the given bytes exactly as passed in, altered fixture or
        // not.
        EXPECT_EQ(r->original_artifact_digest, crypto::sha256_prefixed(c.given));
        EXPECT_EQ(json::to_json(r->content_binding), json::to_json(LocalContentBinding{
                                                         old.tenant_id, old.content_digest, 5, old.raw_cid}));
        EXPECT_EQ(json::to_json(r->manifest.attributes), attributes);
        EXPECT_EQ(r->artifact_bytes, r->artifact.serialize());
        EXPECT_EQ(r->artifact_digest, crypto::sha256_prefixed(r->artifact_bytes));
        ASSERT_TRUE(r->artifact.policy_context.has_value());
        EXPECT_EQ(*r->artifact.policy_context, r->manifest);
        // The sealed artifact carries meta_version 1. A rewrap keeps it at 1 and set and edit
        // raise it to 2; the next test covers other values.
        EXPECT_EQ(r->artifact.meta_version, c.op == Op::Rewrap ? 1u : 2u);
        EXPECT_EQ(r->artifact.binding_targets, (std::vector<std::string>{"content_digest", "labels", "attributes"}));
        // Both nonces are new in every case, even when the key does not change.
        EXPECT_NE(r->artifact.manifest_nonce_b64, old.manifest_nonce_b64);
        EXPECT_NE(r->artifact.payload_nonce_b64, old.payload_nonce_b64);
        // The manifest digest and binding hash stay equal only for a rewrap, whose manifest
        // attributes are unchanged. Set and edit change the attributes, and both values move with
        // them.
        EXPECT_EQ(r->artifact.manifest_digest == old.manifest_digest, c.op == Op::Rewrap);
        EXPECT_EQ(r->artifact.binding_hash == old.binding_hash, c.op == Op::Rewrap);

        // It opens with the new key only.
        EXPECT_EQ(open_tdf(r->artifact_bytes, c.next.material()), "hello");
        // Skipped when both specs stand for the same global key object, as in "the same inline
        // key" and every set and edit case, where the old key is also the new one.
        if (&c.next.material() != &c.current.material()) {
            // The manifest is opened first, so the old key fails there, before the payload is
            // tried.
            EXPECT_EQ(open_tdf(r->artifact_bytes, c.current.material()),
                      "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed");
        }
    }
}

// The artifact's `meta_version`, as given (none: left out of its JSON), and
// what each operation writes.
struct MetaVersionCase {
    const char* name;
    std::optional<uint64_t> given;
    Op op;
    uint64_t written;
};

TEST(TdfRewrite, KeepsOrRaisesTheMetaVersion) {
    // At the largest value the rewrite keeps it rather than wrapping to 0: a set of kMax writes
    // kMax.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A rewrap keeps the given value, writing 1 when the field is absent. Set and edit add one and
    // treat an absent field as 1, giving 2; 7 gives 8.
    const MetaVersionCase cases[] = {
        {"absent, rewrap", std::nullopt, Op::Rewrap, 1},
        {"absent, set", std::nullopt, Op::Set, 2},
        {"absent, edit", std::nullopt, Op::Edit, 2},
        {"7, rewrap", 7, Op::Rewrap, 7},
        {"7, edit", 7, Op::Edit, 8},
        {"largest, set: stays", kMax, Op::Set, kMax},
        {"largest, rewrap", kMax, Op::Rewrap, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string given = sealed().tdf;
        // The sealed TDF's JSON holds the field as `"meta_version":1,`. The test swaps that text,
        // comma included, for the given value or removes it.
        const std::string field = R"("meta_version":1,)";
        const size_t at = given.find(field);
        // Guards the replace: if the serialisation ever spelt the field otherwise, find would miss
        // and the case would test nothing.
        ASSERT_NE(at, std::string::npos);
        given.replace(at, field.size(), c.given ? R"("meta_version":)" + std::to_string(*c.given) + "," : "");
        Service service;
        // kNew matters only to the rewrap cases. Set and edit run under kOld alone.
        auto r = run(c.op, service.client, kOld, kNew, given);
        ASSERT_EQ(error_of(r), "");
        EXPECT_EQ(r->artifact.meta_version, c.written);
        // Checks the written bytes as well as the returned record, so the value must reach the
        // serialised JSON.
        EXPECT_NE(r->artifact_bytes.find(R"("meta_version":)" + std::to_string(c.written) + ","), std::string::npos);
    }
}

// A refusal ends the operation with its text; nothing after it is sent.
struct TdfStopCase {
    const char* name;
    std::vector<Op> ops;
    std::string given;
    KeySpec current;
    KeySpec next;
    // An empty route means no patch. Otherwise the merge patch replaces part of that route's
    // default answer.
    std::pair<std::string, std::string> patch;  // route, merge patch
    std::string expected;
    Routes routes;
    // A count only, unlike the ordered list in TdfCase. It includes asks whose lookup then failed.
    size_t provider_asked = 0;
};

// The first `n` routes of `routes`. `n` must not exceed its size.
Routes first(const Routes& routes, size_t n) { return Routes(routes.begin(), routes.begin() + n); }

TEST(TdfRewrite, RefusesInOrder) {
    const std::string no_context = without_policy_context(sealed().tdf);
    const std::string no_context_vault = without_policy_context(sealed().tdf_vault);
    // The prefix of every invalid-input error text. Decryption failures are server errors and
    // decoding failures are serialisation errors, so those texts start otherwise.
    const std::string all = "Invalid input: ";
    // Same reference as kVault1 but no provider, so the error prints `provider_name: None`.
    const KeySpec vault_unnamed{nullptr, "k-1", std::nullopt};
    const std::vector<Op> every = {Op::Rewrap, Op::Set, Op::Edit};
    const std::vector<Op> attribute_ops = {Op::Set, Op::Edit};
    // Appended only to the attribute-rewrite refusal of a managed reference with no policy
    // context. The rewrap gives its own text for the same case.
    const std::string tail =
        ", but this workflow still requires inline symmetric key material before runtime key_transport guidance is "
        "available";
    // The two requests a managed key's manifest opening sends before the rewrite's bootstrap.
    const Routes opening = {kPolicyResolveRoute, kKeyAccessPlanRoute};

    // Cases follow the order in which the operation stops: decoding, manifest checks, the
    // opening's requests, the rewrite's answers, the key checks, the payload, then registration
    // and evidence. The expected routes grow with each stage.
    const TdfStopCase cases[] = {
        // Reading, before anything is asked.
        {"not JSON", every, "{", kOld, kNew, {},
         "Serialization error: failed to decode local TDF artifact: EOF while parsing an object at line 1 column 1", {}},
        {"an envelope", every, sealed().envelope, kOld, kNew, {},
         "Serialization error: failed to decode local TDF artifact: missing field `manifest_digest` at line 1 column " +
             std::to_string(sealed().envelope.size()),
         {}},
        {"version 2", every, tdf_with(sealed().tdf, [](auto& a) { a.version = 2; }), kOld, kNew, {},
         all + "unsupported local TDF artifact version 2", {}},
        {"a TDF record marked envelope", every,
         tdf_with(sealed().tdf, [](auto& a) { a.artifact_profile = ArtifactProfile::Envelope; }), kOld, kNew, {},
         all + "unsupported artifact profile Envelope for local TDF access", {}},
        // The manifest, before anything is asked.
        {"no policy context, managed key: rewrap", {Op::Rewrap}, no_context_vault, kVault1, kVault2, {},
         all + "local TDF rewrap requested managed key reference ManagedSymmetricKeyReference { key_reference: "
               "\"k-1\", provider_name: Some(\"vault\") }, but provider-backed symmetric key execution is not "
               "implemented yet",
         {}},
        {"no policy context, unnamed provider: rewrap", {Op::Rewrap}, no_context_vault, vault_unnamed, kVault2, {},
         all + "local TDF rewrap requested managed key reference ManagedSymmetricKeyReference { key_reference: "
               "\"k-1\", provider_name: None }, but provider-backed symmetric key execution is not implemented yet",
         {}},
        {"no policy context, managed key: attributes", attribute_ops, no_context_vault, kVault1, kVault1, {},
         all + "local TDF attribute rewrite requested managed key reference \"k-1\"" + tail, {}},
        {"no policy context, wrong inline key", every, no_context, kNew, kOld, {},
         "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed", {}},
        {"policy context, wrong inline key", every, sealed().tdf, kNew, kOld, {},
         "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed", {}},
        {"policy context relabelled", every,
         tdf_with(sealed().tdf, [](auto& a) { a.policy_context->labels.push_back("x"); }), kOld, kNew, {},
         all + "local TDF binding hash does not match the embedded metadata binding", {}},
        // The manifest opening's own requests (a managed key), with its label.
        {"opening: policy denies", every, sealed().tdf_vault, kVault1, kVault2,
         {kPolicyResolveRoute, R"({"decision":{"allow":false}})"}, all + "policy resolution denied the rewrap operation",
         first(opening, 1)},
        {"opening: keys stay local, rewrap", {Op::Rewrap}, sealed().tdf_vault, kVault1, kVault2,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"local_provided"}}})"},
         all + "local TDF rewrap requires an inline symmetric key when key_transport.mode is local_provided; "
               "received managed key reference \"k-1\"",
         opening},
        {"opening: keys stay local, attributes", attribute_ops, sealed().tdf_vault, kVault1, kVault1,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"local_provided"}}})"},
         all + "local TDF attribute rewrite requires an inline symmetric key when key_transport.mode is "
               "local_provided; received managed key reference \"k-1\"",
         opening},
        // The rewrite's answers.
        {"bootstrap without rewrap", every, sealed().tdf, kOld, kNew,
         {kBootstrapRoute, R"({"supported_operations":["protect","access"]})"},
         all + "bootstrap does not advertise rewrap support for local workflows", first(kRewrapRoutes, 1)},
        {"bootstrap without tdf", {Op::Rewrap}, sealed().tdf, kOld, kNew,
         {kBootstrapRoute, R"({"supported_artifact_profiles":["envelope"]})"},
         all + "requested artifact profile Tdf is not advertised by bootstrap", first(kRewrapRoutes, 1)},
        {"policy denies", {Op::Set}, sealed().tdf, kOld, kNew, {kPolicyResolveRoute, R"({"decision":{"allow":false}})"},
         all + "policy resolution denied the rewrap operation", first(kRewrapRoutes, 2)},
        {"protection plan denies", {Op::Rewrap}, sealed().tdf, kOld, kNew,
         {kProtectionPlanRoute, R"({"decision":{"allow":false}})"}, all + "protection plan denied the rewrap operation",
         first(kRewrapRoutes, 3)},
        {"key-access plan for unwrap", {Op::Edit}, sealed().tdf, kOld, kNew,
         {kKeyAccessPlanRoute, R"({"decision":{"operation":"unwrap"}})"},
         all + "key access plan returned unexpected operation Unwrap", first(kRewrapRoutes, 4)},
        // The keys: the rewrite's label, whatever operation called it.
        {"inline current, managed new", {Op::Rewrap}, sealed().tdf, kOld, kVault2, {},
         all + "local TDF rewrap requires an inline symmetric key when key_transport.mode is local_provided; "
               "received managed key reference \"k-2\"",
         first(kRewrapRoutes, 4)},
        {"managed current, inline new", {Op::Rewrap}, sealed().tdf_vault, kVault1, kNew, {},
         all + "local TDF rewrap requires a managed key reference when key_transport.mode is wrapped_key_reference",
         first(kManagedRewrapRoutes, 6), 2},
        {"attribute rewrite, inline key under a managed mode", attribute_ops, sealed().tdf, kOld, kOld,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"authorized_key_release"}}})"},
         all + "local TDF rewrap requires a managed key reference when key_transport.mode is authorized_key_release",
         first(kRewrapRoutes, 4)},
        // The payload, after the four answers.
        {"payload ciphertext altered", every, tdf_with(sealed().tdf, [](auto& a) {
             // Flips one base64 character at index 4 to 'A' or 'B', always to a value other than
             // the original. The payload then fails authentication after the four planning
             // requests, and nothing is registered.
             a.payload_ciphertext_b64[4] = a.payload_ciphertext_b64[4] == 'A' ? 'B' : 'A';
         }),
         kOld, kNew, {}, "Server error: local TDF payload decryption failed: AES-256-GCM operation failed",
         first(kRewrapRoutes, 4)},
        {"payload replaced by the sealed manifest", every, tdf_with(sealed().tdf, [](auto& a) {
             // Swaps in the manifest's own nonce and ciphertext. The expected text shows they
             // decrypt under the same key, yet the bytes differ from "hello" and fail the content
             // digest check.
             a.payload_nonce_b64 = a.manifest_nonce_b64;
             a.payload_ciphertext_b64 = a.manifest_ciphertext_b64;
         }),
         kOld, kNew, {}, all + "local TDF decrypted bytes do not match the embedded content digest",
         first(kRewrapRoutes, 4)},
        // After the seal.
        {"registration refused: no evidence", every, sealed().tdf, kOld, kNew,
         {kArtifactRegisterRoute, R"({"registration":{"accepted":false}})"},
         all + "artifact registration was not accepted", first(kRewrapRoutes, 5)},
        {"evidence refused", every, sealed().tdf, kOld, kNew, {kEvidenceRoute, R"({"ingestion":{"accepted":false}})"},
         all + "evidence ingestion was not accepted", kRewrapRoutes},
    };
    for (const auto& c : cases) {
        for (Op op : c.ops) {
            // The trace names both the case and the operation, since one case runs under several
            // operations.
            SCOPED_TRACE(std::string(c.name) + (op == Op::Rewrap ? " (rewrap)" : op == Op::Set ? " (set)" : " (edit)"));
            Service service;
            // The patch is applied before the run, so the very first request to that route already
            // gets the altered answer.
            if (!c.patch.first.empty()) service.fixture.patch(c.patch.first, c.patch.second);
            auto r = run(op, service.client, c.current, c.next, c.given);
            EXPECT_EQ(error_of(r), c.expected);
            EXPECT_EQ(service.fixture.routes(), c.routes);
            // Counts asks even for cases that stop before any request: those expect zero.
            EXPECT_EQ(service.asked->size(), c.provider_asked);
        }
    }
}

struct EnvelopeCase {
    const char* name;
    std::string given;
    KeySpec current;
    KeySpec next;
    // When set, the policy answer is patched to bind to these targets, and the new artifact's
    // `binding_targets` must serialise to exactly this text.
    std::string bind_policy_to;  // the policy answer's, as a JSON array; empty: the default
};

TEST(EnvelopeRewrap, ResealsUnderTheNewKeyAndReportsIt) {
    const EnvelopeCase cases[] = {
        {"inline keys", sealed().envelope, kOld, kNew, ""},
        {"the same inline key", sealed().envelope, kOld, kOld, ""},
        {"managed keys", sealed().envelope_vault, kVault1, kVault2, ""},
        {"new binding targets", sealed().envelope, kOld, kNew, R"(["labels"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        if (!c.bind_policy_to.empty()) {
            // A merge patch on the `handling` object of the policy answer. The rest of the default
            // answer stays.
            service.fixture.patch(kPolicyResolveRoute, R"({"handling":{"bind_policy_to":)" + c.bind_policy_to + "}}");
        }
        auto r = rewrap_bytes_with_envelope_using_key_sources(service.client, c.current.source(), c.next.source(),
                                                              bytes_of(c.given));
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        // Unlike a TDF, a managed envelope sends no opening requests: its routes are the plain
        // six, managed or inline.
        EXPECT_EQ(service.fixture.routes(), kRewrapRoutes);
        const bool managed = c.current.key == nullptr;
        // A managed envelope rewrap resolves the current reference once and then the new one once.
        const std::vector<std::string> asked = managed ? std::vector<std::string>{"k-1", "k-2"} : std::vector<std::string>{};
        EXPECT_EQ(*service.asked, asked);
        const auto sent = service.fixture.requests();
        // An inline key is reported as "local-symmetric-key", not the TDF's "local-tdf-key". The
        // attributes stay the old ones because an envelope rewrap does not rewrite them.
        const auto expected =
            rewrite_bodies("envelope", kOldAttributes, managed ? "k-1" : "local-symmetric-key",
                           managed ? "k-2" : "local-symmetric-key", r->artifact_digest);
        // No opening requests precede the rewrite, so bodies are indexed from the start. Index 0,
        // the bootstrap, is skipped.
        for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(sent[i].body, expected[i]) << i;

        const LocalEnvelopeArtifact old = envelope_record(c.given);
        const LocalEnvelopeArtifact& now = r->artifact;
        EXPECT_EQ(r->original_artifact_digest, crypto::sha256_prefixed(c.given));
        EXPECT_EQ(r->artifact_bytes, now.serialize());
        EXPECT_EQ(r->artifact_digest, crypto::sha256_prefixed(r->artifact_bytes));
        EXPECT_EQ(json::to_json(r->content_binding),
                  json::to_json(LocalContentBinding{old.tenant_id, old.content_digest, 5, old.raw_cid}));
        // Content identity and policy metadata kept; nonce, targets and the
        // hashes over them new.
        EXPECT_EQ(std::tie(now.tenant_id, now.raw_cid, now.content_digest, now.content_size_bytes, now.purpose,
                           now.labels, now.attributes),
                  std::tie(old.tenant_id, old.raw_cid, old.content_digest, old.content_size_bytes, old.purpose,
                           old.labels, old.attributes));
        // Workload and resource are compared through their JSON, concatenated into one string.
        EXPECT_EQ(json::to_json(now.workload) + json::to_json(now.resource),
                  json::to_json(old.workload) + json::to_json(old.resource));
        EXPECT_NE(now.nonce_b64, old.nonce_b64);
        // Only the rewrap under new binding targets changes the binding and AAD hashes. With the
        // same targets they stay equal, even though the nonce is new.
        const bool retargeted = !c.bind_policy_to.empty();
        EXPECT_EQ(json::to_json(now.binding_targets),
                  retargeted ? c.bind_policy_to : R"(["content_digest","labels","attributes"])");
        EXPECT_EQ(now.binding_hash != old.binding_hash, retargeted);
        EXPECT_EQ(now.aad_hash != old.aad_hash, retargeted);

        // Skipped for "the same inline key", where both specs point at kOldKey.
        EXPECT_EQ(open_envelope(r->artifact_bytes, c.next.material()), "hello");
        if (&c.next.material() != &c.current.material()) {
            EXPECT_EQ(open_envelope(r->artifact_bytes, c.current.material()),
                      "Server error: local envelope decryption failed: AES-256-GCM operation failed");
        }
    }
}

struct EnvelopeStopCase {
    const char* name;
    std::string given;
    KeySpec current;
    KeySpec next;
    std::pair<std::string, std::string> patch;
    std::string expected;
    // The expected routes are always the first `arrived` entries of kRewrapRoutes, since no
    // envelope case sends opening requests.
    size_t arrived;  // how many of the six requests were sent
    size_t provider_asked = 0;
};

TEST(EnvelopeRewrap, RefusesInOrder) {
    // Alters a copy of the shared inline envelope and re-serialises it, as tdf_with does for TDFs.
    const auto envelope_with = [](const std::function<void(LocalEnvelopeArtifact&)>& alter) {
        LocalEnvelopeArtifact a = envelope_record(sealed().envelope);
        alter(a);
        return a.serialize();
    };
    const std::string all = "Invalid input: ";
    // Decoding a TDF as an envelope fails on the missing `workload` at a column equal to the TDF's
    // length, the end of its input. Later cases stop after 1 to 6 requests. Decryption comes after
    // the key-access plan, so key and ciphertext faults stop at 4.
    const EnvelopeStopCase cases[] = {
        {"a TDF artifact", sealed().tdf, kOld, kNew, {},
         "Serialization error: failed to decode local envelope artifact: missing field `workload` at line 1 column " +
             std::to_string(sealed().tdf.size()),
         0},
        {"marked tdf", envelope_with([](auto& a) { a.artifact_profile = ArtifactProfile::Tdf; }), kOld, kNew, {},
         all + "unsupported artifact profile Tdf for local envelope access", 0},
        {"version 0", envelope_with([](auto& a) { a.version = 0; }), kOld, kNew, {},
         all + "unsupported local envelope artifact version 0", 0},
        {"bootstrap without rewrap", sealed().envelope, kOld, kNew,
         {kBootstrapRoute, R"({"supported_operations":["protect"]})"},
         all + "bootstrap does not advertise rewrap support for local workflows", 1},
        {"policy denies", sealed().envelope, kOld, kNew, {kPolicyResolveRoute, R"({"decision":{"allow":false}})"},
         all + "policy resolution denied the rewrap operation", 2},
        {"protection plan lets plaintext out", sealed().envelope, kOld, kNew,
         {kProtectionPlanRoute, R"({"execution":{"send_plaintext_to_platform":true}})"},
         all + "protection plan requested plaintext transport to the platform; refusing local-only rewrap workflow", 3},
        {"key-access plan for the other profile", sealed().envelope, kOld, kNew,
         {kKeyAccessPlanRoute, R"({"execution":{"artifact_profile":"tdf"}})"},
         all + "key access plan returned unexpected artifact profile Tdf", 4},
        {"managed current where keys stay local", sealed().envelope_vault, kVault1, kVault2,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"local_provided"}}})"},
         all + "local envelope rewrap requires an inline symmetric key when key_transport.mode is local_provided; "
               "received managed key reference \"k-1\"",
         4},
        {"managed current, inline new", sealed().envelope_vault, kVault1, kNew, {},
         all + "local envelope rewrap requires a managed key reference when key_transport.mode is "
               "wrapped_key_reference",
         4, 1},
        {"wrong current key", sealed().envelope, kNew, kNew, {},
         "Server error: local envelope decryption failed: AES-256-GCM operation failed", 4},
        {"ciphertext altered", envelope_with([](auto& a) { a.ciphertext_b64[0] = a.ciphertext_b64[0] == 'A' ? 'B' : 'A'; }),
         kOld, kNew, {}, "Server error: local envelope decryption failed: AES-256-GCM operation failed", 4},
        {"registration lets plaintext out", sealed().envelope, kOld, kNew,
         {kArtifactRegisterRoute, R"({"registration":{"send_plaintext_to_platform":true}})"},
         all + "artifact registration requested plaintext transport to the platform", 5},
        {"evidence refused", sealed().envelope, kOld, kNew, {kEvidenceRoute, R"({"ingestion":{"accepted":false}})"},
         all + "evidence ingestion was not accepted", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        // A patch only when a route is named, as in the TDF stop cases.
        if (!c.patch.first.empty()) service.fixture.patch(c.patch.first, c.patch.second);
        auto r = rewrap_bytes_with_envelope_using_key_sources(service.client, c.current.source(), c.next.source(),
                                                              bytes_of(c.given));
        // Success would show as an empty string and fail every case here, since each expects a
        // refusal text.
        EXPECT_EQ(r.ok() ? "" : r.error().fmt(), c.expected);
        // The routes must be exactly the first `arrived` ones, so no request is sent after the
        // refusal.
        EXPECT_EQ(service.fixture.routes(), first(kRewrapRoutes, c.arrived));
        // The one ask in "managed current, inline new" is the current reference, made before the
        // new inline key is refused.
        EXPECT_EQ(service.asked->size(), c.provider_asked);
    }
}

}  // namespace
