// The UTF-8 check's block fast path answers "valid" exactly when the text is
// well-formed UTF-8, and the check as a whole reports the same first fault
// on every kernel path (AVX2, SSSE3, none): tested against a plain decoder
// of the Unicode table of well-formed sequences, over every pair of bytes at
// every offset of a sixteen- and a thirty-two-byte block, over the edge
// bytes of three- and four-byte sequences across both block sizes, and over
// random texts of edge bytes. A wrong "valid" would let a fault through; a
// wrong "invalid" only costs the exact check's time, but is caught too.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/kernel_paths.hpp"
#include "text/internal/utf8_blocks.hpp"
#include "text/utf8.hpp"

namespace {

using krovel::testing::on_each_kernel_path;
using krovel::utf8::detail::BlockCheck;
using krovel::utf8::detail::check_blocks;

// The first fault by the table of well-formed sequences of the Unicode
// standard (section 3.9), as (valid bytes before it, length of its maximal
// ill-formed prefix, 0 where the input ends inside the sequence), or nothing.
std::optional<std::pair<size_t, size_t>> first_fault(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned b = s[i];
        size_t width = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            width = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return std::make_pair(i, size_t{1});
        }
        for (size_t k = 1; k < width; ++k) {
            if (i + k >= n) return std::make_pair(i, size_t{0});
            const unsigned c = s[i + k];
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return std::make_pair(i, k);
        }
        i += width;
    }
    return std::nullopt;
}

// Compares the fast path and the whole check with the reference; false (with
// a failure recorded) on a mismatch, so that a loop can stop at the first.
bool agrees(const std::string& text) {
    const auto expected = first_fault(text);
    const BlockCheck fast = check_blocks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const bool fast_agrees = fast == BlockCheck::Unavailable || (fast == BlockCheck::Valid) == !expected;
    EXPECT_TRUE(fast_agrees) << testing::PrintToString(text);
    const auto fault = krovel::utf8::check(text);
    const auto reported = fault ? std::make_optional(std::make_pair(fault->valid_up_to, fault->error_len))
                                : std::nullopt;
    EXPECT_EQ(reported, expected) << testing::PrintToString(text);
    return fast_agrees && reported == expected;
}

// The fast path runs on each kernel path but the baseline, and only there.
TEST(Utf8Blocks, RunsWhereTheProcessorAllows) {
    on_each_kernel_path([] {
        const bool wide = krovel::cpu::level() != krovel::cpu::Level::Baseline;
        EXPECT_EQ(check_blocks(nullptr, 0) != BlockCheck::Unavailable, wide);
    });
}

TEST(Utf8Blocks, EveryPairOfBytesAtEveryOffset) {
    // Every offset of a text of 20 bytes (one sixteen-byte block and a
    // zero-padded tail, or one padded thirty-two-byte block), of 32 (whole
    // blocks only) and of 70 (pairs inside a block, across the two halves of
    // a thirty-two-byte block, across blocks of either size, in the tail and
    // at its very end).
    on_each_kernel_path([] {
        for (const size_t length : {size_t{20}, size_t{32}, size_t{70}}) {
            for (size_t at = 0; at + 2 <= length; ++at) {
                for (unsigned a = 0; a < 256; ++a) {
                    for (unsigned b = 0; b < 256; ++b) {
                        std::string text(length, 'x');
                        text[at] = static_cast<char>(a);
                        text[at + 1] = static_cast<char>(b);
                        if (!agrees(text)) return;
                    }
                }
            }
        }
    });
}

TEST(Utf8Blocks, EdgesOfLongerSequences) {
    const unsigned char next[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    on_each_kernel_path([&] {
        for (unsigned lead = 0xC0; lead < 0x100; ++lead) {
            for (const unsigned char b1 : next) {
                for (const unsigned char b2 : next) {
                    for (const unsigned char b3 : next) {
                        // At the start; across the middle of a thirty-two-byte
                        // block (the first, and one after a full block); across
                        // the end of the first block of either size; and
                        // ending the text.
                        for (const size_t at : {0, 13, 14, 15, 28, 29, 30, 31, 45, 46, 47}) {
                            std::string text(at + 4, 'x');
                            text[at] = static_cast<char>(lead);
                            text[at + 1] = static_cast<char>(b1);
                            text[at + 2] = static_cast<char>(b2);
                            text[at + 3] = static_cast<char>(b3);
                            if (!agrees(text)) return;
                            if (!agrees(text.substr(0, at + 2)) || !agrees(text.substr(0, at + 3))) return;
                        }
                    }
                }
            }
        }
    });
}

TEST(Utf8Blocks, RandomTextsOfEdgeBytesAndSequences) {
    const std::vector<std::string> pieces = {
        "a", "~", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF", "\x80", "\xBF", "\xC0", "\xC1", "\xE0\x80", "\xED\xA0", "\xF4\x90", "\xF5", "\xFF",
    };
    on_each_kernel_path([&] {
        std::mt19937_64 rng(9);
        for (int round = 0; round < 20000; ++round) {
            std::string text;
            const size_t count = rng() % 40;
            // Mostly well-formed pieces, so that valid texts are common too.
            for (size_t k = 0; k < count; ++k) text += pieces[rng() % 5 == 0 ? rng() % pieces.size() : rng() % 9];
            if (!agrees(text)) return;
        }
    });
}

}  // namespace
