// Preparation of a local protection against a loopback service answering
// like the stand-in, next to a reference doing the work a preparation cannot
// avoid: one SHA-256 pass over the content and the same three service calls
// with the same request records. The content is read once and never copied,
// so the preparation should cost what the reference costs (ratio reference
// time / preparation time near 1; target at least 0.9).
//
// Measured as paired ratios (paired.hpp) on the wall clock, since both
// sides wait on the loopback service.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/client_builder.hpp"
#include "crypto/digest.hpp"
#include "local/preparation.hpp"
#include "models/models.hpp"
#include "paired.hpp"
#include "standin/answers.hpp"
#include "support/http_fixture.hpp"

namespace {

using krovel::testing::HttpFixture;
using krovel::testing::RecordedRequest;

// A loopback server answering from the stand-in service's answer file, kept
// until exit, with request recording off.
const HttpFixture& service() {
    static const HttpFixture* fixture = [] {
        static const krovel::standin::AnswerMap answers = [] {
            auto loaded = krovel::standin::load_answers(KROVEL_STANDIN_ANSWERS);
            if (!loaded.ok()) {
                std::fprintf(stderr, "%s\n", loaded.error().c_str());
                std::exit(1);
            }
            return std::move(loaded).value();
        }();
        auto* server = new HttpFixture();
        server->set_recording(false);
        server->set_handler([](const RecordedRequest& r) { return krovel::standin::answer_request(answers, r); });
        return server;
    }();
    return *fixture;
}

const krovel::Client& client() {
    static const krovel::Client* c = new krovel::Client(krovel::ClientBuilder(service().base_url()).build().value());
    return *c;
}

std::vector<uint8_t> content_of(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 rng(7);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

krovel::local::LocalProtectionRequest request() {
    krovel::local::LocalProtectionRequest r;
    r.workload.application = "bench";
    r.resource.kind = "blob";
    r.preferred_artifact_profile = krovel::ArtifactProfile::Tdf;
    r.labels = {"a", "b"};
    r.attributes = {{"k", "v"}};
    return r;
}

// The unavoidable work: the digest and the three calls.
bool reference(const krovel::Client& c, std::span<const uint8_t> content,
               const krovel::local::LocalProtectionRequest& r) {
    const std::string digest = krovel::crypto::sha256_prefixed(content);
    auto bootstrap = c.bootstrap();
    krovel::SdkPolicyResolveRequest policy;
    policy.workload = r.workload;
    policy.resource = r.resource;
    policy.content_digest = digest;
    policy.content_size_bytes = content.size();
    policy.labels = r.labels;
    policy.attributes = r.attributes;
    auto resolution = c.policy_resolve(policy);
    krovel::SdkProtectionPlanRequest plan;
    plan.workload = r.workload;
    plan.resource = r.resource;
    plan.preferred_artifact_profile = r.preferred_artifact_profile;
    plan.content_digest = digest;
    plan.content_size_bytes = content.size();
    plan.labels = r.labels;
    plan.attributes = r.attributes;
    auto answer = c.protection_plan(plan);
    return bootstrap.ok() && resolution.ok() && answer.ok();
}

void add_size(size_t size, const char* what) {
    const auto content = std::make_shared<const std::vector<uint8_t>>(content_of(size));
    static const auto r = request();
    bench::PairSettings settings;
    settings.clock = bench::Clock::Wall;
    bench::add_pair(
        {what, "SHA-256 and the three calls", bench::at_least(0.9)},
        [content] {
            if (!reference(client(), *content, r)) bench::fail("reference service calls");
        },
        [content] {
            auto prepared = krovel::local::prepare_local_protection(client(), *content, r.clone());
            if (!prepared.ok()) bench::fail(prepared.error().fmt());
            benchmark::DoNotOptimize(prepared.value().artifact_binding.binding_hash.data());
        },
        settings);
}

}  // namespace

int main(int argc, char** argv) {
    add_size(0, "local protection preparation, empty content");
    add_size(64 << 10, "local protection preparation, 64 KiB");
    add_size(16 << 20, "local protection preparation, 16 MiB");
    return bench::run_main(argc, argv);
}
