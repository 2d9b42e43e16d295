#include "local/attributes.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "local/opening.hpp"

namespace krovel::local {

namespace {

constexpr std::string_view kAttributeRewriteLabel = "local TDF attribute rewrite";

SdkError attribute_rewrite_refuses_managed_key(const providers::ManagedSymmetricKeyReference& reference) {
    return managed_key_needs_policy_context(kAttributeRewriteLabel, reference.key_reference);
}

constexpr ManifestOpening kAttributeOpening{kAttributeRewriteLabel, attribute_rewrite_refuses_managed_key};

uint64_t raised(uint64_t meta_version) {
    return meta_version == std::numeric_limits<uint64_t>::max() ? meta_version : meta_version + 1;
}

}  // namespace

Result<LocalTdfRewrapResult> set_tdf_attributes_using_key_source(const Client& client,
                                                                 const LocalSymmetricKeySource& source,
                                                                 std::span<const uint8_t> artifact_bytes,
                                                                 std::map<std::string, std::string> attributes) {
    auto opened = read_and_open_tdf(client, source, artifact_bytes, kAttributeOpening);
    if (!opened.ok()) return std::move(opened).error();
    opened->manifest.attributes = std::move(attributes);
    const uint64_t meta_version = raised(opened->artifact.meta_version);
    return rewrite_tdf_artifact(client, source, source, artifact_bytes, std::move(opened->artifact),
                                std::move(opened->manifest), meta_version);
}

Result<LocalTdfRewrapResult> edit_tdf_attributes_using_key_source(const Client& client,
                                                                  const LocalSymmetricKeySource& source,
                                                                  std::span<const uint8_t> artifact_bytes,
                                                                  LocalAttributeEdit edit) {
    auto opened = read_and_open_tdf(client, source, artifact_bytes, kAttributeOpening);
    if (!opened.ok()) return std::move(opened).error();
    apply_attribute_edit(opened->manifest.attributes, edit);
    const uint64_t meta_version = raised(opened->artifact.meta_version);
    return rewrite_tdf_artifact(client, source, source, artifact_bytes, std::move(opened->artifact),
                                std::move(opened->manifest), meta_version);
}

}  // namespace krovel::local
