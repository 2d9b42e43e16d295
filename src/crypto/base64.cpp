#include "crypto/base64.hpp"

#include <array>
#include <cstring>

namespace krovel::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_symbol_values() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr auto kValue = make_symbol_values();

// Two output characters per 12 input bits, first character in the low byte.
constexpr std::array<uint16_t, 4096> make_pair_table() {
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) {
        t[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                     (static_cast<uint8_t>(kAlphabet[i & 63]) << 8));
    }
    return t;
}
constexpr auto kPair = make_pair_table();

// Decoding tables: each symbol's six bits placed where they land in the three
// output bytes (little-endian word); an invalid symbol sets bit 24.
constexpr uint32_t kBad = 0x01000000;
enum { kPos0, kPos1, kPos2, kPos3 };
constexpr std::array<uint32_t, 256> make_decode_table(int pos) {
    std::array<uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const uint32_t v = kValue[c];
        if (v == kInvalid) {
            t[c] = kBad;
            continue;
        }
        switch (pos) {
            case kPos0: t[c] = v << 2; break;
            case kPos1: t[c] = (v >> 4) | ((v & 0x0F) << 12); break;
            case kPos2: t[c] = ((v >> 2) << 8) | ((v & 0x03) << 22); break;
            default: t[c] = v << 16; break;
        }
    }
    return t;
}
constexpr auto kD0 = make_decode_table(kPos0);
constexpr auto kD1 = make_decode_table(kPos1);
constexpr auto kD2 = make_decode_table(kPos2);
constexpr auto kD3 = make_decode_table(kPos3);

inline uint64_t load_be64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

DecodeError invalid_symbol(uint8_t byte, std::size_t offset) {
    return DecodeError{"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

DecodeError invalid_last_symbol(uint8_t byte, std::size_t offset) {
    return DecodeError{"Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

void encode_to(const uint8_t* in, std::size_t n, char* out) noexcept {
    std::size_t i = 0;
    // Six input bytes per step through an eight-byte load (so stop while
    // eight bytes remain readable), eight characters per store.
    while (n - i >= 8) {
        const uint64_t v = load_be64(in + i);
        const uint64_t chars = uint64_t{kPair[(v >> 52) & 0xFFF]} | (uint64_t{kPair[(v >> 40) & 0xFFF]} << 16) |
                               (uint64_t{kPair[(v >> 28) & 0xFFF]} << 32) |
                               (uint64_t{kPair[(v >> 16) & 0xFFF]} << 48);
        std::memcpy(out, &chars, 8);
        i += 6;
        out += 8;
    }
    while (n - i >= 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        const uint32_t chars = uint32_t{kPair[v >> 12]} | (uint32_t{kPair[v & 0xFFF]} << 16);
        std::memcpy(out, &chars, 4);
        i += 3;
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const uint32_t v = in[i];
        out[0] = kAlphabet[v >> 2];
        out[1] = kAlphabet[(v & 0x03) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{in[i]} << 8) | in[i + 1];
        out[0] = kAlphabet[v >> 10];
        out[1] = kAlphabet[(v >> 4) & 0x3F];
        out[2] = kAlphabet[(v & 0x0F) << 2];
        out[3] = '=';
    }
}

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.resize(encoded_length(bytes.size()));
    encode_to(bytes.data(), bytes.size(), out.data());
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::size_t, DecodeError> decode_to(std::string_view text, uint8_t* out) {
    return decode_part_to(text, 0, text.size(), out);
}

Result<std::size_t, DecodeError> decode_part_to(std::string_view text, std::size_t begin, std::size_t end,
                                                uint8_t* out) {
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t n = text.size();
    if (begin >= end) return std::size_t{0};

    // Every group of four before the last one must be four symbols; the last
    // group (one to four bytes) may end in padding and is checked apart.
    const std::size_t body = (n - 1) / 4 * 4;
    const std::size_t stop = end < body ? end : body;
    std::size_t i = begin;
    uint8_t* o = out;
    // Each step stores four bytes, one past its three; the byte beyond lands
    // where the next group's first byte goes. The part's last group is left
    // to the exact stores below, so nothing lands past the capacity.
    while (i + 8 < stop) {
        const uint32_t x = kD0[in[i]] | kD1[in[i + 1]] | kD2[in[i + 2]] | kD3[in[i + 3]];
        const uint32_t y = kD0[in[i + 4]] | kD1[in[i + 5]] | kD2[in[i + 6]] | kD3[in[i + 7]];
        if ((x | y) & kBad) break;
        std::memcpy(o, &x, 4);
        std::memcpy(o + 3, &y, 4);
        i += 8;
        o += 6;
    }
    for (; i < stop; i += 4) {
        const uint32_t x = kD0[in[i]] | kD1[in[i + 1]] | kD2[in[i + 2]] | kD3[in[i + 3]];
        if (x & kBad) {
            for (std::size_t k = i;; ++k) {
                if (kValue[in[k]] == kInvalid) return invalid_symbol(in[k], k);
            }
        }
        std::memcpy(o, &x, 3);
        o += 3;
    }
    if (end <= body) return static_cast<std::size_t>(o - out);

    // The last group.
    uint32_t morsels[4] = {0, 0, 0, 0};
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    uint8_t last_symbol = 0;
    for (std::size_t k = body; k < n; ++k) {
        const uint8_t b = in[k];
        if (b == '=') {
            if (k - body < 2) return invalid_symbol(b, k);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return invalid_symbol('=', first_pad);
        const uint8_t v = kValue[b];
        if (v == kInvalid) return invalid_symbol(b, k);
        morsels[symbols++] = v;
        last_symbol = b;
    }
    if (symbols < 2) return DecodeError{"Invalid input length: " + std::to_string(n)};
    if ((symbols + pads) % 4 != 0) return DecodeError{"Invalid padding"};

    const uint32_t bits = (morsels[0] << 18) | (morsels[1] << 12) | (morsels[2] << 6) | morsels[3];
    const std::size_t produced = symbols * 6 / 8;
    // Bits below the produced bytes must be zero for a canonical ending.
    const uint32_t unused = (uint32_t{1} << (24 - produced * 8)) - 1;
    if (bits & unused) return invalid_last_symbol(last_symbol, body + symbols - 1);
    o[0] = static_cast<uint8_t>(bits >> 16);
    if (produced > 1) o[1] = static_cast<uint8_t>(bits >> 8);
    if (produced > 2) o[2] = static_cast<uint8_t>(bits);
    return static_cast<std::size_t>(o - out) + produced;
}

}  // namespace krovel::base64
