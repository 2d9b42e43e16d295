// AES-256-GCM: known answers, what a changed input does to opening, GCM's
// length limits counted over pieces, OpenSSL's error queue, and the nonce
// source with its test seam.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "crypto/random_nonce.hpp"

namespace {

using namespace krovel::crypto;

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

LocalSymmetricKey key_from(const std::vector<uint8_t>& bytes) {
    return LocalSymmetricKey(std::span<const uint8_t, kKeyLength>(bytes.data(), kKeyLength));
}

GcmNonce nonce_from(const std::vector<uint8_t>& bytes) {
    GcmNonce n;
    std::memcpy(n.data(), bytes.data(), n.size());
    return n;
}

std::vector<uint8_t> seal(const LocalSymmetricKey& key, const GcmNonce& nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> sealed(plaintext.size() + kGcmTagLength);
    EXPECT_TRUE(gcm_seal(key, nonce, aad, plaintext, sealed));
    return sealed;
}

// NIST SP 800-38D test cases 13 (empty) and 16 (AES-256, associated data).
TEST(AesGcm, KnownAnswers) {
    struct Vector {
        const char* name;
        const char* key;
        const char* nonce;
        const char* aad;
        const char* plaintext;
        const char* sealed;  // ciphertext, then tag
    };
    const Vector vectors[] = {
        {"empty message", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"with associated data",
         "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
         "57ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
         "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& v : vectors) {
        const auto key = key_from(hex(v.key));
        const auto nonce = nonce_from(hex(v.nonce));
        const auto aad = hex(v.aad);
        const auto plaintext = hex(v.plaintext);
        EXPECT_EQ(seal(key, nonce, aad, plaintext), hex(v.sealed)) << v.name;
        std::vector<uint8_t> opened(plaintext.size());
        EXPECT_TRUE(gcm_open(key, nonce, aad, hex(v.sealed), opened)) << v.name;
        EXPECT_EQ(opened, plaintext) << v.name;
    }
}

// Any change to key, nonce, associated data, ciphertext or tag fails the
// open, and the output is left zeroed.
TEST(AesGcm, OpeningRefusesEveryChange) {
    const std::vector<uint8_t> key_bytes(32, 7);
    const auto key = key_from(key_bytes);
    const GcmNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<uint8_t> aad = {'a', 'a', 'd'};
    const std::vector<uint8_t> plaintext(100, 0x5a);
    const auto sealed = seal(key, nonce, aad, plaintext);

    struct Case {
        const char* name;
        std::vector<uint8_t> key;
        GcmNonce nonce;
        std::vector<uint8_t> aad;
        std::vector<uint8_t> sealed;
        bool opens;
    };
    auto flipped = [](std::vector<uint8_t> bytes, size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    GcmNonce other_nonce = nonce;
    other_nonce[11] ^= 0x80;
    std::vector<uint8_t> other_key = key_bytes;
    other_key[0] ^= 0x01;
    const Case cases[] = {
        {"unchanged", key_bytes, nonce, aad, sealed, true},
        {"another key", other_key, nonce, aad, sealed, false},
        {"another nonce", key_bytes, other_nonce, aad, sealed, false},
        {"another associated data", key_bytes, nonce, {'a', 'a', 'D'}, sealed, false},
        {"no associated data", key_bytes, nonce, {}, sealed, false},
        {"first ciphertext byte", key_bytes, nonce, aad, flipped(sealed, 0), false},
        {"last ciphertext byte", key_bytes, nonce, aad, flipped(sealed, 99), false},
        {"last tag byte", key_bytes, nonce, aad, flipped(sealed, 115), false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.sealed.size() - kGcmTagLength, 0xee);
        EXPECT_EQ(gcm_open(key_from(c.key), c.nonce, c.aad, c.sealed, out), c.opens) << c.name;
        if (c.opens) {
            EXPECT_EQ(out, plaintext) << c.name;
        } else {
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << c.name << ": output not wiped";
        }
    }
}

TEST(AesGcm, SealedTextsOfTheWrongLengthAreRefused) {
    const auto key = key_from(std::vector<uint8_t>(32, 1));
    const GcmNonce nonce{};
    const std::vector<uint8_t> plaintext(40, 3);
    const auto sealed = seal(key, nonce, {}, plaintext);
    std::vector<uint8_t> out(64);
    // Shorter than a tag, a tag alone of a non-empty text, an output of the
    // wrong size: refused without reading past the input.
    EXPECT_FALSE(gcm_open(key, nonce, {}, std::span(sealed).first(15), std::span(out).first(0)));
    EXPECT_FALSE(gcm_open(key, nonce, {}, std::span(sealed).last(16), std::span(out).first(0)));
    EXPECT_FALSE(gcm_open(key, nonce, {}, sealed, std::span(out).first(41)));
    EXPECT_FALSE(gcm_open(key, nonce, {}, std::span(sealed).first(55), std::span(out).first(39)));
    EXPECT_FALSE(gcm_seal(key, nonce, {}, plaintext, std::span(out).first(55)));
}

// Sealing and opening in pieces of any size give what one call gives; the
// declared length counts over all pieces.
TEST(AesGcm, PiecesAddUpToTheDeclaredLength) {
    const auto key = key_from(std::vector<uint8_t>(32, 9));
    const GcmNonce nonce{9};
    std::vector<uint8_t> plaintext(1000);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
    const auto whole = seal(key, nonce, {}, plaintext);

    for (const size_t piece : {1u, 15u, 16u, 17u, 999u}) {
        auto cipher = GcmCipher::begin_seal(key, nonce, {}, plaintext.size());
        ASSERT_TRUE(cipher);
        std::vector<uint8_t> sealed(plaintext.size() + kGcmTagLength);
        for (size_t done = 0; done < plaintext.size(); done += piece) {
            const size_t n = std::min(piece, plaintext.size() - done);
            ASSERT_TRUE(cipher->update(std::span(plaintext).subspan(done, n), sealed.data() + done));
        }
        GcmTag tag;
        ASSERT_TRUE(cipher->finish_seal(tag));
        std::memcpy(sealed.data() + plaintext.size(), tag.data(), tag.size());
        EXPECT_EQ(sealed, whole) << "pieces of " << piece;
    }

    // Past the declared length, or finished short of it: refused.
    auto over = GcmCipher::begin_seal(key, nonce, {}, 10);
    ASSERT_TRUE(over);
    std::vector<uint8_t> out(11);
    EXPECT_TRUE(over->update(std::span(plaintext).first(6), out.data()));
    EXPECT_FALSE(over->update(std::span(plaintext).first(5), out.data()));
    GcmTag tag;
    EXPECT_FALSE(over->finish_seal(tag));
    auto short_seal = GcmCipher::begin_seal(key, nonce, {}, 10);
    ASSERT_TRUE(short_seal);
    EXPECT_TRUE(short_seal->update(std::span(plaintext).first(9), out.data()));
    EXPECT_FALSE(short_seal->finish_seal(tag));
    auto short_open = GcmCipher::begin_open(key, nonce, {}, plaintext.size());
    ASSERT_TRUE(short_open);
    std::vector<uint8_t> opened(999);
    EXPECT_TRUE(short_open->update(std::span(whole).first(999), opened.data()));
    GcmTag whole_tag;
    std::memcpy(whole_tag.data(), whole.data() + plaintext.size(), whole_tag.size());
    EXPECT_FALSE(short_open->finish_open(whole_tag));
}

TEST(AesGcm, LengthLimitsAreGcmsOwn) {
    const auto key = key_from(std::vector<uint8_t>(32, 2));
    const GcmNonce nonce{};
    EXPECT_EQ(kGcmMaxPlaintextLength, 68719476704u);  // 2^36 - 32
    EXPECT_EQ(kGcmMaxSealedLength, 68719476720u);     // 2^36 - 16
    EXPECT_TRUE(GcmCipher::begin_seal(key, nonce, {}, kGcmMaxPlaintextLength));
    EXPECT_FALSE(GcmCipher::begin_seal(key, nonce, {}, kGcmMaxPlaintextLength + 1));
    EXPECT_FALSE(GcmCipher::begin_seal(key, nonce, {}, UINT64_MAX));
    EXPECT_TRUE(GcmCipher::begin_open(key, nonce, {}, kGcmMaxPlaintextLength));
    EXPECT_FALSE(GcmCipher::begin_open(key, nonce, {}, kGcmMaxPlaintextLength + 1));
    EXPECT_FALSE(GcmCipher::begin_open(key, nonce, {}, UINT64_MAX));
    // A sealed text at the size limit's neighbours, and at the top of the
    // address range, is refused by size alone, before anything is read.
    const uint8_t byte = 0;
    std::span<const uint8_t> huge(&byte, SIZE_MAX);
    std::span<uint8_t> none;
    EXPECT_FALSE(gcm_open(key, nonce, {}, huge, none));
    EXPECT_FALSE(gcm_seal(key, nonce, {}, huge, none));
}

// Failures leave OpenSSL's error queue as they found it: empty stays empty,
// and an entry of the host's own is kept.
TEST(AesGcm, FailuresLeaveTheErrorQueueAlone) {
    const auto key = key_from(std::vector<uint8_t>(32, 4));
    const GcmNonce nonce{};
    const std::vector<uint8_t> sealed(32, 0);
    std::vector<uint8_t> out(16);
    ERR_clear_error();
    EXPECT_FALSE(gcm_open(key, nonce, {}, sealed, out));
    EXPECT_EQ(ERR_peek_error(), 0u);

    ERR_raise_data(ERR_LIB_USER, 42, "host's own");
    EXPECT_FALSE(gcm_open(key, nonce, {}, sealed, out));
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 42);
    ERR_get_error();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Memory mapped for one test, in huge pages where the system offers them
// (page faults, not the cipher, would otherwise take most of the time).
class HugeBuffer {
public:
    explicit HugeBuffer(size_t n) : n_(n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        madvise(p, n, MADV_HUGEPAGE);
        p_ = static_cast<uint8_t*>(p);
    }
    ~HugeBuffer() {
        if (p_ != nullptr) munmap(p_, n_);
    }
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;
    uint8_t* get() const { return p_; }
    uint8_t& operator[](size_t i) const { return p_[i]; }

private:
    size_t n_;
    uint8_t* p_ = nullptr;
};

// Above 2 GiB, OpenSSL's `int` lengths are not enough for one call: the
// whole message is still sealed (the bytes past 2 GiB change) and opens
// again. In place, to hold one buffer only.
TEST(AesGcm, MessagesAbove2GiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow of 2 GiB takes a minute to fill and adds nothing
    // to a test of lengths; the plain build runs it.
    GTEST_SKIP() << "plain build only";
#endif
    const size_t n = (size_t{1} << 31) + 48;
    const HugeBuffer buffer(n + kGcmTagLength);
    ASSERT_NE(buffer.get(), nullptr);
    for (size_t i = 0; i < n; i += 4096) buffer[i] = static_cast<uint8_t>(i >> 12);
    std::memset(buffer.get() + n - 48, 0xab, 48);
    const auto key = key_from(std::vector<uint8_t>(32, 5));
    const GcmNonce nonce{5};
    const std::span<uint8_t> all(buffer.get(), n + kGcmTagLength);
    ASSERT_TRUE(gcm_seal(key, nonce, {}, all.first(n), all));
    const std::vector<uint8_t> tail(buffer.get() + n - 48, buffer.get() + n);
    EXPECT_NE(tail, std::vector<uint8_t>(48, 0xab));
    ASSERT_TRUE(gcm_open(key, nonce, {}, all, all.first(n)));
    EXPECT_EQ(std::vector<uint8_t>(buffer.get() + n - 48, buffer.get() + n), std::vector<uint8_t>(48, 0xab));
    EXPECT_EQ(buffer[4096 * 3], 3);
}

// Seals and opens on several threads at once share nothing but the cipher
// description fetched on first use.
TEST(AesGcm, ConcurrentSealsAndOpens) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const auto key = key_from(std::vector<uint8_t>(32, static_cast<uint8_t>(t)));
            for (int round = 0; round < 50; ++round) {
                GcmNonce nonce{};
                ASSERT_TRUE(draw_gcm_nonce(nonce));
                const std::vector<uint8_t> plaintext(static_cast<size_t>(round * 37), static_cast<uint8_t>(t));
                const auto sealed = seal(key, nonce, {}, plaintext);
                std::vector<uint8_t> opened(plaintext.size());
                ASSERT_TRUE(gcm_open(key, nonce, {}, sealed, opened));
                ASSERT_EQ(opened, plaintext);
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST(RandomNonce, EveryDrawIsFresh) {
    GcmNonce a{}, b{};
    ASSERT_TRUE(draw_gcm_nonce(a));
    ASSERT_TRUE(draw_gcm_nonce(b));
    EXPECT_NE(a, b);
    EXPECT_NE(a, GcmNonce{});
}

// The seam hands out its list on its own thread only, fails past the end as
// a failing source would, and is gone when its scope ends.
TEST(RandomNonce, TestSeamIsPerThreadAndRunsOut) {
    const GcmNonce fixed[] = {{1}, {2}};
    GcmNonce got{};
    {
        test_seam::ScopedTestNonces scope(fixed);
        ASSERT_TRUE(draw_gcm_nonce(got));
        EXPECT_EQ(got, fixed[0]);
        std::thread([&] {
            GcmNonce other{};
            EXPECT_TRUE(draw_gcm_nonce(other));
            EXPECT_NE(other, fixed[1]);
        }).join();
        ASSERT_TRUE(draw_gcm_nonce(got));
        EXPECT_EQ(got, fixed[1]);
        EXPECT_FALSE(draw_gcm_nonce(got));
        EXPECT_EQ(scope.drawn(), 2u);
    }
    ASSERT_TRUE(draw_gcm_nonce(got));
    EXPECT_NE(got, fixed[0]);
    EXPECT_NE(got, fixed[1]);
}

}  // namespace
