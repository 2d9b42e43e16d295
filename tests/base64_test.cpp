#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/secure_buffer.hpp"

namespace {

using krovel::base64::decode;
using krovel::base64::encode;

std::string decode_text(std::string_view text) {
    auto r = decode(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().description;
    return r.ok() ? std::string(r->begin(), r->end()) : std::string();
}

std::string failure(std::string_view text) {
    auto r = decode(text);
    if (r.ok()) return "<decoded " + std::to_string(r->size()) + " bytes>";
    return r.error().description;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain), coded);
        EXPECT_EQ(decode_text(coded), plain);
    }
}

// Every length across the fast and tail paths, against OpenSSL's encoder,
// and back again.
TEST(Base64, RoundTripsEveryLengthAgainstOpenSsl) {
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; ++len) {
        std::vector<uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::string expected(krovel::base64::encoded_length(len) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                                      static_cast<int>(len));
        expected.resize(static_cast<size_t>(n));
        const std::string coded = encode(bytes);
        ASSERT_EQ(coded, expected) << len;
        auto back = decode(coded);
        ASSERT_TRUE(back.ok()) << len;
        EXPECT_EQ(*back, bytes) << len;
    }
}

TEST(Base64, DecodesIntoWipingBuffer) {
    auto r = krovel::base64::decode_as<krovel::crypto::SecureBuffer>("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*r)[i], i);
}

struct FailureCase {
    const char* name;
    std::string text;
    std::string description;
};

TEST(Base64, DecoderDescriptionsAndPrecedence) {
    const FailureCase cases[] = {
        {"symbol outside alphabet", "Zm9v!mFy", "Invalid symbol 33, offset 4."},
        {"url-safe symbol", "Zm9v-w==", "Invalid symbol 45, offset 4."},
        {"trailing line feed", "Zm9v\n", "Invalid symbol 10, offset 4."},
        {"space inside", "Zm 9v", "Invalid symbol 32, offset 2."},
        {"earliest fault wins over a later one", "!m9vYg=", "Invalid symbol 33, offset 0."},
        {"bad symbol before a short last group", "!AAAA", "Invalid symbol 33, offset 0."},
        {"bad byte in a length-one tail", "AAAA\n", "Invalid symbol 10, offset 4."},
        {"padding in a middle group", "Zg==Zm8=", "Invalid symbol 61, offset 2."},
        {"padding then a line feed: the padding comes first", "Zg==\n", "Invalid symbol 61, offset 2."},
        {"padding first in last group", "Zm9v====", "Invalid symbol 61, offset 4."},
        {"padding second in last group", "Zm9vZ===", "Invalid symbol 61, offset 5."},
        {"padding alone", "=", "Invalid symbol 61, offset 0."},
        {"symbol after padding reported at first pad", "Zm=v", "Invalid symbol 61, offset 2."},
        {"bad byte after padding reported at first pad", "Zm=!", "Invalid symbol 61, offset 2."},
        {"single symbol", "Z", "Invalid input length: 1"},
        {"single trailing symbol", "Zm9vY", "Invalid input length: 5"},
        {"two symbols unpadded", "Zg", "Invalid padding"},
        {"two symbols one pad", "Zg=", "Invalid padding"},
        {"three symbols unpadded", "Zm8", "Invalid padding"},
        {"32-byte key without final pad",
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Invalid padding"},
        {"short padding checked before trailing bits", "Zh", "Invalid padding"},
        {"trailing bits after one byte", "Zh==", "Invalid last symbol 104, offset 1."},
        {"trailing bits after two bytes", "Zm9=", "Invalid last symbol 57, offset 2."},
        {"trailing bits deep in text", "Zm9vZm9vZh==", "Invalid last symbol 104, offset 9."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.text), c.description) << c.name;
    }
}

TEST(Base64, EmptyTextDecodesToNothing) {
    auto r = decode("");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

// A fault placed at every position of a long text is found exactly there,
// whichever decoding path (paired groups, single groups, last group) meets it.
TEST(Base64, InvalidSymbolFoundAtEveryPosition) {
    const std::string good = encode(std::string(60, 'x'));  // 80 characters, no padding
    for (size_t pos = 0; pos < good.size(); ++pos) {
        std::string bad = good;
        bad[pos] = '.';
        EXPECT_EQ(failure(bad), "Invalid symbol 46, offset " + std::to_string(pos) + ".") << pos;
    }
}

// Decoding a text part by part, in parts of any multiple of four, gives the
// bytes of decoding it whole, or the same failure with offsets and length
// counted in the whole text; no part writes past its own capacity.
TEST(Base64, DecodingInPartsMatchesTheWholeText) {
    std::vector<std::string> texts = {"Zg==Zm8=", "Zm9v====", "Zm9vZ===", "Zm=v",      "Zm9vY",  "Zm8",
                                      "Zm9vZm9vZh==", "Zg==\n",  "AAAA\n",   "!m9vYg=", "Zm9vZg", "="};
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 40; ++n) {
        std::string plain(n, '\0');
        for (auto& c : plain) c = static_cast<char>(rng());
        texts.push_back(encode(plain));
    }
    const std::string good = encode(std::string(60, 'x'));
    for (size_t pos = 0; pos < good.size(); ++pos) {
        for (const char bad : {'.', '='}) {
            std::string t = good;
            t[pos] = bad;
            texts.push_back(t);
        }
    }
    for (const std::string& text : texts) {
        const auto whole_result = decode(text);
        for (const size_t part : {4u, 8u, 12u, 20u}) {
            std::string got;
            std::string fault;
            for (size_t begin = 0; begin < text.size() && fault.empty(); begin += part) {
                const size_t end = std::min(text.size(), begin + part);
                // Exactly the part's capacity, so that a store past it is
                // caught by the address sanitizer.
                std::vector<uint8_t> out(krovel::base64::decode_capacity(end - begin));
                auto r = krovel::base64::decode_part_to(text, begin, end, out.data());
                if (!r.ok()) {
                    fault = r.error().description;
                } else {
                    got.append(reinterpret_cast<const char*>(out.data()), r.value());
                }
            }
            if (whole_result.ok()) {
                EXPECT_TRUE(fault.empty()) << text << " in parts of " << part << ": " << fault;
                EXPECT_EQ(got, std::string(whole_result->begin(), whole_result->end())) << text << " / " << part;
            } else {
                EXPECT_EQ(fault, whole_result.error().description) << text << " in parts of " << part;
            }
        }
    }
}

}  // namespace
