// Key resolution under a key-access plan's guidance: which key form each
// guidance accepts, the provider lookup and capability test, and the exact
// refusals with the workflow labels.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/client_builder.hpp"
#include "json/json.hpp"
#include "local/key_resolution.hpp"
#include "local/symmetric_key_source.hpp"
#include "providers/in_memory_provider.hpp"
#include "support/service_fixture.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using Mode = KeyTransportMode;

// Builds a key whose every byte is fill, so a test can tell where a resolved key came from by
// reading one byte: 0x11 means the inline source, 0x22 provider p, 0x33 provider q and 0x66 the
// in-memory "present" key.
crypto::LocalSymmetricKey key_of(uint8_t fill) {
    std::array<uint8_t, crypto::kKeyLength> bytes;
    bytes.fill(fill);
    return crypto::LocalSymmetricKey(bytes);
}

// A provider that counts how often it is asked for a key and answers every
// reference with a key filled with its own byte.
class CountingProvider final : public providers::ManagedSymmetricKeyProvider {
public:
    // One counter is shared by every provider registered in a case, so it totals lookups across
    // all of them; a case that refuses before asking any provider must leave it at 0.
    CountingProvider(std::string name, std::vector<Mode> modes, uint8_t fill, std::shared_ptr<std::atomic<int>> calls)
        : name_(std::move(name)), modes_(std::move(modes)), fill_(fill), calls_(std::move(calls)) {}

    std::string_view provider_name() const override { return name_; }
    // The resolver checks the guidance mode against this list before calling resolve_key; position
    // does not matter, as the "mode anywhere in the list" case shows with the mode listed last of
    // three.
    const std::vector<Mode>& capabilities() const override { return modes_; }
    // Ignores the reference and never fails, so on success the reported key reference comes from
    // the source and only the fill byte shows which provider answered.
    Result<crypto::LocalSymmetricKey> resolve_key(const providers::ManagedSymmetricKeyReference&) const override {
        // Counted on entry, so every lookup that reaches a provider is recorded, even one whose
        // result the resolver would later discard.
        ++*calls_;
        return key_of(fill_);
    }

private:
    std::string name_;
    std::vector<Mode> modes_;
    uint8_t fill_;
    std::shared_ptr<std::atomic<int>> calls_;
};

// One provider to register for a case; the test loop turns each into a CountingProvider that
// shares the case's counter.
struct ProviderSpec {
    std::string name;
    std::vector<Mode> modes;
    uint8_t fill;
};

// raw_forbidden defaults to true; passing false builds guidance that allows raw key delivery,
// which the resolver refuses before it checks the mode or the key form.
std::optional<KeyTransportGuidance> guidance(Mode mode, bool raw_forbidden = true) {
    KeyTransportGuidance g;
    g.mode = mode;
    g.key_material_origin = "caller";
    g.raw_key_delivery_forbidden = raw_forbidden;
    return g;
}

// Its fill, 0x11, differs from every provider fill used here, so a success that reads 0x11 proves
// the inline key was used and no provider was.
LocalSymmetricKeySource inline_source() { return LocalSymmetricKeySource::Inline{key_of(0x11)}; }
// With no provider name the registry must pick the provider itself; the cases below show this
// works only when exactly one provider is registered.
LocalSymmetricKeySource managed(std::string reference, std::optional<std::string> provider = std::nullopt) {
    return LocalSymmetricKeySource::Managed{
        providers::ManagedSymmetricKeyReference{std::move(reference), std::move(provider)}};
}

// Provider p's modes: wrapped references and authorized release but not KEM, which the KEM cases
// rely on to make p refuse.
const std::vector<Mode> kDefaultModes = {Mode::WrappedKeyReference, Mode::AuthorizedKeyRelease};

// One table row: guidance, key source, providers and workflow label go in; a key reference and
// fill byte, or an exact error text, come out, along with the number of provider lookups.
struct ResolveCase {
    const char* name;
    std::optional<KeyTransportGuidance> guidance;
    LocalSymmetricKeySource source;
    std::vector<ProviderSpec> providers;
    std::string label;
    // Success: the reported key reference and the key's fill byte.
    std::string expected_reference;
    uint8_t expected_fill;
    // Failure: the display text ("" on success).
    std::string expected_error;
    // Total resolve_key calls in the case: 1 on each success from a managed key, and 0 on every
    // refusal, including capability refusals.
    int expected_provider_calls;
};

TEST(KeyResolution, GuidanceKeyFormAndProviderCapabilities) {
    const std::string tdf = "local TDF protection";
    const std::string env = "local envelope access";
    // Shared by both raw-delivery cases; unlike the key-form refusals it names no workflow label,
    // so it reads the same for any label.
    const std::string raw = "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow";
    // p and q differ in modes and fill, so the chosen provider shows in the result; for example
    // "kms/2" naming "q" under KEM guidance resolves with fill 0x33 and one lookup.
    const ProviderSpec p{"p", kDefaultModes, 0x22};
    const ProviderSpec q{"q", {Mode::KemEncapsulatedCek}, 0x33};
    const ResolveCase cases[] = {
        // Guidance that keeps keys local, or none at all.
        {"no guidance, inline key", std::nullopt, inline_source(), {p}, env, "local-symmetric-key", 0x11, "", 0},
        {"local_provided, inline key", guidance(Mode::LocalProvided), inline_source(), {p}, tdf, "local-tdf-key", 0x11,
         "", 0},
        {"no guidance, managed key", std::nullopt, managed("ref", "p"), {p}, env, "", 0,
         "Invalid input: local envelope access requires an inline symmetric key when key_transport.mode is "
         "local_provided; received managed key reference \"ref\"",
         0},
        {"local_provided, managed key shown escaped", guidance(Mode::LocalProvided), managed("r\"1\n"), {p}, tdf, "",
         0,
         "Invalid input: local TDF protection requires an inline symmetric key when key_transport.mode is "
         "local_provided; received managed key reference \"r\\\"1\\n\"",
         0},
        // Raw delivery is refused before the mode is looked at.
        {"local_provided permitting raw keys", guidance(Mode::LocalProvided, false), inline_source(), {p}, tdf, "", 0,
         raw, 0},
        {"wrapped permitting raw keys", guidance(Mode::WrappedKeyReference, false), managed("ref", "p"), {p}, tdf, "",
         0, raw, 0},
        // Any other mode needs a managed key.
        {"wrapped, inline key", guidance(Mode::WrappedKeyReference), inline_source(), {p}, tdf, "", 0,
         "Invalid input: local TDF protection requires a managed key reference when key_transport.mode is "
         "wrapped_key_reference",
         0},
        {"authorized release, inline key", guidance(Mode::AuthorizedKeyRelease), inline_source(), {p}, env, "", 0,
         "Invalid input: local envelope access requires a managed key reference when key_transport.mode is "
         "authorized_key_release",
         0},
        {"wrapped, named provider", guidance(Mode::WrappedKeyReference), managed("kms/1", "p"), {p, q}, tdf, "kms/1",
         0x22, "", 1},
        {"kem, the named provider lists it", guidance(Mode::KemEncapsulatedCek), managed("kms/2", "q"), {p, q}, tdf,
         "kms/2", 0x33, "", 1},
        {"the only provider, without the mode", guidance(Mode::AuthorizedKeyRelease), managed("kms/1"), {q}, tdf, "", 0,
         "Invalid input: managed symmetric key provider \"q\" does not support key_transport.mode "
         "authorized_key_release",
         0},
        {"kem, provider without it is never asked", guidance(Mode::KemEncapsulatedCek), managed("kms/1", "p"), {p, q},
         tdf, "", 0,
         "Invalid input: managed symmetric key provider \"p\" does not support key_transport.mode kem_encapsulated_cek",
         0},
        {"provider name shown escaped", guidance(Mode::WrappedKeyReference), managed("k"),
         {{"a\"b\tc", {Mode::LocalProvided}, 0x44}}, tdf, "", 0,
         "Invalid input: managed symmetric key provider \"a\\\"b\\tc\" does not support key_transport.mode "
         "wrapped_key_reference",
         0},
        {"mode anywhere in the list", guidance(Mode::AuthorizedKeyRelease), managed("k"),
         {{"x", {Mode::KemEncapsulatedCek, Mode::LocalProvided, Mode::AuthorizedKeyRelease}, 0x55}}, tdf, "k", 0x55,
         "", 1},
        // The registry's failures come back unchanged.
        {"no provider name, two registered", guidance(Mode::WrappedKeyReference), managed("k"), {p, q}, tdf, "", 0,
         "Invalid input: multiple managed symmetric key providers are registered; specify provider_name in the key "
         "source",
         0},
        {"unregistered provider", guidance(Mode::WrappedKeyReference), managed("k", "P"), {p}, tdf, "", 0,
         "Invalid input: managed symmetric key provider \"P\" is not registered", 0},
        {"no provider configured", guidance(Mode::WrappedKeyReference), managed("k"), {}, tdf, "", 0,
         "Invalid input: managed key execution requires a registered symmetric key provider, but none were "
         "configured",
         0},
    };
    // Each case gets a fresh counter, builder and client, so call counts and registered providers
    // never carry over between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = std::make_shared<std::atomic<int>>(0);
        ClientBuilder builder("http://127.0.0.1:9");
        for (const auto& spec : c.providers) {
            // Each builder call consumes the moved builder, so the result must be assigned back;
            // the providers are registered under the names the cases then refer to.
            builder = std::move(builder).with_managed_symmetric_key_provider(
                std::make_unique<CountingProvider>(spec.name, spec.modes, spec.fill, calls));
        }
        // value() assumes building succeeds even with no providers registered, which the "no
        // provider configured" case needs so that the refusal comes from resolution.
        Client client = std::move(builder).build().value();
        // The label picks the default key id: envelope access uses kDefaultSymmetricKeyId, every
        // other label the TDF default; the inline successes expect this id as the reference,
        // "local-symmetric-key" for env and "local-tdf-key" for tdf.
        const std::string_view default_id =
            c.label == env ? kDefaultSymmetricKeyId : std::string_view(kDefaultTdfKeyId);

        auto resolved = resolve_symmetric_key_for_runtime(client, c.source, c.guidance, default_id, c.label);

        if (c.expected_error.empty()) {
            // Prints the error when a success was expected, so the failing refusal is visible in
            // the test output.
            ASSERT_TRUE(resolved.ok()) << resolved.error().fmt();
            EXPECT_EQ(resolved.value().key_reference, c.expected_reference);
            // Checking the first byte and the byte at index 31 shows the key carries the expected
            // fill at both ends.
            EXPECT_EQ(resolved.value().key.bytes()[0], c.expected_fill);
            EXPECT_EQ(resolved.value().key.bytes()[31], c.expected_fill);
        } else {
            ASSERT_FALSE(resolved.ok());
            EXPECT_EQ(resolved.error().fmt(), c.expected_error);
        }
        // Checked on refusals too, so each refusal must come before any provider is asked.
        EXPECT_EQ(calls->load(), c.expected_provider_calls);
        // No reference to a provider outlives the call: only the registry's
        // and the one taken here remain.
        for (const auto& spec : c.providers) {
            // The registry hands back a shared handle to the registered provider; taking it adds
            // one owner to the registry's own.
            auto held = client.key_providers().resolve(spec.name);
            ASSERT_TRUE(held.ok());
            // A count of 2 means the registry's reference plus the one just taken; anything higher
            // would mean resolution kept a provider alive after it returned.
            EXPECT_EQ(held.value().use_count(), 2) << spec.name;
        }
    }
}

// A provider's own failure passes through unchanged, and the inline key is
// a copy: the caller's source keeps its key.
TEST(KeyResolution, ProviderFailurePassesThroughAndInlineKeysAreCopied) {
    // The in-memory provider knows only "present"; any other reference makes it fail with its own
    // message.
    providers::InMemoryManagedSymmetricKeyProvider::KeyMap keys;
    keys.emplace("present", key_of(0x66));
    Client client = ClientBuilder("http://127.0.0.1:9")
                        .with_managed_symmetric_key_provider(
                            std::make_unique<providers::InMemoryManagedSymmetricKeyProvider>("mem", std::move(keys)))
                        .build()
                        .value();
    // No provider name is given, so the registry falls back to its single provider "mem"; the
    // expected error is the provider's own text, without the workflow label.
    auto missing = resolve_symmetric_key_for_runtime(client, managed("absent"), guidance(Mode::WrappedKeyReference),
                                                     kDefaultSymmetricKeyId, "local envelope rewrap");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().fmt(),
              "Invalid input: managed symmetric key reference \"absent\" is not available from provider \"mem\"");

    // Names the provider explicitly; the test expects this provider to pass the capability check
    // for both wrapped references and authorized release.
    auto present = resolve_symmetric_key_for_runtime(client, managed("present", "mem"),
                                                     guidance(Mode::AuthorizedKeyRelease), kDefaultSymmetricKeyId,
                                                     "local envelope rewrap");
    ASSERT_TRUE(present.ok());
    EXPECT_EQ(present.value().key_reference, "present");
    EXPECT_EQ(present.value().key.bytes()[0], 0x66);

    // Kept const and alive after the inner block, so its key can still be read once the resolved
    // copy is gone.
    const LocalSymmetricKeySource source = inline_source();
    {
        auto copy = resolve_symmetric_key_for_runtime(client, source, std::nullopt, kDefaultSymmetricKeyId, "x");
        ASSERT_TRUE(copy.ok());
        // Different data pointers show the resolved key has storage of its own rather than
        // pointing into the source's inline key.
        EXPECT_NE(copy.value().key.data(), source.inline_key()->data());
    }
    // Still 0x11 after the resolved copy was destroyed, so resolving neither moved nor cleared the
    // caller's key.
    EXPECT_EQ(source.inline_key()->bytes()[0], 0x11);
}

// The service exchange for an existing TDF artifact: the policy answer is
// checked by the check of the operation asked for (a denial stops before the
// key-access plan), the plan names the managed reference or the default TDF
// key id, and the key comes from the plan's guidance.
TEST(ResolveTdfArtifactKey, AsksForItsOperationAndNamesTheKey) {
    using krovel::testing::kKeyAccessPlanRoute;
    using krovel::testing::kPolicyResolveRoute;
    // operation is sent with the policy request; key_operation is sent with the key-access plan
    // request, and the plan's decision must report it back.
    struct Case {
        const char* name;
        ProtectionOperation operation;
        KeyAccessOperation key_operation;
        LocalSymmetricKeySource source;
        bool deny;
        // For a denial the exact error text; otherwise the reference both the plan request and the
        // resolved key must carry.
        std::string expected;  // error, or the reported key reference
    };
    const Case cases[] = {
        {"protect denied", ProtectionOperation::Protect, KeyAccessOperation::Wrap, inline_source(), true,
         "Invalid input: policy resolution denied the protect operation"},
        {"access denied", ProtectionOperation::Access, KeyAccessOperation::Unwrap, inline_source(), true,
         "Invalid input: policy resolution denied the access operation"},
        {"rewrap denied", ProtectionOperation::Rewrap, KeyAccessOperation::Rewrap, inline_source(), true,
         "Invalid input: policy resolution denied the rewrap operation"},
        {"access, inline key", ProtectionOperation::Access, KeyAccessOperation::Unwrap, inline_source(), false,
         "local-tdf-key"},
        {"rewrap, managed key", ProtectionOperation::Rewrap, KeyAccessOperation::Rewrap, managed("present"), false,
         "present"},
    };
    // Only digest, size and the manifest's workload, resource and labels are filled in; the test
    // checks that digest, size and labels reach the requests unchanged.
    LocalTdfArtifact artifact;
    artifact.content_digest = "sha256:" + std::string(64, 'a');
    artifact.content_size_bytes = 5;
    LocalTdfManifest manifest;
    manifest.workload.application = "app";
    manifest.resource.kind = "doc";
    manifest.labels = {"l"};
    // A fresh fixture per case keeps the route log limited to this case's requests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krovel::testing::ServiceFixture service;
        // The merge patch turns only the policy answer into a denial; the plan route keeps its
        // default answer.
        if (c.deny) service.patch(kPolicyResolveRoute, R"({"decision":{"allow":false}})");
        providers::InMemoryManagedSymmetricKeyProvider::KeyMap keys;
        keys.emplace("present", key_of(0x66));
        // The in-memory provider holds "present", so the managed case can resolve it with fill
        // 0x66.
        const Client client =
            service.client(std::make_unique<providers::InMemoryManagedSymmetricKeyProvider>("mem", std::move(keys)));

        auto resolved = resolve_tdf_artifact_key_for_operation(client, c.source, artifact, manifest, c.operation,
                                                               c.key_operation, "local TDF test");
        const auto sent = service.requests();
        if (c.deny) {
            ASSERT_FALSE(resolved.ok());
            EXPECT_EQ(resolved.error().fmt(), c.expected);
            // Only the policy route was reached, so a denial stops the exchange before the
            // key-access plan is requested.
            EXPECT_EQ(service.routes(), std::vector<std::string>{kPolicyResolveRoute});
            continue;
        }
        ASSERT_TRUE(resolved.ok()) << resolved.error().fmt();
        EXPECT_EQ(resolved->key_material.key_reference, c.expected);
        // 0x11 for the inline source and 0x66 for the managed "present" key: the key follows the
        // source, under the plan's guidance.
        EXPECT_EQ(resolved->key_material.key.bytes()[0], c.source.is_inline() ? 0x11 : 0x66);
        EXPECT_EQ(resolved->key_access_plan.decision.operation, c.key_operation);
        // Exactly two requests in fixed order, policy resolution first and the key-access plan
        // second.
        ASSERT_EQ(service.routes(), (std::vector<std::string>{kPolicyResolveRoute, kKeyAccessPlanRoute}));
        const auto policy = sent[0].body_as<SdkPolicyResolveRequest>();
        EXPECT_EQ(policy.operation, c.operation);
        EXPECT_EQ(policy.content_digest, artifact.content_digest);
        EXPECT_EQ(policy.content_size_bytes, 5u);
        EXPECT_EQ(policy.labels, manifest.labels);
        const auto plan = sent[1].body_as<SdkKeyAccessPlanRequest>();
        EXPECT_EQ(plan.operation, c.key_operation);
        EXPECT_EQ(plan.artifact_profile, ArtifactProfile::Tdf);
        // The plan request names the key: the default TDF id "local-tdf-key" for an inline source,
        // the managed reference otherwise, and the resolved key reports the same.
        EXPECT_EQ(plan.key_reference, c.expected);
        EXPECT_EQ(plan.content_digest, artifact.content_digest);
    }
}

}  // namespace
