// How the reader allocates: a list at its final size (its elements counted
// before they are read, the count never fooled by brackets, commas or
// escaped quotes inside strings, wherever they fall against the counter's
// 64-byte blocks), a text with escapes at its decoded size, and a malformed
// list never reserving much more room than its input could fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <new>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/kernel_paths.hpp"

namespace {

size_t g_allocated = 0;

}  // namespace

// Counts the bytes requested from operator new in this test program.
void* operator new(size_t n) {
    g_allocated += n;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// GCC (with -fsanitize=thread) takes the free in a replaced operator delete
// for a mismatch with operator new; here the two are a pair by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace json = krovel::json;

using Texts = std::vector<std::string>;
using Grid = std::vector<std::vector<std::string>>;

void expect_at_size(const Grid& grid, const std::string& name) {
    EXPECT_EQ(grid.capacity(), grid.size()) << name;
    for (const auto& row : grid) EXPECT_EQ(row.capacity(), row.size()) << name;
}

void lists_at_their_size() {
    // A text whose escaped quote or backslash run ends at byte `at` of the
    // input, counted from the opening bracket.
    const auto padded_to = [](size_t at, const std::string& tail) {
        return "[\"" + std::string(at - 2 - tail.size() + 1, 'p') + tail;
    };
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty", "[ ]"},
        {"brackets and commas inside texts", R"(["a,b", "[", "]", "{,}", "\"],["])"},
        {"only brackets inside texts", R"(["[[", "]]", "{", "}}}"])"},
        {"escaped quote at the end of a block", padded_to(63, "\\\"") + "\",\"x\",\"y\"]"},
        {"escaped quote past the end of a block", padded_to(64, "\\\"") + "\",\"x\",\"y\"]"},
        {"backslash pair across a block", padded_to(64, "\\\\") + "\",\"x\"]"},
        {"backslash pair ending a block", padded_to(63, "\\\\") + "\",\"x\"]"},
        {"three backslashes across a block", padded_to(65, "\\\\\\\"") + "\",\"x\"]"},
        {"whitespace everywhere", "[\n \"a\" ,\t\"b\"\r\n, \"c\" ]"},
    };
    // Each list of texts twice in a list, so that nesting is counted too.
    for (const auto& c : cases) {
        const std::string list = "[" + c.input + "," + c.input + "]";
        const auto grid = json::read_bytes<Grid>(list);
        ASSERT_TRUE(grid.ok()) << c.name << ": " << grid.error().message;
        expect_at_size(*grid, c.name);
        // Nothing lost or gained: the inner list reads as it does alone.
        const auto alone = json::read_text<Texts>(c.input);
        ASSERT_TRUE(alone.ok()) << c.name;
        EXPECT_EQ(grid->at(1), *alone) << c.name;
    }

    // Many elements over many blocks.
    std::string many = "[";
    for (int k = 0; k < 1000; ++k) many += (k ? ",\"" : "\"") + std::string(k % 97, 'x') + "\\\"]\"";
    many += "]";
    const auto texts = json::read_text<Texts>(many);
    ASSERT_TRUE(texts.ok());
    EXPECT_EQ(texts->size(), 1000u);
    EXPECT_EQ(texts->capacity(), 1000u);
}

TEST(JsonAllocation, ListsAreAllocatedAtTheirSize) {
    krovel::testing::on_each_kernel_path(lists_at_their_size);
}

void random_lists_at_their_size() {
    // Texts drawn from quotes, backslashes, brackets and commas (escaped as
    // the writer escapes them), so that runs of backslashes of every length
    // and parity, and escaped quotes, fall everywhere against the counter's
    // blocks; the lists nested, so that inner lists are counted in the middle
    // of the outer one.
    std::mt19937_64 rng(18);
    const char alphabet[] = {'\\', '\\', '\\', '"', '[', ']', '{', '}', ',', 'a'};
    for (int round = 0; round < 200; ++round) {
        Grid grid(1 + rng() % 6);
        for (auto& row : grid) {
            row.resize(rng() % 9);
            for (auto& text : row) {
                const size_t length = rng() % 150;
                for (size_t k = 0; k < length; ++k) text += alphabet[rng() % std::size(alphabet)];
            }
        }
        const std::string input = json::to_json(grid);
        const auto read = json::read_bytes<Grid>(input);
        ASSERT_TRUE(read.ok()) << input;
        ASSERT_EQ(*read, grid) << input;
        expect_at_size(*read, input);
    }
}

TEST(JsonAllocation, ListsOfRandomTextsAreAllocatedAtTheirSize) {
    krovel::testing::on_each_kernel_path(random_lists_at_their_size);
}

TEST(JsonAllocation, TextsWithEscapesAreAllocatedAtTheirDecodedSize) {
    std::string text = "\"";
    std::string value;
    for (int k = 0; k < 200; ++k) {
        text += "ab\\n\\u00e9\\ud83d\\ude00";
        value += "ab\n\xc3\xa9\xf0\x9f\x98\x80";
    }
    text += "\"";
    g_allocated = 0;
    const auto read = json::read_bytes<std::string>(text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, value);
    EXPECT_EQ(read->capacity(), value.size());
}

// A record far larger than the input bytes that name one element.
struct Wide {
    std::string a;
    char room[2048] = {};
    static constexpr std::string_view json_name = "Wide";
    static constexpr auto json_fields() { return std::make_tuple(json::required("a", &Wide::a)); }
};

TEST(JsonAllocation, MalformedListsReserveBoundedRoom) {
    // 200,000 elements by their commas, each a number where a record is
    // expected: reading fails at the first, having reserved at most 16 bytes
    // of room per input byte (not one record per comma).
    std::string input = "[";
    for (int k = 0; k < 200000; ++k) input += "1,";
    input += "1]";
    g_allocated = 0;
    const auto read = json::read_text<std::vector<Wide>>(input);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "invalid type: integer `1`, expected struct Wide at line 1 column 2");
    EXPECT_LE(g_allocated, 16 * input.size() + 4096);
}

}  // namespace
