// The reader's fast decoding of strings that hold escapes (see
// internal/string_decode.hpp): plain bytes copied a vector at a time (sixteen
// bytes with the baseline's SSE2, thirty-two with AVX2 where the processor
// has it, cpu/kernels.hpp), escapes resolved as they come.
#include "cpu/kernels.hpp"
#include "json/internal/string_decode.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "json/internal/reader_texts.hpp"
#include "json/internal/scan.hpp"

namespace krovel::json::detail {

namespace {

// Room the loop keeps ahead of its write position: one vector store (at
// most thirty-two bytes) and one escape's UTF-8 (at most four bytes).
constexpr std::size_t kAhead = 48;

// The four hexadecimal digits at `p` as a number, or -1.
inline int32_t hex4(const unsigned char* p) noexcept {
    const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

inline std::size_t put_code_point(char* w, uint32_t cp) noexcept {
    if (cp < 0x80) {
        w[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        w[0] = static_cast<char>(0xC0 | (cp >> 6));
        w[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        w[0] = static_cast<char>(0xE0 | (cp >> 12));
        w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        w[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    w[0] = static_cast<char>(0xF0 | (cp >> 18));
    w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The byte a one-letter escape stands for, by the letter; 0 for every other
// byte (no one-letter escape stands for 0).
constexpr auto kSimpleEscapes = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

// Resolves the escape whose backslash is at p[i] into `w`: advances `i` past
// it and returns the bytes written, or 0 to decline.
inline std::size_t escape(const unsigned char* p, std::size_t& i, std::size_t n, char* w) noexcept {
    if (n - i < 2) return 0;
    const char simple = kSimpleEscapes[p[i + 1]];
    if (simple != 0) {
        i += 2;
        *w = simple;
        return 1;
    }
    if (p[i + 1] != 'u' || n - i < 6) return 0;
    const int32_t unit = hex4(p + i + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
    if (unit < 0xD800 || unit > 0xDBFF) {
        i += 6;
        return put_code_point(w, static_cast<uint32_t>(unit));
    }
    // A leading surrogate: the trailing one must follow at once.
    if (n - i < 12 || p[i + 6] != '\\' || p[i + 7] != 'u') return 0;
    const int32_t low = hex4(p + i + 8);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    i += 12;
    const uint32_t cp =
        ((static_cast<uint32_t>(unit - 0xD800) << 10) | static_cast<uint32_t>(low - 0xDC00)) + 0x10000;
    return put_code_point(w, cp);
}

// Copies one vector of plain bytes from `src` to `dst` and gives one bit per
// byte copied that is special (see scan.hpp); bytes from the first special
// one on are copied too, and overwritten later.
struct BaselineCopy {
#if defined(__SSE2__)
    static constexpr std::size_t kStep = 16;
    static unsigned copy(const unsigned char* src, char* dst) noexcept {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        return special_mask(v);
    }
#else
    static constexpr std::size_t kStep = 0;  // no vectors: byte by byte
    static unsigned copy(const unsigned char*, char*) noexcept { return 0; }
#endif
};

#if defined(KROVEL_X86_KERNELS)
struct Avx2Copy {
    static constexpr std::size_t kStep = 32;
    [[KROVEL_TARGET_AVX2]] static unsigned copy(const unsigned char* src, char* dst) noexcept {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
        return special_mask32(v);
    }
};
#endif

template <class Copy>
inline std::size_t decode_with(const unsigned char* p, std::size_t start, std::size_t first_escape, std::size_t n,
                               Scratch& out, std::size_t& length) {
    static_assert(Copy::kStep + 4 <= kAhead);
    std::size_t w = first_escape - start;
    if (out.capacity() < w + kAhead) out.grow(w + kAhead, 0);
    std::memcpy(out.data(), p + start, w);
    std::size_t i = first_escape;
    for (;;) {
        // p[i] is a special byte (i < n).
        const unsigned char c = p[i];
        if (c == '"') {
            length = w;
            return i;
        }
        if (c != '\\') return kDeclined;
        const std::size_t written = escape(p, i, n, out.data() + w);
        if (written == 0) return kDeclined;
        w += written;

        // Plain bytes up to the next special one.
        for (;;) {
            if (out.capacity() < w + kAhead) out.grow(w + kAhead, w);
            if (Copy::kStep != 0 && n - i >= Copy::kStep) {
                const unsigned mask = Copy::copy(p + i, out.data() + w);
                if (mask == 0) {
                    i += Copy::kStep;
                    w += Copy::kStep;
                    continue;
                }
                const auto k = static_cast<std::size_t>(std::countr_zero(mask));
                i += k;
                w += k;
                break;
            }
            // Fewer input bytes left than one vector: one at a time, at most
            // kAhead - 4 of them before room is checked again.
            const std::size_t stop = n - i < kAhead - 4 ? n : i + (kAhead - 4);
            char* o = out.data() + w;
            const std::size_t from = i;
            while (i < stop && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') *o++ = static_cast<char>(p[i++]);
            w += i - from;
            if (i >= n) return kDeclined;
            if (i < stop) break;
        }
    }
}

#if defined(KROVEL_X86_KERNELS)
[[KROVEL_TARGET_AVX2, gnu::flatten]] std::size_t decode_avx2(const unsigned char* p, std::size_t start,
                                                             std::size_t first_escape, std::size_t n,
                                                             Scratch& out, std::size_t& length) {
    return decode_with<Avx2Copy>(p, start, first_escape, n, out, length);
}
#endif

}  // namespace

std::size_t decode_escaped(const unsigned char* p, std::size_t start, std::size_t first_escape, std::size_t n,
                           Scratch& out, std::size_t& length) {
#if defined(KROVEL_X86_KERNELS)
    if (cpu::level() >= cpu::Level::Avx2) return decode_avx2(p, start, first_escape, n, out, length);
#endif
    return decode_with<BaselineCopy>(p, start, first_escape, n, out, length);
}

}  // namespace krovel::json::detail
