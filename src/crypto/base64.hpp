// Strict standard base64 (RFC 4648 alphabet, "=" padding required).
//
// Decoding accepts only the canonical form: padding present and complete, no
// white space or line breaks, and the unused low bits of the last symbol zero.
// On failure it reports the first fault found scanning from the start, as one
// of these descriptions:
//   "Invalid symbol {byte}, offset {index}."  a byte outside the alphabet, or
//       "=" anywhere but the third or fourth place of the last group of four
//       (a "=" followed by a symbol in that group is reported at the first "=")
//   "Invalid input length: {length}"          the last group holds one symbol
//   "Invalid padding"                         padding missing or short
//   "Invalid last symbol {byte}, offset {index}."  non-canonical ending
// An empty text decodes to zero bytes.
//
// Decoding writes into a buffer type of the caller's choice so that key bytes
// can go straight into a wiping buffer (crypto/secure_buffer.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace krovel::base64 {

// A decoding failure; `description` is one of the four texts above.
struct DecodeError {
    std::string description;
};

// Length of the encoding of `n` bytes.
constexpr std::size_t encoded_length(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Bytes a buffer must offer to `decode_to` for a text of `text_length` bytes.
constexpr std::size_t decode_capacity(std::size_t text_length) noexcept { return (text_length + 3) / 4 * 3; }

// Writes exactly encoded_length(n) characters to `out`.
void encode_to(const uint8_t* in, std::size_t n, char* out) noexcept;

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);

// Decodes `text` into `out`, which must hold decode_capacity(text.size())
// bytes; returns the number of bytes decoded. On failure the contents of
// `out` are unspecified (and may hold partly decoded bytes).
Result<std::size_t, DecodeError> decode_to(std::string_view text, uint8_t* out);

// Decodes one part of a long text, text[begin, end), giving the bytes that
// decoding the whole text gives for it: `begin` is a multiple of four and
// `end` is a multiple of four or text.size(). `out` must hold
// decode_capacity(end - begin) bytes; nothing is written past them. Provided
// the text before `begin` decodes without fault, a failure describes the
// first fault at or after `begin` exactly as decode_to(text) would, offsets
// and length counted in the whole text. Decoding the parts in order thus
// decodes the whole text in pieces that each stay small.
Result<std::size_t, DecodeError> decode_part_to(std::string_view text, std::size_t begin, std::size_t end,
                                                uint8_t* out);

// Decodes into a fresh buffer of type `Buffer` (a contiguous container of
// one-byte elements with resize and data, e.g. SecureBuffer).
template <class Buffer>
Result<Buffer, DecodeError> decode_as(std::string_view text) {
    Buffer out;
    out.resize(decode_capacity(text.size()));
    auto n = decode_to(text, reinterpret_cast<uint8_t*>(out.data()));
    if (!n.ok()) return std::move(n).error();
    out.resize(n.value());
    return out;
}

inline Result<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
    return decode_as<std::vector<uint8_t>>(text);
}

}  // namespace krovel::base64
