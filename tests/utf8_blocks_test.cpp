// The UTF-8 check's sixteen-byte fast path answers "valid" exactly when the
// text is well-formed UTF-8: tested against a plain decoder of the Unicode
// table of well-formed sequences, over every pair of bytes at every offset
// of a block, over the edge bytes of three- and four-byte sequences, and over
// random texts of edge bytes. A wrong "valid" would let a fault through; a
// wrong "invalid" only costs the exact check's time, but is caught too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/internal/utf8_blocks.hpp"
#include "text/utf8.hpp"

namespace {

using krovel::utf8::detail::BlockCheck;
using krovel::utf8::detail::check_blocks;

// Well-formed UTF-8 by the table of the Unicode standard (section 3.9).
bool well_formed(const std::string& text) {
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
            return false;
        }
        if (n - i < width) return false;
        for (size_t k = 1; k < width; ++k) {
            const unsigned c = s[i + k];
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
        }
        i += width;
    }
    return true;
}

// Compares the fast path with the reference; false (with a failure
// recorded) on a mismatch, so that a loop can stop at the first.
bool agrees(const std::string& text) {
    const BlockCheck fast = check_blocks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (fast == BlockCheck::Unavailable) return true;
    const bool expected = well_formed(text);
    EXPECT_EQ(fast == BlockCheck::Valid, expected) << testing::PrintToString(text);
    EXPECT_EQ(krovel::utf8::is_valid(text), expected) << testing::PrintToString(text);
    return (fast == BlockCheck::Valid) == expected;
}

TEST(Utf8Blocks, EveryPairOfBytesAtEveryOffset) {
    if (check_blocks(nullptr, 0) == BlockCheck::Unavailable) GTEST_SKIP() << "no SSSE3 on this processor";
    // Offsets 0 to 17 put the pair inside a block, across two blocks and in
    // the zero-padded tail of a text of 20 bytes, at its very end too.
    for (const size_t length : {size_t{20}, size_t{32}}) {
        for (size_t at = 0; at + 2 <= length && at <= 30; ++at) {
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
}

TEST(Utf8Blocks, EdgesOfLongerSequences) {
    if (check_blocks(nullptr, 0) == BlockCheck::Unavailable) GTEST_SKIP() << "no SSSE3 on this processor";
    const unsigned char next[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    for (unsigned lead = 0xC0; lead < 0x100; ++lead) {
        for (const unsigned char b1 : next) {
            for (const unsigned char b2 : next) {
                for (const unsigned char b3 : next) {
                    // At the start, across the first block's end, and ending
                    // the text.
                    for (const size_t at : {size_t{0}, size_t{13}, size_t{14}, size_t{15}, size_t{28}}) {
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
}

TEST(Utf8Blocks, RandomTextsOfEdgeBytesAndSequences) {
    if (check_blocks(nullptr, 0) == BlockCheck::Unavailable) GTEST_SKIP() << "no SSSE3 on this processor";
    const std::vector<std::string> pieces = {
        "a", "~", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF", "\x80", "\xBF", "\xC0", "\xC1", "\xE0\x80", "\xED\xA0", "\xF4\x90", "\xF5", "\xFF",
    };
    std::mt19937_64 rng(9);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t count = rng() % 40;
        // Mostly well-formed pieces, so that valid texts are common too.
        for (size_t k = 0; k < count; ++k) text += pieces[rng() % 5 == 0 ? rng() % pieces.size() : rng() % 9];
        if (!agrees(text)) return;
    }
}

}  // namespace
