// One protection shared by the artifact tests: a fixed key, plaintext,
// request and preparation, and the nonces that make its artifacts golden.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/aes_gcm.hpp"
#include "crypto/digest.hpp"
#include "crypto/key_material.hpp"
#include "local/binding.hpp"
#include "local/request.hpp"

namespace krovel::testing {

inline crypto::LocalSymmetricKey fixture_key(uint8_t first = 0) {
    std::array<uint8_t, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return crypto::LocalSymmetricKey(bytes);
}

// Twelve consecutive byte values from `first`.
inline crypto::GcmNonce fixture_nonce(uint8_t first) {
    crypto::GcmNonce n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(first + i);
    return n;
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline constexpr std::string_view kFixturePlaintext = "hello, artifact";

inline local::LocalProtectionRequest fixture_request(ArtifactProfile profile) {
    local::LocalProtectionRequest r;
    r.workload.application = "app";
    r.workload.environment = "prod";
    r.resource.kind = "document";
    r.resource.id = "doc-1";
    r.preferred_artifact_profile = profile;
    r.purpose = "audit";
    r.labels = {"l2", "l1"};
    r.attributes = {{"b", "2"}, {"a", "1"}};
    return r;
}

// The preparation of `plaintext` under `request`, as the preparation step
// builds it: tenant "tenant-1", binding targets tenant_id and labels.
inline local::PreparedLocalProtection fixture_prepared(std::span<const uint8_t> plaintext,
                                                       const local::LocalProtectionRequest& request) {
    local::PreparedLocalProtection p;
    p.content_binding.tenant_id = "tenant-1";
    p.content_binding.content_digest = crypto::sha256_prefixed(plaintext);
    p.content_binding.content_size_bytes = plaintext.size();
    p.content_binding.raw_cid = p.content_binding.content_digest;
    p.artifact_binding = local::build_local_artifact_binding(p.content_binding, request, {"tenant_id", "labels"});
    return p;
}

}  // namespace krovel::testing
