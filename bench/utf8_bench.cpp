// The UTF-8 check of JSON arguments, which can hold megabytes of base64, as
// paired ratios (paired.hpp): on ASCII against memchr over the same buffer (a
// plain memory scan; target: within a factor of two, ratio >= 0.5), and on
// mixed text against simdjson's validator (shown), with the widest kernel
// this processor has and again capped at each narrower path (cpu/kernels.hpp),
// so that one run shows what each kernel buys.
#include <simdjson.h>

#include <cstring>
#include <string>

#include "cpu/kernels.hpp"
#include "paired.hpp"
#include "text/utf8.hpp"

namespace {

const std::string& base64_like() {
    static const std::string text = [] {
        std::string s(4 << 20, 'A');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789+/"[i % 44];
        return s;
    }();
    return text;
}

const std::string& mixed() {
    static const std::string text = [] {
        std::string s;
        while (s.size() < (4u << 20)) s += "plain text, caf\xC3\xA9, \xE2\x82\xAC and \xF0\x9F\x98\x80 ";
        return s;
    }();
    return text;
}

void check(const std::string& s) {
    if (krovel::utf8::check(s).has_value()) bench::fail("utf8::check");
}

// The same with no kernel above `cap`.
void check_capped(krovel::cpu::Level cap, const std::string& s) {
    krovel::cpu::cap_level(cap);
    check(s);
    krovel::cpu::cap_level(krovel::cpu::kWidest);
}

}  // namespace

int main(int argc, char** argv) {
    bench::add_pair({"UTF-8 check, 4 MiB ASCII", "memchr", bench::at_least(0.5)},
                    [] { benchmark::DoNotOptimize(std::memchr(base64_like().data(), 0x80, base64_like().size())); },
                    [] { check(base64_like()); });
    bench::add_pair({"UTF-8 check, 4 MiB mixed", "simdjson validate_utf8", bench::shown()},
                    [] {
                        if (!simdjson::validate_utf8(mixed())) bench::fail("simdjson::validate_utf8");
                    },
                    [] { check(mixed()); });
    const struct {
        krovel::cpu::Level cap;
        const char* what;
    } narrower[] = {
        {krovel::cpu::Level::Ssse3, "UTF-8 check, 4 MiB mixed, SSSE3 kernel"},
        {krovel::cpu::Level::Baseline, "UTF-8 check, 4 MiB mixed, no kernel"},
    };
    for (const auto& path : narrower) {
        bench::add_pair({path.what, "simdjson validate_utf8", bench::shown()},
                        [] {
                            if (!simdjson::validate_utf8(mixed())) bench::fail("simdjson::validate_utf8");
                        },
                        [cap = path.cap] { check_capped(cap, mixed()); });
    }
    return bench::run_main(argc, argv);
}
