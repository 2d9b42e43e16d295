/*
 * Checks that the prefixed SHA-256 text matches the standard digests and that key material leaves
 * no copy behind when released. One template runs the same checks on both key types: explicit
 * wipe, move construction, move assignment, copying and destruction. Objects are built with
 * placement new in local arrays, so their bytes can still be read after the destructor has run.
 * The same approach checks an inline key source and a short SecretString, and a last test fixes
 * the debug text of a managed key reference.
 */
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/digest.hpp"
#include "crypto/secure_buffer.hpp"
#include "local/symmetric_key_source.hpp"

namespace {

using krovel::crypto::LocalSigningKey;
using krovel::crypto::LocalSymmetricKey;
using krovel::crypto::SecretString;
using krovel::crypto::sha256_prefixed;
using krovel::local::LocalSymmetricKeySource;
using krovel::providers::ManagedSymmetricKeyReference;

// Counts up from start, wrapping past 255 through the cast; pattern(1) gives 1 to 32, so byte 31
// is 32, as checked after the move below.
std::array<uint8_t, 32> pattern(uint8_t start) {
    std::array<uint8_t, 32> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(start + i);
    return a;
}

bool all_zero(const uint8_t* p) {
    for (size_t i = 0; i < 32; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(Sha256Prefixed, StandardDigestsAroundBlockBoundaries) {
    // 55 bytes is the longest input whose padding (one marker byte and an eight-byte length) still
    // fits one 64-byte block, and 56 needs a second block; 63, 64 and 65 sit around the block size
    // itself.
    const std::pair<std::string, std::string> cases[] = {
        {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "sha256:9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "sha256:b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "sha256:7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "sha256:ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "sha256:635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& [input, digest] : cases) {
        const std::string got = sha256_prefixed(input);
        EXPECT_EQ(got, digest) << input.size();
        // 71 is the seven characters of "sha256:" plus 64 hex digits.
        EXPECT_EQ(got.size(), 71u);
    }
}

template <class Key>
void check_wiping() {
    const auto bytes = pattern(1);

    Key k(bytes);
    EXPECT_EQ(std::vector<uint8_t>(k.data(), k.data() + 32), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    k.wipe();
    EXPECT_TRUE(all_zero(k.data()));

    // Moving from a key wipes the source; the destination holds the bytes.
    Key a(bytes);
    Key b(std::move(a));
    EXPECT_TRUE(all_zero(a.data()));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.data()[31], 32);

    Key c(pattern(100));
    // c starts from pattern(100), so a first byte of 1 afterwards shows the bytes came from b.
    c = std::move(b);
    EXPECT_TRUE(all_zero(b.data()));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.data()[0], 1);

    // Copies are independent: wiping one leaves the other.
    Key d(c);
    c.wipe();
    EXPECT_EQ(d.data()[0], 1);

    // Destruction wipes the storage before it is given back.
    alignas(Key) unsigned char storage[sizeof(Key)];
    // The key lives in a local array, so the explicit destructor call ends it without giving the
    // memory back, and its bytes can still be read.
    Key* p = new (storage) Key(bytes);
    const uint8_t* raw = p->data();
    p->~Key();
    EXPECT_TRUE(all_zero(raw));
}

TEST(KeyMaterial, SymmetricKeyWipesOnEveryRelease) { check_wiping<LocalSymmetricKey>(); }
TEST(KeyMaterial, SigningKeyWipesOnEveryRelease) { check_wiping<LocalSigningKey>(); }

TEST(KeyMaterial, ReleasingInlineSourceWipesItsKey) {
    alignas(LocalSymmetricKeySource) unsigned char storage[sizeof(LocalSymmetricKeySource)];
    // pattern(9) makes the first byte 9, so the zero check below shows that ending the source
    // wiped the key it held.
    auto* src = new (storage) LocalSymmetricKeySource(LocalSymmetricKeySource::Inline{LocalSymmetricKey(pattern(9))});
    ASSERT_TRUE(src->is_inline());
    const uint8_t* raw = src->inline_key()->data();
    EXPECT_EQ(raw[0], 9);
    src->~LocalSymmetricKeySource();
    EXPECT_TRUE(all_zero(raw));
}

// Searches only the object's own bytes, not memory it points to, so it finds text held in place.
bool holds(const void* object, size_t size, std::string_view text) {
    const std::string_view bytes(static_cast<const char*>(object), size);
    return bytes.find(text) != std::string_view::npos;
}

// A secret short enough to live inside the string object itself is wiped
// with the object, and moving it out leaves no copy behind.
TEST(KeyMaterial, SecretStringWipesShortTextsHeldInPlace) {
    const std::string_view secret = "tok-0123456789";  // fits the in-place buffer

    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    auto* s = new (storage) SecretString(secret);
    // Without this, the later checks would pass even if the text were stored outside the object.
    ASSERT_TRUE(holds(storage, sizeof storage, secret));
    s->~SecretString();
    EXPECT_FALSE(holds(storage, sizeof storage, secret));

    SecretString a(secret);
    SecretString b(std::move(a));
    EXPECT_FALSE(holds(&a, sizeof a, secret));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::string_view(b), secret);

    SecretString c("other");
    c = std::move(b);
    EXPECT_FALSE(holds(&b, sizeof b, secret));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::string_view(c), secret);
}

TEST(KeyMaterial, ManagedReferenceDebugForm) {
    const std::pair<ManagedSymmetricKeyReference, std::string> cases[] = {
        {{"k\"1", std::nullopt}, R"(ManagedSymmetricKeyReference { key_reference: "k\"1", provider_name: None })"},
        {{"k", "p"}, R"(ManagedSymmetricKeyReference { key_reference: "k", provider_name: Some("p") })"},
        {{"a\\b\n", "t\x01\u00e9"},
         "ManagedSymmetricKeyReference { key_reference: \"a\\\\b\\n\", provider_name: Some(\"t\\u{1}\u00e9\") }"},
    };
    for (const auto& [ref, text] : cases) EXPECT_EQ(ref.debug(), text);
}

}  // namespace
