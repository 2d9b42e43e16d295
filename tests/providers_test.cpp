#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/in_memory_provider.hpp"
#include "providers/registry.hpp"

namespace {

using krovel::KeyTransportMode;
using krovel::SdkError;
using krovel::crypto::LocalSymmetricKey;
using krovel::providers::InMemoryManagedSymmetricKeyProvider;
using krovel::providers::ManagedSymmetricKeyProviderRegistry;
using krovel::providers::ManagedSymmetricKeyReference;

LocalSymmetricKey key_of(uint8_t fill) {
    std::array<uint8_t, 32> b{};
    b.fill(fill);
    return LocalSymmetricKey(b);
}

std::shared_ptr<InMemoryManagedSymmetricKeyProvider> provider(std::string name, uint8_t fill = 1) {
    InMemoryManagedSymmetricKeyProvider::KeyMap keys;
    keys.emplace("k1", key_of(fill));
    return std::make_shared<InMemoryManagedSymmetricKeyProvider>(std::move(name), std::move(keys));
}

struct LookupCase {
    const char* name;
    std::vector<std::pair<std::string, uint8_t>> registered;  // name and the fill of its key
    std::optional<std::string> requested;
    uint8_t expected_fill;     // 0 when the lookup fails
    std::string expected_error;
};

TEST(ProviderRegistry, LookupOrder) {
    const LookupCase cases[] = {
        {"named entry", {{"a", 1}, {"b", 2}}, "b", 2, ""},
        {"last registration of a name wins, named", {{"a", 1}, {"a", 2}}, "a", 2, ""},
        {"last registration of a name wins, unnamed", {{"a", 1}, {"a", 2}}, std::nullopt, 2, ""},
        {"sole provider whatever its name", {{"a", 1}}, std::nullopt, 1, ""},
        {"empty name looked up like any other", {{"", 3}, {"a", 1}}, "", 3, ""},
        {"names are case-sensitive", {{"a", 1}}, "A", 0,
         "Invalid input: managed symmetric key provider \"A\" is not registered"},
        {"no fallback to the sole provider", {{"a", 1}}, "b", 0,
         "Invalid input: managed symmetric key provider \"b\" is not registered"},
        {"named lookup in an empty registry", {}, "a", 0,
         "Invalid input: managed symmetric key provider \"a\" is not registered"},
        {"requested name escaped", {}, "x\"y\nz", 0,
         "Invalid input: managed symmetric key provider \"x\\\"y\\nz\" is not registered"},
        {"no name, none registered", {}, std::nullopt, 0,
         "Invalid input: managed key execution requires a registered symmetric key provider, but none were "
         "configured"},
        {"no name, several registered", {{"a", 1}, {"b", 2}}, std::nullopt, 0,
         "Invalid input: multiple managed symmetric key providers are registered; specify provider_name in the "
         "key source"},
    };
    for (const auto& c : cases) {
        ManagedSymmetricKeyProviderRegistry registry;
        for (const auto& [name, fill] : c.registered) registry.register_arc(provider(name, fill));
        std::optional<std::string_view> requested;
        if (c.requested) requested = *c.requested;
        auto found = registry.resolve(requested);
        if (c.expected_fill == 0) {
            ASSERT_FALSE(found.ok()) << c.name;
            EXPECT_EQ(found.error().kind(), SdkError::Kind::InvalidInput) << c.name;
            EXPECT_EQ(found.error().fmt(), c.expected_error) << c.name;
            continue;
        }
        ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().fmt();
        auto key = found.value()->resolve_key({"k1", std::nullopt});
        ASSERT_TRUE(key.ok()) << c.name;
        EXPECT_EQ(key->data()[0], c.expected_fill) << c.name;
    }
}

TEST(ProviderRegistry, ReplacedProviderIsReleasedAndResolvedOneOutlivesRegistry) {
    auto first = provider("a", 1);
    std::weak_ptr<InMemoryManagedSymmetricKeyProvider> watch = first;
    std::shared_ptr<const krovel::providers::ManagedSymmetricKeyProvider> held;
    {
        ManagedSymmetricKeyProviderRegistry registry;
        registry.register_arc(std::move(first));
        registry.register_arc(provider("a", 2));
        EXPECT_TRUE(watch.expired());
        held = registry.resolve("a").value();
    }
    auto key = held->resolve_key({"k1", std::nullopt});
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->data()[0], 2);
}

TEST(InMemoryProvider, TransportModes) {
    using M = KeyTransportMode;
    EXPECT_EQ(provider("p")->capabilities(), (std::vector<M>{M::WrappedKeyReference, M::AuthorizedKeyRelease}));

    auto p = provider("p");
    p->with_supported_transport_modes(
        {M::AuthorizedKeyRelease, M::AuthorizedKeyRelease, M::WrappedKeyReference, M::AuthorizedKeyRelease});
    EXPECT_EQ(p->capabilities(),
              (std::vector<M>{M::AuthorizedKeyRelease, M::WrappedKeyReference, M::AuthorizedKeyRelease}));

    p->with_supported_transport_modes({});
    EXPECT_TRUE(p->capabilities().empty());
}

TEST(InMemoryProvider, ResolvesIndependentCopiesByExactReference) {
    auto p = provider("vault");
    auto a = p->resolve_key({"k1", std::string("ignored")});
    auto b = p->resolve_key({"k1", std::nullopt});
    ASSERT_TRUE(a.ok() && b.ok());
    a->wipe();
    EXPECT_EQ(b->data()[0], 1);
    EXPECT_EQ(p->resolve_key({"k1", std::nullopt})->data()[31], 1);

    auto missing = p->resolve_key({"K1", std::nullopt});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().fmt(),
              "Invalid input: managed symmetric key reference \"K1\" is not available from provider \"vault\"");

    InMemoryManagedSymmetricKeyProvider empty("e", {});
    EXPECT_EQ(empty.resolve_key({"", std::nullopt}).error().fmt(),
              "Invalid input: managed symmetric key reference \"\" is not available from provider \"e\"");
}

}  // namespace
