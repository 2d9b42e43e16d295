// TDF sealing and opening: the associated data and artifact bytes (golden,
// under fixed nonces), round trips, and every change to an artifact mapped
// to the failure it meets first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "json/json.hpp"
#include "local/tdf.hpp"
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
// fixture's inputs, manifest nonce a0..ab and payload nonce b0..bb.
const std::string kGoldenTdf =
    R"({"version":1,"meta_version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm","tenant_id":"tenant-1",)"
    R"("raw_cid":"sha256:b4577ba15310ff57be9a5797ba53fc5d1b5765c363ee31f972620bfa85eab7bd",)"
    R"("content_digest":"sha256:b4577ba15310ff57be9a5797ba53fc5d1b5765c363ee31f972620bfa85eab7bd",)"
    R"("content_size_bytes":15,"manifest_digest":"sha256:893a86afc8f650a071cc5af5b9b5940a88b853484c0c6dc951e3fc86afcb0818",)"
    R"("binding_targets":["tenant_id","labels"],)"
    R"("binding_hash":"sha256:5ba029bde3d1c8f4891a9eecc4e35532e59cfb614b5e034973b84ccae3461185",)"
    R"("policy_context":{"workload":{"application":"app","environment":"prod","component":null},)"
    R"("resource":{"kind":"document","id":"doc-1","mime_type":null},"purpose":"audit","labels":["l2","l1"],)"
    R"("attributes":{"a":"1","b":"2"}},"manifest_nonce_b64":"oKGio6Slpqeoqaqr",)"
    R"("manifest_ciphertext_b64":"nToLQjegbtADAaXpfFihrgDAMHPzwysD8iwcpB7bBSP+VCKR2UshUjHxYaZ9WLnbN2kpLED8OB0uM3sxyhXr)"
    R"(xJaG6xpcyZnM1pCaa+C7vtmoKZHf56rwFIpXBLjV9S7h4uFF3yGCrfL6+Txy4eeOBRVyTYyzXPZZcLun1NF3yCOwfdwC/2DwYkUpkfh3aKv0)"
    R"(6azJAsry1q6RrN+Qw7QWEZ06c4OURmJ6syh2Dk2zwpUFT5/tdgPdHLj5VFh+uD1mFhpuq0Lrmd/RID2GMO1Z6vO0b9i9lxTaNm2e",)"
    R"("payload_nonce_b64":"sLGys7S1tre4ubq7","payload_ciphertext_b64":"8TA2x4Phmz41jP7ErD78igGbm5HpsS6Yc1AFEo5R8Q==",)"
    R"("aad_hash":"sha256:628824b77c2fb71c462ed9a2172b2457afb9a453c897ac4063eccbcbf9e287b1"})";

// Every failed AES-256-GCM step reports this same text, whether the tag does not match or no nonce
// could be drawn. The tests append it after the prefix naming which text and which direction
// failed.
const std::string kCipherFailure = "AES-256-GCM operation failed";

// Reduces a Result to "ok" or to its full formatted error, category prefix included ("Invalid
// input: ", "Server error: "), so each case compares a single string.
template <class T>
std::string outcome(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().fmt();
}

// Seals `plaintext` under the fixture key with a TDF request, prepared from both the plaintext and
// that request. `meta_version` is passed through so a test can see where it lands in the artifact.
LocalTdfArtifact seal(std::span<const uint8_t> plaintext, uint64_t meta_version = 1) {
    const auto request = fixture_request(ArtifactProfile::Tdf);
    auto artifact = encrypt_tdf_artifact(fixture_key(), plaintext, fixture_prepared(plaintext, request), request,
                                         meta_version);
    EXPECT_TRUE(artifact.ok()) << artifact.error().fmt();
    return std::move(artifact).value();
}

// Parses the golden bytes back into an artifact. The opening tests start every case from a fresh
// copy of it, so each change begins from known bytes under known nonces.
LocalTdfArtifact golden() {
    auto r = json::read_bytes<LocalTdfArtifact>(kGoldenTdf);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// Sets `aad_hash` to the digest of the artifact's own clear fields.
void rehash(LocalTdfArtifact& a) {
    // These six fields are the only inputs of the AAD record. The profile is not an argument: the
    // record always reads "tdf". So a changed `artifact_profile`, `version` or `meta_version`
    // leaves this hash as it was.
    a.aad_hash = crypto::sha256_prefixed(tdf_aad_bytes(a.tenant_id, a.raw_cid, a.content_digest, a.content_size_bytes,
                                                       a.manifest_digest, a.binding_hash));
}

// Seals `manifest_bytes` as the artifact's manifest, under the artifact's key
// and current AAD, with its digest made the artifact's `manifest_digest`.
void reseal_manifest(LocalTdfArtifact& a, std::string_view manifest_bytes, bool update_digest) {
    // With `update_digest` false the golden digest stays in place. The new manifest then opens
    // under its tag but fails the comparison with `manifest_digest`, which is the "digest differs"
    // case.
    if (update_digest) a.manifest_digest = crypto::sha256_prefixed(manifest_bytes);
    // The hash is made again before the AAD is built, so the opening passes the AAD-hash check and
    // reaches the tag and the digest with the new values.
    rehash(a);
    const std::string aad = tdf_aad_bytes(a.tenant_id, a.raw_cid, a.content_digest, a.content_size_bytes,
                                          a.manifest_digest, a.binding_hash);
    // One fixed nonce is written for both texts. The opening reads each text's nonce from its own
    // field, so reusing it here changes no outcome.
    const crypto::GcmNonce nonce = fixture_nonce(0x40);
    // The buffer holds the ciphertext followed by the tag: plaintext length plus `kGcmTagLength`
    // bytes.
    std::vector<uint8_t> sealed(manifest_bytes.size() + crypto::kGcmTagLength);
    // An ASSERT in a void helper returns only from the helper. The calling test goes on and fails
    // at its own comparison.
    ASSERT_TRUE(crypto::gcm_seal(fixture_key(), nonce, bytes_of(aad), bytes_of(manifest_bytes), sealed));
    a.manifest_nonce_b64 = base64::encode(nonce);
    a.manifest_ciphertext_b64 = base64::encode(sealed);
    // The payload was sealed under the old AAD; reseal it too.
    std::vector<uint8_t> payload(kFixturePlaintext.size() + crypto::kGcmTagLength);
    // The fixture plaintext is what the golden artifact carries, so `content_digest` and
    // `content_size_bytes` still describe the new payload.
    ASSERT_TRUE(crypto::gcm_seal(fixture_key(), nonce, bytes_of(aad), bytes_of(kFixturePlaintext), payload));
    a.payload_nonce_b64 = base64::encode(nonce);
    a.payload_ciphertext_b64 = base64::encode(payload);
}

// The AAD is compact JSON with a fixed key order. `artifact_profile` always sits between
// `manifest_digest` and `binding_hash`, whatever the argument order.
TEST(TdfAad, BytesAreTheCompactRecord) {
    EXPECT_EQ(tdf_aad_bytes("t", "c", "c", 5, "m", "b"),
              R"({"tenant_id":"t","raw_cid":"c","content_digest":"c","content_size_bytes":5,"manifest_digest":"m",)"
              R"("artifact_profile":"tdf","binding_hash":"b"})");
    // A quote inside a value is escaped. 18446744073709551615 (2^64 - 1) is written out in full,
    // with no rounding through a floating-point number.
    const std::string quoted = tdf_aad_bytes("t\"x", "c", "c", 18446744073709551615u, "m", "b");
    EXPECT_EQ(quoted, R"({"tenant_id":"t\"x","raw_cid":"c","content_digest":"c","content_size_bytes":18446744073709551615,)"
                      R"("manifest_digest":"m","artifact_profile":"tdf","binding_hash":"b"})");
}

TEST(TdfSealing, GoldenArtifactUnderFixedNonces) {
    // The manifest takes the first nonce drawn and the payload the second. The
    // failing-random-source test shows the same order: no nonce fails the manifest, one nonce
    // fails the payload.
    const crypto::GcmNonce nonces[] = {fixture_nonce(0xa0), fixture_nonce(0xb0)};
    crypto::test_seam::ScopedTestNonces fixed(nonces);
    const LocalTdfArtifact artifact = seal(bytes_of(kFixturePlaintext));
    // Exactly two nonces are drawn per seal, one for each text.
    EXPECT_EQ(fixed.drawn(), 2u);
    EXPECT_EQ(artifact.serialize(), kGoldenTdf);
    // Both writers, the artifact's own `serialize` and the generic JSON writer, must produce the
    // golden bytes.
    EXPECT_EQ(json::to_json(artifact), kGoldenTdf);
    // Read back and written again: the same bytes.
    EXPECT_EQ(golden().serialize(), kGoldenTdf);
}

TEST(TdfSealing, RoundTrips) {
    // The sizes cover empty, one byte and a GCM block. They also sit around 49152 = 3 × 16384
    // bytes, whose base64 is exactly 65536 characters, with 98305 one past twice that, and 1 MiB.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{49151}, size_t{49152}, size_t{49153},
                           size_t{98305}, size_t{1} << 20}) {
        std::string plaintext(n, '\0');
        // 131 is odd, so i * 131 + 7 runs through all 256 byte values every 256 bytes. For example
        // i = 0 gives 7 and i = 1 gives 138. The plaintext therefore contains NUL and high bytes.
        for (size_t i = 0; i < n; ++i) plaintext[i] = static_cast<char>(i * 131 + 7);
        const LocalTdfArtifact artifact = seal(bytes_of(plaintext));
        // The ciphertext is as long as the plaintext plus a 16-byte tag. For n = 0 that is 16
        // bytes, which base64 writes as 24 characters.
        EXPECT_EQ(artifact.payload_ciphertext_b64.size(), base64::encoded_length(n + 16)) << n;
        // A 12-byte nonce is 16 base64 characters, with no padding.
        EXPECT_EQ(artifact.manifest_nonce_b64.size(), 16u);
        auto payload = decrypt_tdf_payload(fixture_key(), artifact);
        ASSERT_TRUE(payload.ok()) << n << ": " << payload.error().fmt();
        EXPECT_EQ(text_of(*payload), plaintext) << n;
        auto manifest = decrypt_tdf_manifest(fixture_key(), artifact);
        ASSERT_TRUE(manifest.ok()) << manifest.error().fmt();
        ASSERT_TRUE(artifact.policy_context.has_value());
        // The decrypted manifest equals the policy context the artifact carries in clear.
        EXPECT_TRUE(*manifest == *artifact.policy_context);
        EXPECT_EQ(outcome(ensure_local_tdf_binding_matches_manifest(artifact, *manifest)), "ok");
        EXPECT_EQ(outcome(ensure_local_tdf_policy_context_matches_manifest(*artifact.policy_context, *manifest)), "ok");
        // The artifact's own bytes read back to an artifact that opens.
        auto reread = json::read_bytes<LocalTdfArtifact>(artifact.serialize());
        ASSERT_TRUE(reread.ok());
        EXPECT_EQ(reread->serialize(), artifact.serialize());
    }
}

TEST(TdfSealing, EverySealDrawsFreshNonces) {
    // No nonces are fixed here, so both seals draw from the real random source.
    const LocalTdfArtifact a = seal(bytes_of(kFixturePlaintext), 3);
    const LocalTdfArtifact b = seal(bytes_of(kFixturePlaintext), 3);
    EXPECT_NE(a.manifest_nonce_b64, a.payload_nonce_b64);
    EXPECT_NE(a.manifest_nonce_b64, b.manifest_nonce_b64);
    EXPECT_NE(a.payload_nonce_b64, b.payload_nonce_b64);
    EXPECT_NE(a.payload_ciphertext_b64, b.payload_ciphertext_b64);
    // The digests, the AAD hash and the binding hash depend only on the inputs, so two seals of
    // the same plaintext agree on them.
    EXPECT_EQ(a.manifest_digest, b.manifest_digest);
    EXPECT_EQ(a.aad_hash, b.aad_hash);
    EXPECT_EQ(a.binding_hash, b.binding_hash);
    // `meta_version` is recorded as given. It is not part of the AAD record.
    EXPECT_EQ(a.meta_version, 3u);
}

// When the random source cannot deliver, the seal that needed the nonce
// fails and no artifact is made.
TEST(TdfSealing, FailingRandomSourceFailsTheSeal) {
    struct Case {
        const char* name;
        size_t nonces_available;
        std::string expected;
    };
    // The seal draws the manifest's nonce first. With 0 nonces available the manifest seal fails;
    // with 1 the manifest seals and the payload fails. Either way the error is a server error and
    // no artifact is returned.
    const Case cases[] = {
        {"no nonce for the manifest", 0, "Server error: local TDF manifest encryption failed: " + kCipherFailure},
        {"no nonce for the payload", 1, "Server error: local TDF payload encryption failed: " + kCipherFailure},
    };
    const crypto::GcmNonce nonces[] = {fixture_nonce(1)};
    for (const auto& c : cases) {
        // `first` takes 0 or 1 of the single fixture nonce. Once the scoped source runs dry, the
        // next draw fails.
        crypto::test_seam::ScopedTestNonces fixed(std::span<const crypto::GcmNonce>(nonces).first(c.nonces_available));
        const auto request = fixture_request(ArtifactProfile::Tdf);
        const auto plaintext = bytes_of(kFixturePlaintext);
        EXPECT_EQ(outcome(encrypt_tdf_artifact(fixture_key(), plaintext, fixture_prepared(plaintext, request), request, 1)),
                  c.expected)
            << c.name;
    }
}

// Each change to a sealed artifact, with the first failure each opening
// meets: the AAD hash before any base64, the nonce text before the
// ciphertext text before the nonce length, and the tag last.
TEST(TdfOpening, ChangedArtifacts) {
    // A broken binding is an invalid-input error. A failed tag is a server error with the cipher
    // text appended.
    const std::string aad_mismatch =
        "Invalid input: local TDF artifact AAD hash does not match the embedded metadata binding";
    const std::string manifest_open = "Server error: local TDF manifest decryption failed: " + kCipherFailure;
    const std::string payload_open = "Server error: local TDF payload decryption failed: " + kCipherFailure;
    using Change = std::function<void(LocalTdfArtifact&)>;
    struct Case {
        const char* name;
        Change change;
        std::string manifest;  // outcome of decrypt_tdf_manifest
        std::string payload;   // outcome of decrypt_tdf_payload
    };
    // This decodes cleanly to 16 bytes. It therefore reaches the 12-byte length check, which a
    // text that is not base64 never does.
    const std::string sixteen_bytes = base64::encode(std::string(16, 'n'));
    // Changing an AAD field without `rehash` fails both openings at the AAD-hash check. With
    // `rehash` that check passes, but the AAD no longer matches what was sealed, so the tag fails.
    // A change to one text leaves the other opening "ok": each text is decoded and checked on its
    // own.
    const Case cases[] = {
        {"unchanged", [](auto&) {}, "ok", "ok"},
        {"tenant_id", [](auto& a) { a.tenant_id += "x"; }, aad_mismatch, aad_mismatch},
        {"raw_cid", [](auto& a) { a.raw_cid += "x"; }, aad_mismatch, aad_mismatch},
        {"content_digest", [](auto& a) { a.content_digest += "x"; }, aad_mismatch, aad_mismatch},
        {"content_size_bytes", [](auto& a) { a.content_size_bytes += 1; }, aad_mismatch, aad_mismatch},
        {"manifest_digest", [](auto& a) { a.manifest_digest += "x"; }, aad_mismatch, aad_mismatch},
        {"binding_hash", [](auto& a) { a.binding_hash += "x"; }, aad_mismatch, aad_mismatch},
        {"aad_hash", [](auto& a) { a.aad_hash += "x"; }, aad_mismatch, aad_mismatch},
        {"AAD field changed and a bad nonce: the AAD hash comes first",
         [](auto& a) { a.tenant_id += "x"; a.manifest_nonce_b64 = "!"; a.payload_nonce_b64 = "!"; }, aad_mismatch,
         aad_mismatch},
        {"tenant_id with aad_hash recomputed", [](auto& a) { a.tenant_id += "x"; rehash(a); }, manifest_open,
         payload_open},
        {"content_size_bytes with aad_hash recomputed", [](auto& a) { a.content_size_bytes = 0; rehash(a); },
         manifest_open, payload_open},
        {"manifest_digest with aad_hash recomputed", [](auto& a) { a.manifest_digest += "x"; rehash(a); },
         manifest_open, payload_open},
        {"binding_hash with aad_hash recomputed", [](auto& a) { a.binding_hash = ""; rehash(a); }, manifest_open,
         payload_open},
        {"not in the AAD: profile, version, meta_version, targets, policy context",
         [](auto& a) {
             // None of these fields enters the AAD record or the openings' checks, so both texts
             // still open.
             a.artifact_profile = ArtifactProfile::Envelope;
             a.version = 2;
             a.meta_version = 99;
             std::swap(a.binding_targets[0], a.binding_targets[1]);
             // The manifest is opened from its ciphertext. The clear copy is not consulted, so
             // removing it changes nothing.
             a.policy_context.reset();
         },
         "ok", "ok"},
        {"manifest nonce not base64", [](auto& a) { a.manifest_nonce_b64 = "oKGio6Sl!qeoqaqr"; },
         "Serialization error: failed to decode local TDF manifest nonce: Invalid symbol 33, offset 8.", "ok"},
        {"manifest nonce of 16 bytes", [&](auto& a) { a.manifest_nonce_b64 = sixteen_bytes; },
         "Serialization error: local TDF manifest nonce must be 12 bytes", "ok"},
        {"manifest nonce of another 12 bytes", [](auto& a) { a.manifest_nonce_b64 = "oKGio6Slpqeoqaqq"; },
         manifest_open, "ok"},
        {"manifest ciphertext not base64", [](auto& a) { a.manifest_ciphertext_b64[10] = '.'; },
         "Serialization error: failed to decode local TDF manifest ciphertext: Invalid symbol 46, offset 10.", "ok"},
        {"manifest ciphertext unpadded",
         [](auto& a) { a.manifest_ciphertext_b64.pop_back(); },
         "Serialization error: failed to decode local TDF manifest ciphertext: Invalid padding", "ok"},
        {"nonce of 16 bytes and ciphertext not base64: the ciphertext comes first",
         [&](auto& a) { a.manifest_nonce_b64 = sixteen_bytes; a.manifest_ciphertext_b64 = "A"; },
         "Serialization error: failed to decode local TDF manifest ciphertext: Invalid input length: 1", "ok"},
        {"both texts not base64: the nonce comes first",
         [](auto& a) { a.manifest_nonce_b64 = "="; a.manifest_ciphertext_b64 = "="; },
         "Serialization error: failed to decode local TDF manifest nonce: Invalid symbol 61, offset 0.", "ok"},
        {"manifest ciphertext flipped", [](auto& a) { a.manifest_ciphertext_b64[0] = 'm'; }, manifest_open, "ok"},
        {"manifest ciphertext empty", [](auto& a) { a.manifest_ciphertext_b64.clear(); }, manifest_open, "ok"},
        {"manifest ciphertext shorter than a tag", [](auto& a) { a.manifest_ciphertext_b64 = "AAAAAAAAAAAAAAAAAAAA"; },
         manifest_open, "ok"},
        {"manifest ciphertext one group short",
         [](auto& a) { a.manifest_ciphertext_b64.resize(a.manifest_ciphertext_b64.size() - 4); }, manifest_open,
         "ok"},
        {"manifest ciphertext one group long", [](auto& a) { a.manifest_ciphertext_b64 += "AAAA"; }, manifest_open,
         "ok"},
        {"manifest and payload swapped",
         [](auto& a) {
             std::swap(a.manifest_nonce_b64, a.payload_nonce_b64);
             std::swap(a.manifest_ciphertext_b64, a.payload_ciphertext_b64);
         },
         // Both texts are sealed under the one key and AAD: only the
         // manifest's digest tells them apart (the operations compare the
         // payload with content_digest).
         "Invalid input: local TDF manifest digest does not match the embedded metadata binding", "ok"},
        {"payload nonce not base64", [](auto& a) { a.payload_nonce_b64 = "sLGys7S1tre4ubq"; }, "ok",
         "Serialization error: failed to decode local TDF payload nonce: Invalid padding"},
        {"payload nonce of 16 bytes", [&](auto& a) { a.payload_nonce_b64 = sixteen_bytes; }, "ok",
         "Serialization error: local TDF payload nonce must be 12 bytes"},
        {"payload nonce empty", [](auto& a) { a.payload_nonce_b64.clear(); }, "ok",
         "Serialization error: local TDF payload nonce must be 12 bytes"},
        {"payload ciphertext not canonical", [](auto& a) { a.payload_ciphertext_b64[41] = 'R'; }, "ok",
         "Serialization error: failed to decode local TDF payload ciphertext: Invalid last symbol 82, offset 41."},
        {"payload ciphertext flipped", [](auto& a) { a.payload_ciphertext_b64[0] = '9'; }, "ok", payload_open},
        {"payload ciphertext truncated to a tag", [](auto& a) { a.payload_ciphertext_b64.resize(24); }, "ok",
         payload_open},
        {"payload ciphertext over-long", [](auto& a) { a.payload_ciphertext_b64 = "AAAA" + a.payload_ciphertext_b64; },
         "ok", payload_open},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh golden copy, so changes do not carry over from one case to
        // the next.
        LocalTdfArtifact a = golden();
        c.change(a);
        EXPECT_EQ(outcome(decrypt_tdf_manifest(fixture_key(), a)), c.manifest) << c.name;
        EXPECT_EQ(outcome(decrypt_tdf_payload(fixture_key(), a)), c.payload) << c.name;
    }
}

// `fixture_key(1)` is another key. Both texts fail only at the tag, and the same artifact still
// opens under the sealing key.
TEST(TdfOpening, AnotherKeyFailsAtTheTag) {
    const LocalTdfArtifact a = golden();
    EXPECT_EQ(outcome(decrypt_tdf_manifest(fixture_key(1), a)),
              "Server error: local TDF manifest decryption failed: " + kCipherFailure);
    EXPECT_EQ(outcome(decrypt_tdf_payload(fixture_key(1), a)),
              "Server error: local TDF payload decryption failed: " + kCipherFailure);
    auto payload = decrypt_tdf_payload(fixture_key(), a);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(text_of(*payload), kFixturePlaintext);
}

// A manifest that opens is digested before it is read; one that matches its
// digest must still be a manifest, read as bytes.
TEST(TdfOpening, DecryptedManifestIsDigestedThenRead) {
    struct Case {
        const char* name;
        std::string bytes;
        bool update_digest;
        std::string expected;
    };
    // The manifest is checked against its digest before it is parsed. Only bytes that match reach
    // the JSON reader, whose errors give line and column. In the trailing-characters bytes the
    // space sits at column 56 and the stray x at column 57.
    const Case cases[] = {
        {"digest differs", R"({"workload":{"application":"x"},"resource":{"kind":"k"}})", false,
         "Invalid input: local TDF manifest digest does not match the embedded metadata binding"},
        {"other manifest with its digest", R"({"workload":{"application":"x"},"resource":{"kind":"k"}})", true,
         "ok"},
        {"not JSON", "not json", true, "Serialization error: failed to decode local TDF manifest: expected ident at line 1 column 2"},
        {"not a record", "[1]", true,
         "Serialization error: failed to decode local TDF manifest: invalid type: integer `1`, expected struct "
         "WorkloadDescriptor at line 1 column 2"},
        {"trailing characters", R"({"workload":["x",null,null],"resource":["k",null,null]} x)", true,
         "Serialization error: failed to decode local TDF manifest: trailing characters at line 1 column 57"},
        {"not UTF-8", "{\"workload\":{\"application\":\"\xff\"},\"resource\":{\"kind\":\"k\"}}", true,
         "Serialization error: failed to decode local TDF manifest: invalid unicode code point at line 1 column 30"},
    };
    for (const auto& c : cases) {
        LocalTdfArtifact a = golden();
        // The golden manifest is replaced and both texts are resealed under a recomputed AAD. Only
        // the manifest bytes and the digest choice vary between cases.
        reseal_manifest(a, c.bytes, c.update_digest);
        EXPECT_EQ(outcome(decrypt_tdf_manifest(fixture_key(), a)), c.expected) << c.name;
    }
}

// The binding hash is rebuilt from artifact fields and the manifest. The targets' order, the
// content size, the labels, and an empty versus an absent purpose all change it; the profile and
// `meta_version` do not.
TEST(TdfBinding, RebuiltFromArtifactAndManifest) {
    const std::string mismatch =
        "Invalid input: local TDF binding hash does not match the embedded metadata binding";
    // The clear policy context equals the decrypted manifest (the round trips show this), so it
    // stands in for the opened manifest.
    const LocalTdfManifest manifest = *golden().policy_context;
    struct Case {
        const char* name;
        std::function<void(LocalTdfArtifact&, LocalTdfManifest&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"as sealed", [](auto&, auto&) {}, "ok"},
        {"binding_hash absent (read as empty)", [](auto& a, auto&) { a.binding_hash.clear(); }, mismatch},
        {"binding_targets reordered", [](auto& a, auto&) { std::swap(a.binding_targets[0], a.binding_targets[1]); },
         mismatch},
        {"content_size_bytes changed", [](auto& a, auto&) { a.content_size_bytes = 16; }, mismatch},
        {"a label added to the manifest", [](auto&, auto& m) { m.labels.push_back("l3"); }, mismatch},
        {"purpose empty instead of absent", [](auto&, auto& m) { m.purpose = ""; }, mismatch},
        {"not bound: profile and meta_version",
         [](auto& a, auto&) {
             a.artifact_profile = ArtifactProfile::DetachedSignature;
             a.meta_version = 0;
         },
         "ok"},
    };
    for (const auto& c : cases) {
        LocalTdfArtifact a = golden();
        LocalTdfManifest m = manifest;
        c.change(a, m);
        EXPECT_EQ(outcome(ensure_local_tdf_binding_matches_manifest(a, m)), c.expected) << c.name;
    }
}

// Labels are compared in order, attributes by content, and an empty string differs from an absent
// value. Text is compared case-sensitively: "Document" is not "document".
TEST(TdfPolicyContext, ComparedTextForText) {
    const std::string mismatch = "Invalid input: local TDF policy context does not match the decrypted manifest";
    const LocalTdfManifest base = *golden().policy_context;
    struct Case {
        const char* name;
        std::function<void(LocalTdfManifest&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"equal", [](auto&) {}, "ok"},
        {"same attributes given in another order",
         [](auto& m) {
             // The attributes are inserted in reverse order. Insertion order does not reach the
             // comparison, so the contexts still match.
             m.attributes.clear();
             m.attributes.emplace("b", "2");
             m.attributes.emplace("a", "1");
         },
         "ok"},
        {"labels reordered", [](auto& m) { std::swap(m.labels[0], m.labels[1]); }, mismatch},
        {"one label fewer", [](auto& m) { m.labels.pop_back(); }, mismatch},
        {"attribute value", [](auto& m) { m.attributes["a"] = "x"; }, mismatch},
        {"purpose empty instead of absent", [](auto& m) { m.purpose = ""; }, mismatch},
        {"purpose absent", [](auto& m) { m.purpose.reset(); }, mismatch},
        {"workload component empty instead of absent", [](auto& m) { m.workload.component = ""; }, mismatch},
        {"resource kind", [](auto& m) { m.resource.kind = "Document"; }, mismatch},
    };
    for (const auto& c : cases) {
        LocalTdfManifest changed = base;
        c.change(changed);
        EXPECT_EQ(outcome(ensure_local_tdf_policy_context_matches_manifest(base, changed)), c.expected) << c.name;
    }
}

// A base64 fault deep in a long sealed text is found with its offset in the
// whole text, whichever piece it falls in; nothing is returned.
TEST(TdfOpening, FaultsInLongCiphertextsKeepTheirOffsets) {
    // 200000 bytes plus the 16-byte tag is 200016 bytes. That is exactly 66672 groups of three, so
    // the base64 text is 266688 characters long with no padding, and every tested offset falls
    // inside it.
    const std::string plaintext(200000, 'p');
    const LocalTdfArtifact sealed = seal(bytes_of(plaintext));
    // The offsets are the first character, the two either side of 65536, and one far past them.
    // The reported offset must count from the start of the whole text.
    for (const size_t at : {size_t{0}, size_t{65535}, size_t{65536}, size_t{200003}}) {
        LocalTdfArtifact a = sealed;
        // '*' is outside the base64 alphabet; its code is 42, which is the symbol the error names.
        a.payload_ciphertext_b64[at] = '*';
        EXPECT_EQ(outcome(decrypt_tdf_payload(fixture_key(), a)),
                  "Serialization error: failed to decode local TDF payload ciphertext: Invalid symbol 42, offset " +
                      std::to_string(at) + ".")
            << at;
    }
    LocalTdfArtifact flipped = sealed;
    char& c = flipped.payload_ciphertext_b64[150000];
    // 'A' and 'B' are both valid base64, so the text still decodes. Only the tag check fails.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(outcome(decrypt_tdf_payload(fixture_key(), flipped)),
              "Server error: local TDF payload decryption failed: " + kCipherFailure);
}

}  // namespace
