// Building a client with many configured headers: the header list is made
// in one pass, so the cost grows linearly with the number of headers. As a
// paired ratio (paired.hpp): one client with 40,000 headers against 64
// clients with 625 headers each (the same number of headers in all). Per
// header, the large build should cost at most twice the small ones (target
// >= 0.5); a cost that grows with the square of the count would put the
// ratio near 1/64.
#include <string>

#include "builder/client_builder.hpp"
#include "paired.hpp"

namespace {

constexpr size_t kSmall = 625;
constexpr size_t kLarge = 40000;

void build_with_headers(size_t count) {
    krovel::ClientBuilder builder("http://127.0.0.1:9");
    for (size_t i = 0; i < count; ++i) {
        builder = std::move(builder).with_header("X-Header-" + std::to_string(i), "value");
    }
    auto built = std::move(builder).with_bearer_token("token").build();
    if (!built.ok()) bench::fail(built.error().fmt());
    benchmark::DoNotOptimize(built.value().default_headers().size());
}

}  // namespace

int main(int argc, char** argv) {
    bench::add_pair({"client build, 40000 headers", "64 builds of 625 headers", bench::at_least(0.5)},
                    [] {
                        for (size_t k = 0; k < kLarge / kSmall; ++k) build_with_headers(kSmall);
                    },
                    [] { build_with_headers(kLarge); });
    return bench::run_main(argc, argv);
}
