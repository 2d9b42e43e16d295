// Envelope sealing and opening: the associated data and artifact bytes
// (golden, under a fixed nonce), round trips, and every change to an
// artifact mapped to the failure it meets first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "json/json.hpp"
#include "local/envelope.hpp"
#include "support/artifact_fixture.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using krovel::testing::bytes_of;
using krovel::testing::fixture_key;
using krovel::testing::fixture_nonce;
using krovel::testing::fixture_prepared;
using krovel::testing::fixture_request;
using krovel::testing::kFixturePlaintext;
using krovel::testing::text_of;

// Computed apart from this library (Python's json and cryptography) from the
// fixture's inputs and nonce c0..cb.
const std::string kGoldenEnvelope =
    R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"tenant-1",)"
    R"("raw_cid":"sha256:b4577ba15310ff57be9a5797ba53fc5d1b5765c363ee31f972620bfa85eab7bd",)"
    R"("content_digest":"sha256:b4577ba15310ff57be9a5797ba53fc5d1b5765c363ee31f972620bfa85eab7bd",)"
    R"("content_size_bytes":15,"workload":{"application":"app","environment":"prod","component":null},)"
    R"("resource":{"kind":"document","id":"doc-1","mime_type":null},"purpose":"audit","labels":["l2","l1"],)"
    R"("attributes":{"a":"1","b":"2"},"binding_targets":["tenant_id","labels"],)"
    R"("binding_hash":"sha256:5ba029bde3d1c8f4891a9eecc4e35532e59cfb614b5e034973b84ccae3461185",)"
    R"("nonce_b64":"wMHCw8TFxsfIycrL","aad_hash":"sha256:13ab3f27e93c34fd9aa8ec6d417364f22be50b4d2b28a03fa59bccbf785a2e16",)"
    R"("ciphertext_b64":"aC1LCxhUtj/qrZTEU8+cO2LaG3ql/KzDRPW6c3u0pQ=="})";

// The cipher's own failure text. Every sealing or opening failure in these tests ends with it,
// after a prefix that names the step.
const std::string kCipherFailure = "AES-256-GCM operation failed";

template <class T>
std::string outcome(const Result<T>& r) {
    // Reduces a result to "ok" or to its formatted error, so success and each failure compare as a
    // single string.
    return r.ok() ? "ok" : r.error().fmt();
}

// Seals with the fixture key, using a preparation built from the same plaintext and an envelope
// request. The nonce comes from the test seam when one is installed.
LocalEnvelopeArtifact seal(std::span<const uint8_t> plaintext) {
    const auto request = fixture_request(ArtifactProfile::Envelope);
    auto artifact = encrypt_envelope_artifact(fixture_key(), plaintext, fixture_prepared(plaintext, request), request);
    EXPECT_TRUE(artifact.ok()) << artifact.error().fmt();
    return std::move(artifact).value();
}

// Parses the golden text, so opening tests start from fixed bytes rather than from a seal under a
// fresh nonce.
LocalEnvelopeArtifact golden() {
    auto r = json::read_bytes<LocalEnvelopeArtifact>(kGoldenEnvelope);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// Recomputes aad_hash over the current clear fields, so that a change passes the AAD check and
// meets the next check instead.
void rehash(LocalEnvelopeArtifact& a) { a.aad_hash = crypto::sha256_prefixed(envelope_aad_bytes(a)); }

// Sets `binding_hash` to the binding of the artifact's own clear fields,
// then `aad_hash` to match.
void rebind(LocalEnvelopeArtifact& a) {
    const LocalContentBinding content{a.tenant_id, a.content_digest, a.content_size_bytes, a.raw_cid};
    const LocalProtectionRequest request{a.workload, a.resource, std::nullopt, a.purpose, a.labels, a.attributes};
    // The targets are passed in their stored order, so reordering them changes the record that is
    // hashed.
    a.binding_hash = build_local_artifact_binding(content, request, a.binding_targets).binding_hash;
    rehash(a);
}

TEST(EnvelopeAad, BytesAreTheCompactRecord) {
    // Only the required fields are set. The expected record shows unset optionals as null and
    // empty containers as [] and {}. It holds artifact_profile without it being set here, and
    // leaves out the nonce, size, ciphertext, version and aad_hash.
    LocalEnvelopeArtifact artifact;
    artifact.tenant_id = "t";
    artifact.raw_cid = "c";
    artifact.content_digest = "c";
    artifact.workload.application = "a";
    artifact.resource.kind = "k";
    artifact.binding_targets = {"x"};
    artifact.binding_hash = "b";
    // A marker value, showing that the nonce stays out of the associated data.
    artifact.nonce_b64 = "not in the associated data";
    EXPECT_EQ(envelope_aad_bytes(artifact),
              R"({"tenant_id":"t","raw_cid":"c","content_digest":"c","artifact_profile":"envelope",)"
              R"("workload":{"application":"a","environment":null,"component":null},)"
              R"("resource":{"kind":"k","id":null,"mime_type":null},"purpose":null,"labels":[],"attributes":{},)"
              R"("binding_targets":["x"],"binding_hash":"b"})");
}

TEST(EnvelopeSealing, GoldenArtifactUnderAFixedNonce) {
    // The single fixed nonce the golden text was computed with.
    const crypto::GcmNonce nonces[] = {fixture_nonce(0xc0)};
    crypto::test_seam::ScopedTestNonces fixed(nonces);
    const LocalEnvelopeArtifact artifact = seal(bytes_of(kFixturePlaintext));
    // Each seal draws exactly one nonce.
    EXPECT_EQ(fixed.drawn(), 1u);
    EXPECT_EQ(artifact.serialize(), kGoldenEnvelope);
    // The artifact's own serializer and the generic JSON writer must agree byte for byte.
    EXPECT_EQ(json::to_json(artifact), kGoldenEnvelope);
    // Parsing the golden text and serializing it again must lose nothing.
    EXPECT_EQ(golden().serialize(), kGoldenEnvelope);
}

TEST(EnvelopeSealing, RoundTrips) {
    // Sizes include empty content, one byte, the adjacent pair 49152 and 49153, and 1 MiB.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{49152}, size_t{49153}, size_t{1} << 20}) {
        std::string plaintext(n, '\0');
        // A position-dependent byte pattern, so bytes that are reordered or dropped are noticed.
        for (size_t i = 0; i < n; ++i) plaintext[i] = static_cast<char>(i * 17 + 3);
        const LocalEnvelopeArtifact artifact = seal(bytes_of(plaintext));
        // A 12-byte nonce encodes to 16 base64 characters.
        EXPECT_EQ(artifact.nonce_b64.size(), 16u);
        // The ciphertext is the plaintext plus a 16-byte tag. For n = 0 that is 16 bytes, or 24
        // characters.
        EXPECT_EQ(artifact.ciphertext_b64.size(), base64::encoded_length(n + 16)) << n;
        auto opened = decrypt_envelope_artifact(fixture_key(), artifact);
        ASSERT_TRUE(opened.ok()) << n << ": " << opened.error().fmt();
        EXPECT_EQ(text_of(*opened), plaintext) << n;
        auto reread = json::read_bytes<LocalEnvelopeArtifact>(artifact.serialize());
        ASSERT_TRUE(reread.ok());
        EXPECT_EQ(reread->serialize(), artifact.serialize());
    }
}

TEST(EnvelopeSealing, EverySealDrawsAFreshNonce) {
    LocalEnvelopeArtifact a = seal(bytes_of(kFixturePlaintext));
    LocalEnvelopeArtifact b = seal(bytes_of(kFixturePlaintext));
    EXPECT_NE(a.nonce_b64, b.nonce_b64);
    EXPECT_NE(a.ciphertext_b64, b.ciphertext_b64);
    // Every other field is equal.
    b.nonce_b64 = a.nonce_b64;
    b.ciphertext_b64 = a.ciphertext_b64;
    EXPECT_EQ(a.serialize(), b.serialize());
}

TEST(EnvelopeSealing, FailingRandomSourceFailsTheSeal) {
    // Gives the seam no nonces to draw, so obtaining a nonce fails. The failure surfaces as a
    // server error that wraps the cipher text.
    crypto::test_seam::ScopedTestNonces none({});
    const auto request = fixture_request(ArtifactProfile::Envelope);
    const auto plaintext = bytes_of(kFixturePlaintext);
    EXPECT_EQ(outcome(encrypt_envelope_artifact(fixture_key(), plaintext, fixture_prepared(plaintext, request), request)),
              "Server error: local envelope encryption failed: " + kCipherFailure);
}

// Each change to a sealed artifact, with the first failure the opening meets:
// the AAD hash, the binding hash, the nonce text, the ciphertext text, the
// nonce length, the tag.
TEST(EnvelopeOpening, ChangedArtifacts) {
    const std::string aad_mismatch =
        "Invalid input: local envelope artifact AAD hash does not match the embedded metadata binding";
    const std::string binding_mismatch =
        "Invalid input: local envelope binding hash does not match the embedded metadata binding";
    const std::string open_failed = "Server error: local envelope decryption failed: " + kCipherFailure;
    // Valid base64 that decodes to 16 bytes, so this case fails on the nonce length and not on
    // decoding.
    const std::string sixteen_bytes = base64::encode(std::string(16, 'n'));
    struct Case {
        const char* name;
        std::function<void(LocalEnvelopeArtifact&)> change;
        std::string expected;
    };
    // Each case starts from the golden artifact. A label added alone fails the AAD hash; with
    // aad_hash recomputed it fails the binding; with both recomputed it fails only at the tag. A
    // ciphertext shorter than the tag gets the same cipher failure, not a length error.
    const Case cases[] = {
        {"unchanged", [](auto&) {}, "ok"},
        {"label added", [](auto& a) { a.labels.push_back("l3"); }, aad_mismatch},
        {"label added, aad_hash recomputed", [](auto& a) { a.labels.push_back("l3"); rehash(a); }, binding_mismatch},
        {"label added, binding and aad_hash recomputed", [](auto& a) { a.labels.push_back("l3"); rebind(a); },
         open_failed},
        {"tenant_id", [](auto& a) { a.tenant_id = "tenant-2"; }, aad_mismatch},
        {"raw_cid", [](auto& a) { a.raw_cid = "x"; }, aad_mismatch},
        {"content_digest", [](auto& a) { a.content_digest = "x"; }, aad_mismatch},
        {"workload", [](auto& a) { a.workload.component = "c"; }, aad_mismatch},
        {"resource", [](auto& a) { a.resource.mime_type = "text/plain"; }, aad_mismatch},
        {"purpose", [](auto& a) { a.purpose.reset(); }, aad_mismatch},
        {"attribute", [](auto& a) { a.attributes["a"] = "9"; }, aad_mismatch},
        {"binding_targets reordered", [](auto& a) { std::swap(a.binding_targets[0], a.binding_targets[1]); },
         aad_mismatch},
        {"binding_hash", [](auto& a) { a.binding_hash = ""; }, aad_mismatch},
        {"binding_hash, aad_hash recomputed", [](auto& a) { a.binding_hash = ""; rehash(a); }, binding_mismatch},
        {"aad_hash", [](auto& a) { a.aad_hash[7] = 'f'; }, aad_mismatch},
        {"content_size_bytes: not in the AAD, in the binding", [](auto& a) { a.content_size_bytes = 14; },
         binding_mismatch},
        {"content_size_bytes, binding and aad_hash recomputed",
         [](auto& a) { a.content_size_bytes = 14; rebind(a); }, open_failed},
        {"not covered: version and profile",
         [](auto& a) {
             // Neither field is in the AAD record or the binding, so the artifact still opens.
             a.version = 2;
             a.artifact_profile = ArtifactProfile::Tdf;
         },
         "ok"},
        {"nonce not base64", [](auto& a) { a.nonce_b64 = "wMHCw8TFxsfIycr"; },
         "Serialization error: failed to decode local envelope nonce: Invalid padding"},
        {"nonce of 16 bytes", [&](auto& a) { a.nonce_b64 = sixteen_bytes; },
         "Serialization error: local envelope nonce must be 12 bytes"},
        {"nonce of 16 bytes and ciphertext not base64: the ciphertext comes first",
         [&](auto& a) { a.nonce_b64 = sixteen_bytes; a.ciphertext_b64 += "="; },
         "Serialization error: failed to decode local envelope ciphertext: Invalid symbol 61, offset 42."},
        {"both texts not base64: the nonce comes first",
         [](auto& a) { a.nonce_b64 = "#"; a.ciphertext_b64 = "#"; },
         "Serialization error: failed to decode local envelope nonce: Invalid symbol 35, offset 0."},
        {"another nonce", [](auto& a) { a.nonce_b64 = "wMHCw8TFxsfIycrK"; }, open_failed},
        {"ciphertext flipped", [](auto& a) { a.ciphertext_b64[5] = 'A'; }, open_failed},
        {"ciphertext empty", [](auto& a) { a.ciphertext_b64.clear(); }, open_failed},
        {"ciphertext of 15 bytes", [](auto& a) { a.ciphertext_b64 = base64::encode(std::string(15, 'c')); },
         open_failed},
        {"ciphertext truncated to its tag", [](auto& a) { a.ciphertext_b64 = a.ciphertext_b64.substr(0, 20) + "AA=="; },
         open_failed},
        {"ciphertext over-long", [](auto& a) { a.ciphertext_b64 = "AAAA" + a.ciphertext_b64; }, open_failed},
    };
    for (const auto& c : cases) {
        LocalEnvelopeArtifact a = golden();
        c.change(a);
        // The case name is printed on failure, since this loop has no SCOPED_TRACE.
        EXPECT_EQ(outcome(decrypt_envelope_artifact(fixture_key(), a)), c.expected) << c.name;
    }
}

// A different key passes every metadata check, so only the tag check fails.
TEST(EnvelopeOpening, AnotherKeyFailsAtTheTag) {
    EXPECT_EQ(outcome(decrypt_envelope_artifact(fixture_key(9), golden())),
              "Server error: local envelope decryption failed: " + kCipherFailure);
}

}  // namespace
