// Ed25519 over OpenSSL: RFC 8032 vectors, the exact point-decoding and
// scalar-range tests that run before OpenSSL's verification, and the order
// in which verification reports its refusals.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/ed25519_encoding.hpp"
#include "support/hex.hpp"

namespace {

using namespace krovel::crypto;
using krovel::testing::array_from_hex;
using krovel::testing::from_hex;
using krovel::testing::to_hex;

using Bytes32 = std::array<uint8_t, 32>;

struct Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1.
const Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
     "e24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
     "aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
     "28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
     "7ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsDeriveSignAndVerify) {
    for (const auto& v : kRfc8032) {
        const LocalSigningKey seed(array_from_hex<32>(v.seed));
        const auto message = from_hex(v.message);
        EXPECT_EQ(to_hex(ed25519_public_key(seed)), v.public_key) << v.name;

        const Ed25519Signed signed_message = ed25519_sign(seed, message);
        EXPECT_EQ(to_hex(signed_message.public_key), v.public_key) << v.name;
        EXPECT_EQ(to_hex(signed_message.signature), v.signature) << v.name;
        // Signing reads the seed and leaves it as it was.
        EXPECT_EQ(to_hex(seed.bytes()), v.seed) << v.name;

        EXPECT_TRUE(ed25519_verify(array_from_hex<32>(v.public_key), from_hex(v.signature), message).ok()) << v.name;
    }
}

// 32-byte little-endian sum; both operands below 2^254 here.
Bytes32 add_le(const Bytes32& a, const Bytes32& b) {
    Bytes32 out{};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned s = unsigned(a[i]) + b[i] + carry;
        out[i] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
    return out;
}

const char* const kL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
const char* const kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";

struct EncodingCase {
    const char* name;
    const char* hex;
    bool point;
};

TEST(Ed25519Encoding, PointDecodingFollowsTheRfcStepByStep) {
    const EncodingCase cases[] = {
        {"identity (0, 1)", kIdentity, true},
        {"identity with the sign bit: x = 0 cannot be negative",
         "0100000000000000000000000000000000000000000000000000000000000080", false},
        {"(0, -1), of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"(0, -1) with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = 0: x^2 = -1, root through the second case of step 3",
         "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"y = 0, negative x", "0000000000000000000000000000000000000000000000000000000000000080", true},
        {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
        {"RFC TEST 1 public key", kRfc8032[0].public_key, true},
        {"RFC TEST 3 public key", kRfc8032[2].public_key, true},
        {"y = 2: x^2 has no square root", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 7: x^2 has no square root", "0700000000000000000000000000000000000000000000000000000000000000", false},
        {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = p, sign bit set", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = p + 1, identity unreduced", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_is_point_encoding(array_from_hex<32>(c.hex)), c.point) << c.name;
}

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The decoding's outcome from the curve's definition, in OpenSSL's big
// integers: y below p; x^2 = (y^2 - 1) / (d y^2 + 1), d = -121665 / 121666,
// either 0 (then the sign bit must be clear) or a quadratic residue.
bool reference_is_point(const Bytes32& encoding) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BN_CTX* c = ctx.get();
    const auto fresh = [] { return Bn(BN_new()); };
    Bn p = fresh(), y = fresh(), d = fresh(), t = fresh(), u = fresh(), v = fresh(), x2 = fresh();
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);

    Bytes32 y_bytes = encoding;
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    BN_lebin2bn(y_bytes.data(), 32, y.get());
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    BN_set_word(t.get(), 121666);
    BN_mod_inverse(d.get(), t.get(), p.get(), c);
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), c);
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), c);  // d = -121665 / 121666

    BN_mod_sqr(t.get(), y.get(), p.get(), c);             // y^2
    BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), c);
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), c);
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), c);
    BN_mod_inverse(v.get(), v.get(), p.get(), c);
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), c);
    if (BN_is_zero(x2.get())) return !sign;
    return BN_kronecker(x2.get(), p.get(), c) == 1;
}

TEST(Ed25519Encoding, PointDecodingAgreesWithBigIntegerReference) {
    std::mt19937_64 rng(8032);
    int points = 0;
    for (int i = 0; i < 1000; ++i) {
        Bytes32 encoding;
        for (auto& b : encoding) b = static_cast<uint8_t>(rng());
        if (i % 10 == 0) {
            // Every tenth near the top of the range: y close to p, either side.
            for (size_t k = 1; k < 32; ++k) encoding[k] = 0xff;
            encoding[31] = static_cast<uint8_t>(0x7f | (encoding[0] & 0x80));
            encoding[0] = static_cast<uint8_t>(0xd0 + encoding[0] % 0x30);
        }
        const bool expected = reference_is_point(encoding);
        points += expected;
        ASSERT_EQ(ed25519_is_point_encoding(encoding), expected) << to_hex(encoding);
    }
    // About half of all encodings are points; both outcomes were exercised.
    EXPECT_GT(points, 300);
    EXPECT_LT(points, 700);
}

TEST(Ed25519Encoding, ScalarMustBeBelowTheGroupOrder) {
    const Bytes32 l = array_from_hex<32>(kL);
    Bytes32 one{};
    one[0] = 1;
    Bytes32 l_minus_1 = l;
    l_minus_1[0] -= 1;
    Bytes32 two_252{};
    two_252[31] = 0x10;
    Bytes32 above_l_same_top = l;  // above L with L's top bits
    above_l_same_top[15] = 0x15;
    Bytes32 all_ones;
    all_ones.fill(0xff);
    Bytes32 top_bit_only{};
    top_bit_only[31] = 0x80;
    Bytes32 two_253{};
    two_253[31] = 0x20;

    const std::pair<const char*, std::pair<Bytes32, bool>> cases[] = {
        {"zero", {Bytes32{}, true}},
        {"one", {one, true}},
        {"2^252", {two_252, true}},
        {"L - 1", {l_minus_1, true}},
        {"L", {l, false}},
        {"L + 1", {add_le(l, one), false}},
        {"above L, same top byte", {above_l_same_top, false}},
        {"2^253, top bits clear", {two_253, false}},
        {"only the top bit", {top_bit_only, false}},
        {"all ones", {all_ones, false}},
    };
    for (const auto& [name, c] : cases) EXPECT_EQ(ed25519_is_reduced_scalar(c.first), c.second) << name;
}

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> signature;
    std::string message;
    int refusal;  // -1: verifies
};

TEST(Ed25519, VerificationReportsTheFirstFailingCheck) {
    const Vector& v = kRfc8032[1];
    const auto key = from_hex(v.public_key);
    const auto sig = array_from_hex<64>(v.signature);
    const std::vector<uint8_t> signature(sig.begin(), sig.end());
    const std::string message = "\x72";

    Bytes32 s;
    std::copy(sig.begin() + 32, sig.end(), s.begin());
    const Bytes32 s_plus_l = add_le(s, array_from_hex<32>(kL));
    std::vector<uint8_t> with_s_plus_l(sig.begin(), sig.begin() + 32);
    with_s_plus_l.insert(with_s_plus_l.end(), s_plus_l.begin(), s_plus_l.end());
    auto r_changed = signature;
    r_changed[0] ^= 1;
    const auto not_a_point = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const auto other_key = from_hex(kRfc8032[0].public_key);
    const std::vector<uint8_t> short_signature(sig.begin(), sig.end() - 1);
    auto long_signature = signature;
    long_signature.push_back(0);

    // The identity as key and as R, with S = 0: [0]B - [k]A is the identity
    // for every k, so any message verifies; small order is not refused.
    const auto identity = from_hex(kIdentity);
    std::vector<uint8_t> identity_signature = identity;
    identity_signature.resize(64, 0);

    using R = Ed25519Refusal;
    const RefusalCase cases[] = {
        {"valid", key, signature, message, -1},
        {"63 bytes", key, short_signature, message, int(R::SignatureLength)},
        {"65 bytes", key, long_signature, message, int(R::SignatureLength)},
        {"length before the key", not_a_point, short_signature, message, int(R::SignatureLength)},
        {"key not a point", not_a_point, signature, message, int(R::KeyNotAPoint)},
        {"key before the scalar", not_a_point, with_s_plus_l, message, int(R::KeyNotAPoint)},
        {"S + L", key, with_s_plus_l, message, int(R::ScalarTooLarge)},
        {"another key", other_key, signature, message, int(R::Equation)},
        {"another message", key, signature, "\x73", int(R::Equation)},
        {"R changed", key, r_changed, message, int(R::Equation)},
        {"identity key, R and S = 0", identity, identity_signature, message, -1},
        {"identity key, R and S = 0, empty message", identity, identity_signature, "", -1},
    };
    for (const auto& c : cases) {
        ERR_clear_error();
        ASSERT_EQ(c.public_key.size(), 32u) << c.name;
        const auto got = ed25519_verify(std::span<const uint8_t, 32>(c.public_key.data(), 32), c.signature,
                                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.message.data()),
                                                                 c.message.size()));
        EXPECT_EQ(got.ok() ? -1 : int(got.error()), c.refusal) << c.name;
        // A refusal leaves nothing behind in the thread's OpenSSL error queue.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

}  // namespace
