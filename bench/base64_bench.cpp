// Base64 encoding and decoding of 64 MiB, as paired ratios (paired.hpp)
// against modp_b64 (target >= 1.3 both ways) and OpenSSL's EVP_EncodeBlock
// and EVP_DecodeBlock (target >= 1.0) on the same bytes in the same run.
// Every side writes into a buffer allocated once, so that only the coding is
// measured.
#include <modp_b64.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "paired.hpp"

namespace {

// 67,108,864 = 3 × 22,369,621 + 1, so the last base64 group holds one byte and the text ends in
// padding.
constexpr size_t kInputBytes = 64u << 20;

// Bytes are taken from each word by shifts, least significant first, so the input does not depend
// on host byte order.
const std::vector<uint8_t>& plain() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kInputBytes);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < b.size(); i += 8) {
            const uint64_t v = rng();
            for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return b;
    }();
    return bytes;
}

// Encoded once by the library; it is both the expected text for every encode check and the input
// to every decode.
const std::string& coded() {
    static const std::string text = krovel::base64::encode(plain());
    return text;
}

// One output buffer per side, large enough for either direction.
std::vector<char>& buffer(int side) {
    // Side 0 is the library's and side 1 is shared by modp_b64 and OpenSSL. The text is longer
    // than the plain bytes, so one size fits both directions; the 64 spare bytes also hold
    // EVP_EncodeBlock's terminating NUL.
    static std::vector<char> buffers[2] = {std::vector<char>(coded().size() + 64), std::vector<char>(coded().size() + 64)};
    return buffers[side];
}

void encode_ours() {
    krovel::base64::encode_to(plain().data(), plain().size(), buffer(0).data());
    benchmark::DoNotOptimize(buffer(0).data());
}

void decode_ours() {
    auto n = krovel::base64::decode_to(coded(), reinterpret_cast<uint8_t*>(buffer(0).data()));
    // The decoded length must be exactly the input size, or the run fails.
    if (!n.ok() || n.value() != kInputBytes) bench::fail("base64::decode_to");
    benchmark::DoNotOptimize(buffer(0).data());
}

void encode_modp() {
    const size_t n =
        modp_b64_encode(buffer(1).data(), reinterpret_cast<const char*>(plain().data()), plain().size());
    if (n != coded().size()) bench::fail("modp_b64_encode");
    benchmark::DoNotOptimize(buffer(1).data());
}

void decode_modp() {
    const size_t n = modp_b64_decode(buffer(1).data(), coded().data(), coded().size());
    if (n != kInputBytes) bench::fail("modp_b64_decode");
    benchmark::DoNotOptimize(buffer(1).data());
}

void encode_openssl() {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer(1).data()), plain().data(),
                                  static_cast<int>(plain().size()));
    // EVP_EncodeBlock returns the text length without its NUL, which must equal the library's
    // text.
    if (static_cast<size_t>(n) != coded().size()) bench::fail("EVP_EncodeBlock");
    benchmark::DoNotOptimize(buffer(1).data());
}

void decode_openssl() {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer(1).data()),
                                  reinterpret_cast<const unsigned char*>(coded().data()),
                                  static_cast<int>(coded().size()));
    // EVP_DecodeBlock counts padding as output, returning 3 × (89,478,488 / 4) = 67,108,866 rather
    // than kInputBytes, so only a negative result is treated as failure.
    if (n < 0) bench::fail("EVP_DecodeBlock");
    benchmark::DoNotOptimize(buffer(1).data());
}

}  // namespace

int main(int argc, char** argv) {
    // Everything is made, and every result checked, before any measurement.
    encode_ours();
    // Only the text's length is compared, because the buffer is longer than the text.
    if (std::string_view(buffer(0).data(), coded().size()) != coded()) bench::fail("encode differs");
    encode_modp();
    if (std::string_view(buffer(1).data(), coded().size()) != coded()) bench::fail("modp_b64 encodes differently");
    // This decode overwrites buffer 0, so the encode check above must come first.
    decode_ours();
    if (std::memcmp(buffer(0).data(), plain().data(), kInputBytes) != 0) bench::fail("decode differs");

    // Reference first, library second, with the ratio targets given here.
    bench::add_pair({"base64 encode, 64 MiB", "modp_b64", bench::at_least(1.3)}, encode_modp, encode_ours);
    bench::add_pair({"base64 decode, 64 MiB", "modp_b64", bench::at_least(1.3)}, decode_modp, decode_ours);
    bench::add_pair({"base64 encode, 64 MiB", "OpenSSL EVP_EncodeBlock", bench::at_least(1.0)}, encode_openssl,
                    encode_ours);
    bench::add_pair({"base64 decode, 64 MiB", "OpenSSL EVP_DecodeBlock", bench::at_least(1.0)}, decode_openssl,
                    decode_ours);
    return bench::run_main(argc, argv);
}
