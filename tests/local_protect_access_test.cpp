// The protect and access operations against the service fixture: the exact
// requests and their order for both profiles and both key forms, what the
// results hold, and at which request each refusal stops them (evidence last,
// never after a failure; a TDF without policy context opened only with an
// inline key, before any request).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "builder/client_builder.hpp"
#include "crypto/digest.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "json/json.hpp"
#include "local/access.hpp"
#include "local/envelope.hpp"
#include "local/opening.hpp"
#include "local/protect.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf.hpp"
#include "models/models.hpp"
#include "providers/in_memory_provider.hpp"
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

const Routes kProtectRoutes = {kBootstrapRoute,     kPolicyResolveRoute,    kProtectionPlanRoute,
                               kKeyAccessPlanRoute, kArtifactRegisterRoute, kEvidenceRoute};
const Routes kAccessRoutes = {kPolicyResolveRoute, kKeyAccessPlanRoute, kEvidenceRoute};

const crypto::LocalSymmetricKey kInlineKey = fixture_key(0);
const crypto::LocalSymmetricKey kVaultKey = fixture_key(100);
const crypto::LocalSymmetricKey kWrongKey = fixture_key(1);

LocalSymmetricKeySource inline_source(const crypto::LocalSymmetricKey& key = kInlineKey) {
    return LocalSymmetricKeySource::Inline{key};
}
LocalSymmetricKeySource managed_source(std::string reference = "k-1") {
    return LocalSymmetricKeySource::Managed{
        providers::ManagedSymmetricKeyReference{std::move(reference), std::nullopt}};
}

// A client of the fixture with one in-memory provider, "vault", holding k-1.
Client client_of(const ServiceFixture& service) {
    providers::InMemoryManagedSymmetricKeyProvider::KeyMap keys;
    keys.emplace("k-1", kVaultKey);
    return service.client(
        std::make_unique<providers::InMemoryManagedSymmetricKeyProvider>("vault", std::move(keys)));
}

LocalProtectionRequest full_request() {
    LocalProtectionRequest request;
    request.workload = {"billing", "prod", "worker"};
    request.resource = {"invoice", "inv-7", "application/pdf"};
    request.purpose = "archive";
    request.labels = {"pii", "finance"};
    request.attributes = {{"region", "eu"}, {"class", "c2"}};
    return request;
}

const std::string kDescriptors =
    R"("workload":{"application":"billing","environment":"prod","component":"worker"},)"
    R"("resource":{"kind":"invoice","id":"inv-7","mime_type":"application/pdf"},)";
const std::string kPolicyInputs =
    R"("purpose":"archive","labels":["pii","finance"],"attributes":{"class":"c2","region":"eu"})";

// The two artifact families seen through one face.
struct Family {
    const char* name;
    ArtifactProfile profile;
    ArtifactProfile other;  // what the caller asks for, overridden
    std::string profile_text;
    std::string default_key_id;
    std::string protect_label;
};
const Family kTdf{"tdf", ArtifactProfile::Tdf, ArtifactProfile::Envelope, "tdf", "local-tdf-key",
                  "local TDF protection"};
const Family kEnvelope{"envelope", ArtifactProfile::Envelope, ArtifactProfile::Tdf, "envelope",
                       "local-symmetric-key", "local envelope protection"};

struct Protected {
    std::string error;  // display text; empty on success
    std::string artifact_bytes;
    std::string artifact_digest;
    std::string artifact_json;  // the returned artifact record, written
    std::string content_digest;  // of the preparation
};

template <class R>
Protected protected_of(Result<R> r) {
    if (!r.ok()) return Protected{r.error().fmt(), {}, {}, {}, {}};
    return Protected{"", r->artifact_bytes, r->artifact_digest, json::to_json(r->artifact),
                     r->prepared.content_binding.content_digest};
}

Protected protect(const Family& f, const Client& client, const LocalSymmetricKeySource& source,
                  std::string_view plaintext, LocalProtectionRequest request) {
    if (f.profile == ArtifactProfile::Tdf) {
        return protected_of(protect_bytes_with_tdf_using_key_source(client, source, bytes_of(plaintext), request));
    }
    return protected_of(protect_bytes_with_envelope_using_key_source(client, source, bytes_of(plaintext), request));
}

struct Accessed {
    std::string error;
    std::string plaintext;
    std::string artifact_digest;
    std::string artifact_json;
    std::string manifest_json;  // TDF only
};

Accessed access(const Family& f, const Client& client, const LocalSymmetricKeySource& source,
                std::string_view artifact_bytes) {
    if (f.profile == ArtifactProfile::Tdf) {
        auto r = access_bytes_with_tdf_using_key_source(client, source, bytes_of(artifact_bytes));
        if (!r.ok()) return Accessed{r.error().fmt(), {}, {}, {}, {}};
        return Accessed{"", text_of(r->plaintext), r->artifact_digest, json::to_json(r->artifact),
                        json::to_json(r->manifest)};
    }
    auto r = access_bytes_with_envelope_using_key_source(client, source, bytes_of(artifact_bytes));
    if (!r.ok()) return Accessed{r.error().fmt(), {}, {}, {}, {}};
    return Accessed{"", text_of(r->plaintext), r->artifact_digest, json::to_json(r->artifact), {}};
}

// The plaintext the artifact bytes open to with `key`, read and checked as
// access reads them; the error text otherwise.
std::string open_with(const Family& f, std::string_view bytes, const crypto::LocalSymmetricKey& key) {
    if (f.profile == ArtifactProfile::Tdf) {
        auto artifact = read_local_tdf_artifact(bytes_of(bytes));
        if (!artifact.ok()) return artifact.error().fmt();
        auto plain = open_local_tdf_content(key, artifact.value());
        return plain.ok() ? text_of(plain.value()) : plain.error().fmt();
    }
    auto artifact = read_local_envelope_artifact(bytes_of(bytes));
    if (!artifact.ok()) return artifact.error().fmt();
    auto plain = open_local_envelope_content(key, artifact.value());
    return plain.ok() ? text_of(plain.value()) : plain.error().fmt();
}

struct ProtectCase {
    const char* name;
    const Family& family;
    bool managed;
    std::string plaintext;
};

TEST(ProtectBytes, SendsSixRequestsFieldByFieldAndReturnsWhatItRegistered) {
    const ProtectCase cases[] = {
        {"tdf, inline key", kTdf, false, "hello"},
        {"tdf, managed key", kTdf, true, "hello"},
        {"tdf, empty plaintext", kTdf, false, ""},
        {"envelope, inline key", kEnvelope, false, "hello"},
        {"envelope, managed key", kEnvelope, true, "hello"},
        {"envelope, empty plaintext", kEnvelope, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Family& f = c.family;
        ServiceFixture service;
        // Only the forced profile passes this bootstrap: the caller asks for
        // the other one.
        service.patch(kBootstrapRoute, R"({"supported_artifact_profiles":[")" + f.profile_text + R"("]})");
        LocalProtectionRequest request = full_request();
        request.preferred_artifact_profile = f.other;

        const Protected p = protect(f, client_of(service), c.managed ? managed_source() : inline_source(),
                                    c.plaintext, request);
        ASSERT_EQ(p.error, "");
        ASSERT_EQ(service.routes(), kProtectRoutes);

        const auto sent = service.requests();
        const std::string digest = crypto::sha256_prefixed(c.plaintext);
        const std::string key_reference = c.managed ? "k-1" : f.default_key_id;
        EXPECT_NE(sent[2].body.find(R"("preferred_artifact_profile":")" + f.profile_text + "\""), std::string::npos)
            << sent[2].body;
        EXPECT_EQ(sent[3].body, R"({"operation":"wrap",)" + kDescriptors + R"("artifact_profile":")" +
                                    f.profile_text + R"(","key_reference":")" + key_reference +
                                    R"(","content_digest":")" + digest + R"(",)" + kPolicyInputs + "}");
        EXPECT_EQ(sent[4].body, R"({"operation":"protect",)" + kDescriptors + R"("artifact_profile":")" +
                                    f.profile_text + R"(","artifact_digest":")" + p.artifact_digest +
                                    R"(","artifact_locator":null,"decision_id":null,"key_reference":")" +
                                    key_reference + R"(",)" + kPolicyInputs + "}");
        EXPECT_EQ(sent[5].body, R"({"event_type":"protect",)" + kDescriptors + R"("artifact_profile":")" +
                                    f.profile_text + R"(","artifact_digest":")" + p.artifact_digest +
                                    R"(","decision_id":null,"outcome":"success","occurred_at":null,)" +
                                    kPolicyInputs + "}");

        // The bytes are the returned artifact as written, digested as
        // reported, and open with the key that was resolved.
        EXPECT_EQ(p.artifact_bytes, p.artifact_json);
        EXPECT_EQ(p.artifact_digest, crypto::sha256_prefixed(p.artifact_bytes));
        EXPECT_EQ(p.content_digest, digest);
        EXPECT_EQ(open_with(f, p.artifact_bytes, c.managed ? kVaultKey : kInlineKey), c.plaintext);
        EXPECT_NE(p.artifact_bytes.find(R"("artifact_profile":")" + f.profile_text + "\""), std::string::npos);
    }
}

TEST(ProtectBytes, TheSamePlaintextTwiceGivesOneContentDigestAndTwoArtifacts) {
    for (const Family* f : {&kTdf, &kEnvelope}) {
        SCOPED_TRACE(f->name);
        ServiceFixture service;
        const Client client = client_of(service);
        const Protected a = protect(*f, client, inline_source(), "hello", full_request());
        const Protected b = protect(*f, client, inline_source(), "hello", full_request());
        ASSERT_EQ(a.error + b.error, "");
        EXPECT_EQ(a.content_digest, b.content_digest);
        EXPECT_NE(a.artifact_bytes, b.artifact_bytes);
        EXPECT_NE(a.artifact_digest, b.artifact_digest);
    }
}

// A refusing or failing step ends the protection with its error; nothing
// after it is sent: no registration before the seal, no evidence after a
// refused registration, and the key is never asked for before the plan
// passed.
struct ProtectStopCase {
    const char* name;
    const Family& family;
    std::string route;
    std::string patch;
    std::optional<int> status;
    std::string expected;
    size_t arrived;  // how many of the six requests were sent
    std::optional<std::string> managed_reference = {};  // else the inline key
    bool failing_nonces = false;
};

TEST(ProtectBytes, StopsAtTheFirstRefusal) {
    const std::string raw_keys = R"({"execution":{"key_transport":{"raw_key_delivery_forbidden":false}}})";
    const ProtectStopCase cases[] = {
        {"bootstrap without the profile", kTdf, kBootstrapRoute, R"({"supported_artifact_profiles":["envelope"]})",
         {}, "Invalid input: requested artifact profile Tdf is not advertised by bootstrap", 1},
        {"policy denies", kEnvelope, kPolicyResolveRoute, R"({"decision":{"allow":false}})", {},
         "Invalid input: policy resolution denied the protect operation", 2},
        {"protection plan lets plaintext out", kEnvelope, kProtectionPlanRoute,
         R"({"execution":{"send_plaintext_to_platform":true}})", {},
         "Invalid input: protection plan requested plaintext transport to the platform; refusing local-only workflow",
         3},
        {"protection plan HTTP failure", kTdf, kProtectionPlanRoute, "", 503, "Server error: HTTP 503: boom", 3},
        {"key-access plan for unwrap", kTdf, kKeyAccessPlanRoute, R"({"decision":{"operation":"unwrap"}})", {},
         "Invalid input: key access plan returned unexpected operation Unwrap", 4},
        {"key-access plan for the other profile", kEnvelope, kKeyAccessPlanRoute,
         R"({"execution":{"artifact_profile":"tdf"}})", {},
         "Invalid input: key access plan returned unexpected artifact profile Tdf", 4},
        {"key-access plan permits raw keys", kTdf, kKeyAccessPlanRoute, raw_keys, {},
         "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow", 4},
        {"inline key where a managed one is needed", kTdf, kKeyAccessPlanRoute,
         R"({"execution":{"key_transport":{"mode":"authorized_key_release"}}})", {},
         "Invalid input: local TDF protection requires a managed key reference when key_transport.mode is "
         "authorized_key_release",
         4},
        {"managed key where keys stay local", kEnvelope, kKeyAccessPlanRoute,
         R"({"execution":{"key_transport":{"mode":"local_provided"}}})", {},
         "Invalid input: local envelope protection requires an inline symmetric key when key_transport.mode is "
         "local_provided; received managed key reference \"k-1\"",
         4, "k-1"},
        {"provider does not hold the key", kTdf, "", "", {},
         "Invalid input: managed symmetric key reference \"k-2\" is not available from provider \"vault\"", 4,
         "k-2"},
        {"tdf seal fails", kTdf, "", "", {},
         "Server error: local TDF manifest encryption failed: AES-256-GCM operation failed", 4, {}, true},
        {"envelope seal fails", kEnvelope, "", "", {},
         "Server error: local envelope encryption failed: AES-256-GCM operation failed", 4, {}, true},
        // A failing seal comes after the plan's refusal and the key's.
        {"key-access plan refusal before a failing seal", kTdf, kKeyAccessPlanRoute, raw_keys, {},
         "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow", 4, {},
         true},
        {"key resolution before a failing seal", kEnvelope, kKeyAccessPlanRoute,
         R"({"execution":{"key_transport":{"mode":"authorized_key_release"}}})", {},
         "Invalid input: local envelope protection requires a managed key reference when key_transport.mode is "
         "authorized_key_release",
         4, {}, true},
        {"key-access plan HTTP failure", kEnvelope, kKeyAccessPlanRoute, "", 502,
         "Server error: HTTP 502: boom", 4},
        {"registration refused: no evidence", kTdf, kArtifactRegisterRoute, R"({"registration":{"accepted":false}})",
         {}, "Invalid input: artifact registration was not accepted", 5},
        {"registration lets plaintext out", kEnvelope, kArtifactRegisterRoute,
         R"({"registration":{"send_plaintext_to_platform":true}})", {},
         "Invalid input: artifact registration requested plaintext transport to the platform", 5},
        {"evidence refused", kTdf, kEvidenceRoute, R"({"ingestion":{"accepted":false}})", {},
         "Invalid input: evidence ingestion was not accepted", 6},
        {"evidence HTTP failure", kEnvelope, kEvidenceRoute, "", 500, "Server error: HTTP 500: boom", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service;
        if (!c.patch.empty()) service.patch(c.route, c.patch);
        if (c.status) {
            service.set_status(c.route, *c.status);
            service.set_body(c.route, "boom");
        }
        std::optional<crypto::test_seam::ScopedTestNonces> no_nonces;
        if (c.failing_nonces) no_nonces.emplace(std::span<const crypto::GcmNonce>());
        const Protected p = protect(c.family, client_of(service),
                                    c.managed_reference ? managed_source(*c.managed_reference) : inline_source(),
                                    "hello", full_request());
        EXPECT_EQ(p.error, c.expected);
        EXPECT_EQ(service.routes(), Routes(kProtectRoutes.begin(), kProtectRoutes.begin() + c.arrived));
    }
}

// Artifacts to open, sealed against a fixture with the default answers.
struct Sealed {
    std::string tdf;       // with policy_context, under the inline key
    std::string tdf_vault; // with policy_context, under the vault's key
    std::string envelope;
    std::string envelope_vault;
};

const Sealed& sealed() {
    static const Sealed s = [] {
        ServiceFixture service;
        const Client client = client_of(service);
        Sealed out;
        out.tdf = protect(kTdf, client, inline_source(), "hello", full_request()).artifact_bytes;
        out.tdf_vault = protect(kTdf, client, managed_source(), "hello", full_request()).artifact_bytes;
        out.envelope = protect(kEnvelope, client, inline_source(), "hello", full_request()).artifact_bytes;
        out.envelope_vault = protect(kEnvelope, client, managed_source(), "hello", full_request()).artifact_bytes;
        return out;
    }();
    return s;
}

LocalTdfArtifact tdf_record(const std::string& bytes) {
    return json::read_text<LocalTdfArtifact>(bytes).value();
}
LocalEnvelopeArtifact envelope_record(const std::string& bytes) {
    return json::read_text<LocalEnvelopeArtifact>(bytes).value();
}

std::string without_policy_context(const std::string& bytes) {
    LocalTdfArtifact a = tdf_record(bytes);
    a.policy_context.reset();
    return a.serialize();
}

struct AccessCase {
    const char* name;
    const Family& family;
    std::string given;
    bool managed;
};

TEST(AccessBytes, AsksThreeQuestionsFieldByFieldAndReturnsThePlaintext) {
    const std::string spaced = " " + sealed().tdf + "\n";
    const AccessCase cases[] = {
        {"tdf with policy context, inline key", kTdf, sealed().tdf, false},
        {"tdf with policy context, managed key", kTdf, sealed().tdf_vault, true},
        {"tdf without policy context, inline key", kTdf, without_policy_context(sealed().tdf), false},
        {"tdf as given, white space and all", kTdf, spaced, false},
        {"envelope, inline key", kEnvelope, sealed().envelope, false},
        {"envelope, managed key", kEnvelope, sealed().envelope_vault, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Family& f = c.family;
        ServiceFixture service;
        const Accessed a = access(f, client_of(service), c.managed ? managed_source() : inline_source(), c.given);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.plaintext, "hello");
        EXPECT_EQ(a.artifact_digest, crypto::sha256_prefixed(c.given));
        std::string record_json = f.profile == ArtifactProfile::Tdf ? json::to_json(tdf_record(c.given))
                                                                    : json::to_json(envelope_record(c.given));
        EXPECT_EQ(a.artifact_json, record_json);
        if (f.profile == ArtifactProfile::Tdf) {
            LocalTdfManifest expected{full_request().workload, full_request().resource, full_request().purpose,
                                      full_request().labels, full_request().attributes};
            EXPECT_EQ(a.manifest_json, json::to_json(expected));
        }

        ASSERT_EQ(service.routes(), kAccessRoutes);
        const auto sent = service.requests();
        const std::string digest = crypto::sha256_prefixed("hello");
        const std::string key_reference = c.managed ? "k-1" : f.default_key_id;
        EXPECT_EQ(sent[0].body, R"({"operation":"access",)" + kDescriptors + R"("content_digest":")" + digest +
                                    R"(","content_size_bytes":5,)" + kPolicyInputs + "}");
        EXPECT_EQ(sent[1].body, R"({"operation":"unwrap",)" + kDescriptors + R"("artifact_profile":")" +
                                    f.profile_text + R"(","key_reference":")" + key_reference +
                                    R"(","content_digest":")" + digest + R"(",)" + kPolicyInputs + "}");
        EXPECT_EQ(sent[2].body, R"({"event_type":"access",)" + kDescriptors + R"("artifact_profile":")" +
                                    f.profile_text + R"(","artifact_digest":")" + a.artifact_digest +
                                    R"(","decision_id":null,"outcome":"success","occurred_at":null,)" +
                                    kPolicyInputs + "}");
    }
}

// An artifact sealed under content fields of its own (a digest or size that
// is not its payload's), consistently bound: it opens, and only the content
// comparison refuses it.
std::string sealed_with_content(const Family& f, const std::string& digest, uint64_t size) {
    LocalProtectionRequest request = full_request();
    PreparedLocalProtection prepared;
    prepared.content_binding = {"tenant-demo", digest, size, digest};
    prepared.artifact_binding = build_local_artifact_binding(prepared.content_binding, request, {"tenant_id"});
    if (f.profile == ArtifactProfile::Tdf) {
        return encrypt_tdf_artifact(kInlineKey, bytes_of("hello"), prepared, request, 1).value().serialize();
    }
    return encrypt_envelope_artifact(kInlineKey, bytes_of("hello"), prepared, request).value().serialize();
}

// A refusal ends the access with its error; evidence only after every check.
struct AccessStopCase {
    const char* name;
    const Family& family;
    std::string given;
    bool managed;
    const crypto::LocalSymmetricKey& key;
    std::pair<std::string, std::string> patch;  // route, merge patch
    std::string expected;
    size_t arrived;  // how many of the three requests were sent
};

TEST(AccessBytes, RefusesInOrder) {
    const std::string hello = crypto::sha256_prefixed("hello");
    const std::string other = crypto::sha256_prefixed("other");
    const LocalTdfArtifact tdf = tdf_record(sealed().tdf);
    const auto tdf_with = [&](const std::function<void(LocalTdfArtifact&)>& alter) {
        LocalTdfArtifact a = tdf;
        alter(a);
        return a.serialize();
    };
    const auto envelope_with = [&](const std::function<void(LocalEnvelopeArtifact&)>& alter) {
        LocalEnvelopeArtifact a = envelope_record(sealed().envelope);
        alter(a);
        return a.serialize();
    };
    const std::string no_context = without_policy_context(sealed().tdf);
    const std::string manifest_failed =
        "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed";

    const AccessStopCase cases[] = {
        // Reading, before anything is asked.
        {"not JSON", kTdf, "hello", false, kInlineKey, {},
         "Serialization error: failed to decode local TDF artifact: expected value at line 1 column 1", 0},
        {"an envelope given as a TDF", kTdf, sealed().envelope, false, kInlineKey, {},
         "Serialization error: failed to decode local TDF artifact: missing field `manifest_digest` at line 1 column "
         + std::to_string(sealed().envelope.size()),
         0},
        {"version 2", kTdf, tdf_with([](auto& a) { a.version = 2; }), false, kInlineKey, {},
         "Invalid input: unsupported local TDF artifact version 2", 0},
        {"version 256 does not read", kEnvelope, "{\"version\":256}", false, kInlineKey, {},
         "Serialization error: failed to decode local envelope artifact: invalid value: integer `256`, expected u8 "
         "at line 1 column 14",
         0},
        {"a TDF record marked envelope", kTdf, tdf_with([](auto& a) { a.artifact_profile = ArtifactProfile::Envelope; }),
         false, kInlineKey, {}, "Invalid input: unsupported artifact profile Envelope for local TDF access", 0},
        {"an envelope record marked detached signature", kEnvelope,
         envelope_with([](auto& a) { a.artifact_profile = ArtifactProfile::DetachedSignature; }), false, kInlineKey,
         {}, "Invalid input: unsupported artifact profile DetachedSignature for local envelope access", 0},
        // A TDF without policy context: the inline key first.
        {"no policy context, managed key", kTdf, no_context, true, kInlineKey, {},
         "Invalid input: local TDF access requested managed key reference \"k-1\", but this workflow still "
         "requires inline symmetric key material before runtime key_transport guidance is available",
         0},
        {"no policy context, wrong inline key", kTdf, no_context, false, kWrongKey, {}, manifest_failed, 0},
        // A policy context edited after sealing: refused before it is told.
        {"policy context with a label added", kTdf, tdf_with([](auto& a) { a.policy_context->labels.push_back("x"); }),
         false, kInlineKey, {}, "Invalid input: local TDF binding hash does not match the embedded metadata binding",
         0},
        // The answers.
        {"policy denies", kTdf, sealed().tdf, false, kInlineKey,
         {kPolicyResolveRoute, R"({"decision":{"allow":false}})"},
         "Invalid input: policy resolution denied the access operation", 1},
        {"key-access plan for wrap", kEnvelope, sealed().envelope, false, kInlineKey,
         {kKeyAccessPlanRoute, R"({"decision":{"operation":"wrap"}})"},
         "Invalid input: key access plan returned unexpected operation Wrap", 2},
        {"no policy context, plan wants a managed key", kTdf, no_context, false, kInlineKey,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"wrapped_key_reference"}}})"},
         "Invalid input: local TDF access requires a managed key reference when key_transport.mode is "
         "wrapped_key_reference",
         2},
        {"envelope, managed key where keys stay local", kEnvelope, sealed().envelope_vault, true, kInlineKey,
         {kKeyAccessPlanRoute, R"({"execution":{"key_transport":{"mode":"local_provided"}}})"},
         "Invalid input: local envelope access requires an inline symmetric key when key_transport.mode is "
         "local_provided; received managed key reference \"k-1\"",
         2},
        // Opening, after the plan allowed it.
        {"wrong inline key", kTdf, sealed().tdf, false, kWrongKey, {}, manifest_failed, 2},
        {"envelope, wrong inline key", kEnvelope, sealed().envelope, false, kWrongKey, {},
         "Server error: local envelope decryption failed: AES-256-GCM operation failed", 2},
        {"payload replaced by the sealed manifest", kTdf, tdf_with([](auto& a) {
             a.payload_nonce_b64 = a.manifest_nonce_b64;
             a.payload_ciphertext_b64 = a.manifest_ciphertext_b64;
         }),
         false, kInlineKey, {}, "Invalid input: local TDF decrypted bytes do not match the embedded content digest", 2},
        {"tdf, digest wrong", kTdf, sealed_with_content(kTdf, other, 5), false, kInlineKey, {},
         "Invalid input: local TDF decrypted bytes do not match the embedded content digest", 2},
        {"tdf, size wrong", kTdf, sealed_with_content(kTdf, hello, 6), false, kInlineKey, {},
         "Invalid input: local TDF decrypted bytes do not match the embedded content size", 2},
        {"tdf, both wrong: the digest wins", kTdf, sealed_with_content(kTdf, other, 6), false, kInlineKey, {},
         "Invalid input: local TDF decrypted bytes do not match the embedded content digest", 2},
        {"envelope, size wrong", kEnvelope, sealed_with_content(kEnvelope, hello, 4), false, kInlineKey, {},
         "Invalid input: local envelope decrypted bytes do not match the embedded content size", 2},
        {"envelope, both wrong: the digest wins", kEnvelope, sealed_with_content(kEnvelope, other, 4), false,
         kInlineKey, {}, "Invalid input: local envelope decrypted bytes do not match the embedded content digest", 2},
        // Evidence, last.
        {"evidence refused: no plaintext", kTdf, sealed().tdf, false, kInlineKey,
         {kEvidenceRoute, R"({"ingestion":{"accepted":false}})"}, "Invalid input: evidence ingestion was not accepted",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture service;
        if (!c.patch.first.empty()) service.patch(c.patch.first, c.patch.second);
        const Accessed a =
            access(c.family, client_of(service), c.managed ? managed_source() : inline_source(c.key), c.given);
        EXPECT_EQ(a.error, c.expected);
        EXPECT_EQ(a.plaintext, "");
        EXPECT_EQ(service.routes(), Routes(kAccessRoutes.begin(), kAccessRoutes.begin() + c.arrived));
    }
}

}  // namespace
