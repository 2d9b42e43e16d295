// Signing a prepared protection as a detached signature artifact and
// verifying it: what the artifact carries, which changes verification
// refuses, and the order and texts of its refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "local/detached_signature.hpp"
#include "support/hex.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;
using krovel::testing::array_from_hex;

// RFC 8032 section 7.1, TEST 1 and TEST 2.
const char* const kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const kOtherPublicKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

LocalProtectionRequest request() {
    LocalProtectionRequest r;
    r.workload = WorkloadDescriptor{"app", "prod", std::nullopt};
    r.resource = ResourceDescriptor{"doc", "r-1", "text/plain"};
    r.preferred_artifact_profile = ArtifactProfile::Tdf;  // read by no binding
    r.purpose = "audit";
    r.labels = {"b", "a"};
    r.attributes = {{"k", "v"}, {"z", "1"}};
    return r;
}

PreparedLocalProtection prepare(const LocalProtectionRequest& request, std::string_view content) {
    PreparedLocalProtection prepared;
    const std::string digest = crypto::sha256_prefixed(content);
    prepared.content_binding = LocalContentBinding{"tenant", digest, content.size(), digest};
    prepared.artifact_binding = build_local_artifact_binding(prepared.content_binding, request, {"tenant", "labels"});
    return prepared;
}

// The content binding a verifier forms from the artifact it was given.
LocalContentBinding content_of(const LocalDetachedSignatureArtifact& artifact) {
    return LocalContentBinding{artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes,
                               artifact.raw_cid};
}

LocalDetachedSignatureArtifact signed_artifact() {
    const crypto::LocalSigningKey seed(array_from_hex<32>(kSeed));
    const auto r = request();
    return sign_detached_signature_artifact(seed, prepare(r, "hello"), r);
}

// "ok", or the error's display text.
std::string verify(const std::array<uint8_t, 32>& key, const LocalDetachedSignatureArtifact& artifact) {
    const auto result = verify_detached_signature_artifact(key, artifact, content_of(artifact));
    return result.ok() ? "ok" : result.error().fmt();
}

// Standard RFC 8032 verification by OpenSSL directly, as any other verifier
// would run it.
bool openssl_verifies(const std::vector<uint8_t>& key, const std::vector<uint8_t>& signature,
                      const std::string& message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

TEST(SignDetachedSignatureArtifact, SignsThePreparedBindingAndCopiesWhatItWasBuiltFrom) {
    const crypto::LocalSigningKey seed(array_from_hex<32>(kSeed));
    const auto r = request();
    const auto prepared = prepare(r, "hello");
    const auto artifact = sign_detached_signature_artifact(seed, prepared, r);

    EXPECT_EQ(artifact.version, 1);
    EXPECT_EQ(artifact.artifact_profile, ArtifactProfile::DetachedSignature);
    EXPECT_EQ(artifact.algorithm, LocalDetachedSignatureAlgorithm::Ed25519);
    EXPECT_EQ(artifact.tenant_id, "tenant");
    EXPECT_EQ(artifact.raw_cid, crypto::sha256_prefixed("hello"));
    EXPECT_EQ(artifact.content_digest, crypto::sha256_prefixed("hello"));
    EXPECT_EQ(artifact.content_size_bytes, 5u);
    EXPECT_EQ(artifact.workload, r.workload);
    EXPECT_EQ(artifact.resource, r.resource);
    EXPECT_EQ(artifact.purpose, r.purpose);
    EXPECT_EQ(artifact.labels, r.labels);
    EXPECT_EQ(artifact.attributes, r.attributes);
    EXPECT_EQ(artifact.binding_targets, (std::vector<std::string>{"tenant", "labels"}));
    EXPECT_EQ(artifact.binding_hash, prepared.artifact_binding.binding_hash);

    // The signer fields name the seed's RFC 8032 public key.
    const auto public_key = krovel::testing::from_hex(kPublicKey);
    EXPECT_EQ(artifact.signer_public_key_b64, base64::encode(public_key));
    EXPECT_EQ(artifact.signer_public_key_b64.size(), 44u);
    EXPECT_EQ(artifact.signer_key_id, crypto::sha256_prefixed(public_key));
    EXPECT_EQ(artifact.signer_key_id.size(), 71u);

    // The signature is a standard one over the canonical binding bytes.
    EXPECT_EQ(artifact.signature_b64.size(), 88u);
    const auto signature = base64::decode(artifact.signature_b64);
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(openssl_verifies(public_key, *signature, local_artifact_binding_bytes(prepared.artifact_binding)));

    // Deterministic, and the caller's seed is left as it was.
    EXPECT_EQ(write_local_detached_signature_artifact(sign_detached_signature_artifact(seed, prepared, r)),
              write_local_detached_signature_artifact(artifact));
    EXPECT_EQ(krovel::testing::to_hex(seed.bytes()), kSeed);
}

TEST(VerifyDetachedSignatureArtifact, AcceptsWhatWasSignedAsWrittenAndReadBack) {
    const auto key = array_from_hex<32>(kPublicKey);
    EXPECT_EQ(verify(key, signed_artifact()), "ok");

    const std::string bytes = write_local_detached_signature_artifact(signed_artifact());
    const auto read = read_local_detached_signature_artifact(bytes);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(verify(key, *read), "ok");

    // Empty content, no purpose, no labels, attributes or targets.
    LocalProtectionRequest bare;
    bare.workload.application = "a";
    bare.resource.kind = "k";
    PreparedLocalProtection prepared;
    prepared.content_binding = LocalContentBinding{"t", crypto::sha256_prefixed(""), 0, crypto::sha256_prefixed("")};
    prepared.artifact_binding = build_local_artifact_binding(prepared.content_binding, bare, {});
    const crypto::LocalSigningKey seed(array_from_hex<32>(kSeed));
    EXPECT_EQ(verify(key, sign_detached_signature_artifact(seed, prepared, bare)), "ok");
}

const std::string kBindingRefused =
    "Invalid input: detached signature binding hash does not match the embedded metadata binding";
const std::string kEquationRefused =
    "Invalid input: detached signature verification failed: signature error: Verification equation was not "
    "satisfied";

struct TamperCase {
    const char* name;
    std::function<void(LocalDetachedSignatureArtifact&)> change;
    std::string expected;
};

TEST(VerifyDetachedSignatureArtifact, RefusesChangedMetadataBeforeTheSignature) {
    const TamperCase cases[] = {
        {"tenant_id", [](auto& a) { a.tenant_id = "other"; }, kBindingRefused},
        {"raw_cid", [](auto& a) { a.raw_cid = "cid"; }, kBindingRefused},
        {"content_digest", [](auto& a) { a.content_digest = crypto::sha256_prefixed("hellO"); }, kBindingRefused},
        {"content_size_bytes", [](auto& a) { a.content_size_bytes = 6; }, kBindingRefused},
        {"workload application", [](auto& a) { a.workload.application = "app2"; }, kBindingRefused},
        {"workload environment dropped", [](auto& a) { a.workload.environment.reset(); }, kBindingRefused},
        {"resource id", [](auto& a) { a.resource.id = "r-2"; }, kBindingRefused},
        {"purpose dropped", [](auto& a) { a.purpose.reset(); }, kBindingRefused},
        {"purpose emptied", [](auto& a) { a.purpose = ""; }, kBindingRefused},
        {"labels reordered", [](auto& a) { std::swap(a.labels[0], a.labels[1]); }, kBindingRefused},
        {"attribute value", [](auto& a) { a.attributes["k"] = "w"; }, kBindingRefused},
        {"attribute added", [](auto& a) { a.attributes["n"] = "1"; }, kBindingRefused},
        {"binding target dropped", [](auto& a) { a.binding_targets.pop_back(); }, kBindingRefused},
        {"binding_hash empty, as read when absent", [](auto& a) { a.binding_hash.clear(); }, kBindingRefused},
        {"label changed with a malformed signature: the binding is tested first",
         [](auto& a) {
             a.labels[0] = "c";
             a.signature_b64 = "not base64";
         },
         kBindingRefused},
        {"label and binding_hash changed together: the signature fails",
         [](auto& a) {
             a.labels[0] = "c";
             auto r = request();
             r.labels = a.labels;
             a.binding_hash = build_local_artifact_binding(content_of(a), r, a.binding_targets).binding_hash;
         },
         kEquationRefused},
        // Not read here: the verifying operation tests version and profile
        // and compares the signer fields with the key before it calls this
        // function; the rebuilt binding is always version 1.
        {"artifact_profile", [](auto& a) { a.artifact_profile = ArtifactProfile::Tdf; }, "ok"},
        {"version", [](auto& a) { a.version = 2; }, "ok"},
        {"signer_key_id", [](auto& a) { a.signer_key_id = "sha256:00"; }, "ok"},
        {"signer_public_key_b64", [](auto& a) { a.signer_public_key_b64 = "AAAA"; }, "ok"},
    };
    const auto key = array_from_hex<32>(kPublicKey);
    for (const auto& c : cases) {
        auto artifact = signed_artifact();
        c.change(artifact);
        EXPECT_EQ(verify(key, artifact), c.expected) << c.name;
    }
}

// Little-endian S + L over the last 32 bytes of a signature.
std::vector<uint8_t> with_s_plus_l(std::vector<uint8_t> signature) {
    const auto l = array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned s = unsigned(signature[32 + i]) + l[i] + carry;
        signature[32 + i] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
    return signature;
}

struct RefusalCase {
    const char* name;
    const char* key;  // hex
    std::string signature_b64;
    std::string expected;
};

TEST(VerifyDetachedSignatureArtifact, ReportsSignatureTextLengthKeyScalarAndEquationInThatOrder) {
    const auto artifact = signed_artifact();
    const std::string good = artifact.signature_b64;
    const auto bytes = base64::decode(good).value();
    const std::string s_plus_l = base64::encode(with_s_plus_l(bytes));
    const std::string short_63 = base64::encode(std::span<const uint8_t>(bytes.data(), 63));
    auto long_bytes = bytes;
    long_bytes.push_back(0);
    const std::string long_65 = base64::encode(long_bytes);

    const char* const y_is_p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    const char* const negative_zero = "0100000000000000000000000000000000000000000000000000000000000080";
    const char* const no_root = "0200000000000000000000000000000000000000000000000000000000000000";
    const char* const identity = "0100000000000000000000000000000000000000000000000000000000000000";
    // R the identity's encoding, S = 0: [0]B - [k]A is the identity for the
    // identity key A, whatever the message.
    std::vector<uint8_t> small_order(64, 0);
    small_order[0] = 1;

    const std::string not_a_point =
        "Invalid input: invalid Ed25519 verifying key: signature error: Cannot decompress Edwards point";
    const std::string wrong_length = "Serialization error: invalid detached signature bytes: signature error";
    const RefusalCase cases[] = {
        {"valid", kPublicKey, good, "ok"},
        {"padding left off", kPublicKey, good.substr(0, 86),
         "Serialization error: failed to decode detached signature bytes: Invalid padding"},
        {"symbol outside the alphabet", kPublicKey, "*" + good.substr(1),
         "Serialization error: failed to decode detached signature bytes: Invalid symbol 42, offset 0."},
        {"63 bytes", kPublicKey, short_63, wrong_length},
        {"65 bytes", kPublicKey, long_65, wrong_length},
        {"63 bytes with a key that is no point: length first", y_is_p, short_63, wrong_length},
        {"key with y = p", y_is_p, good, not_a_point},
        {"key with x = 0 and the sign bit", negative_zero, good, not_a_point},
        {"key whose x^2 has no root", no_root, good, not_a_point},
        {"key that is no point and S + L: key first", no_root, s_plus_l, not_a_point},
        {"S + L", kPublicKey, s_plus_l,
         "Invalid input: detached signature verification failed: signature error: Cannot use scalar with high-bit "
         "set"},
        {"another valid key", kOtherPublicKey, good, kEquationRefused},
        {"identity key, R the identity, S = 0", identity, base64::encode(small_order), "ok"},
    };
    for (const auto& c : cases) {
        auto changed = artifact;
        changed.signature_b64 = c.signature_b64;
        EXPECT_EQ(verify(array_from_hex<32>(c.key), changed), c.expected) << c.name;
    }
}

}  // namespace
