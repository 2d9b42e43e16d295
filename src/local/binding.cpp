#include "local/binding.hpp"

#include <tuple>

#include "crypto/digest.hpp"
#include "json/json.hpp"

namespace krovel::local {

std::string local_artifact_binding_bytes(const LocalArtifactBinding& binding) {
    constexpr size_t kCanonicalFields = std::tuple_size_v<decltype(LocalArtifactBinding::json_fields())> - 1;
    std::string out;
    out.reserve(256);
    json::write_leading<kCanonicalFields>(out, binding);
    return out;
}

LocalArtifactBinding build_local_artifact_binding(const LocalContentBinding& content,
                                                  const LocalProtectionRequest& request,
                                                  std::vector<std::string> binding_targets) {
    LocalArtifactBinding binding;
    binding.version = 1;
    binding.tenant_id = content.tenant_id;
    binding.raw_cid = content.raw_cid;
    binding.content_digest = content.content_digest;
    binding.content_size_bytes = content.content_size_bytes;
    binding.workload = request.workload;
    binding.resource = request.resource;
    binding.purpose = request.purpose;
    binding.labels = request.labels;
    binding.attributes = request.attributes;
    binding.binding_targets = std::move(binding_targets);
    binding.binding_hash = crypto::sha256_prefixed(local_artifact_binding_bytes(binding));
    return binding;
}

}  // namespace krovel::local
