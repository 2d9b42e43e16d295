// Detached signing and verification next to bare OpenSSL Ed25519 doing the
// same cryptographic work in the same run, as paired ratios (paired.hpp;
// target: at least 0.9 for both).
//
// The bare side signs and verifies the same canonical binding bytes that our
// functions sign and verify:
// - signing: build the key object from the raw seed, then sign, once per
//   signature (no key object is kept between signatures, as none is in the
//   library: a kept object would be a lasting copy of the seed);
// - verifying: build the public key object, then verify.
// Ours does that and its own part around it: the canonical bytes, the
// artifact's fields, key id and base64 when signing; the rebuilt binding,
// its hash test, the signature's decoding and the exact key and scalar tests
// when verifying. Neither side sees content bytes, so neither depends on the
// content's size (the fixture's digest stands for 1 MiB of content).
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "local/detached_signature.hpp"
#include "paired.hpp"

namespace {

using namespace krovel;
using namespace krovel::local;

struct Fixture {
    std::array<uint8_t, 32> seed_bytes;
    LocalProtectionRequest request;
    PreparedLocalProtection prepared;
    std::string message;  // the canonical binding bytes
    LocalDetachedSignatureArtifact artifact;
    std::array<uint8_t, 32> public_key;
    std::vector<uint8_t> signature;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        for (size_t i = 0; i < 32; ++i) x.seed_bytes[i] = static_cast<uint8_t>(0x40 + 7 * i);
        x.request.workload = WorkloadDescriptor{"billing-service", "production", "exporter"};
        x.request.resource = ResourceDescriptor{"document", "invoice-2024-0042", "application/pdf"};
        x.request.purpose = "archival";
        x.request.labels = {"finance", "pii", "retention-7y"};
        x.request.attributes = {{"classification", "confidential"}, {"owner", "team-billing"}, {"region", "eu"}};
        const std::string content(1 << 20, 'x');
        const std::string digest = crypto::sha256_prefixed(content);
        x.prepared.content_binding = LocalContentBinding{"tenant-7", digest, content.size(), digest};
        x.prepared.artifact_binding =
            build_local_artifact_binding(x.prepared.content_binding, x.request, {"tenant", "labels", "attributes"});
        x.message = local_artifact_binding_bytes(x.prepared.artifact_binding);
        const crypto::LocalSigningKey seed(x.seed_bytes);
        x.artifact = sign_detached_signature_artifact(seed, x.prepared, x.request);
        const auto key = base64::decode(x.artifact.signer_public_key_b64).value();
        std::copy(key.begin(), key.end(), x.public_key.begin());
        x.signature = base64::decode(x.artifact.signature_b64).value();
        return x;
    }();
    return f;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void sign_ours() {
    const Fixture& f = fixture();
    const crypto::LocalSigningKey seed(f.seed_bytes);
    const auto artifact = sign_detached_signature_artifact(seed, f.prepared, f.request);
    benchmark::DoNotOptimize(artifact.signature_b64.data());
}

void sign_bare() {
    const Fixture& f = fixture();
    const crypto::LocalSigningKey seed(f.seed_bytes);
    const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    const MdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature;
    size_t length = signature.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, bytes_of(f.message), f.message.size()) != 1) {
        bench::fail("bare signing");
    }
    benchmark::DoNotOptimize(signature.data());
}

void verify_ours() {
    const Fixture& f = fixture();
    const auto r = verify_detached_signature_artifact(f.public_key, f.artifact, f.prepared.content_binding);
    if (!r.ok()) bench::fail(r.error().fmt());
}

void verify_bare() {
    const Fixture& f = fixture();
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.public_key.data(), f.public_key.size()));
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), f.signature.data(), f.signature.size(), bytes_of(f.message), f.message.size()) !=
            1) {
        bench::fail("bare verification");
    }
}

}  // namespace

int main(int argc, char** argv) {
    fixture();
    bench::add_pair({"detached signature sign", "bare OpenSSL Ed25519", bench::at_least(0.9)}, sign_bare, sign_ours);
    bench::add_pair({"detached signature verify", "bare OpenSSL Ed25519", bench::at_least(0.9)}, verify_bare,
                    verify_ours);
    return bench::run_main(argc, argv);
}
