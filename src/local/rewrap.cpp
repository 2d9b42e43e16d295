#include "local/rewrap.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "crypto/digest.hpp"
#include "local/envelope.hpp"
#include "local/key_resolution.hpp"
#include "local/opening.hpp"
#include "local/rewrap_steps.hpp"
#include "local/service_requests.hpp"

namespace krovel::local {

namespace {

constexpr std::string_view kTdfRewrapLabel = "local TDF rewrap";

SdkError rewrap_refuses_managed_key(const providers::ManagedSymmetricKeyReference& reference) {
    return SdkError::invalid_input(std::string(kTdfRewrapLabel) + " requested managed key reference " +
                                   reference.debug() +
                                   ", but provider-backed symmetric key execution is not implemented yet");
}

constexpr ManifestOpening kRewrapOpening{kTdfRewrapLabel, rewrap_refuses_managed_key};

constexpr RewrapWorkflow kEnvelopeRewrap{ArtifactProfile::Envelope, kDefaultSymmetricKeyId, "local envelope rewrap"};

}  // namespace

Result<LocalTdfRewrapResult> rewrap_bytes_with_tdf_using_key_sources(const Client& client,
                                                                     const LocalSymmetricKeySource& current,
                                                                     const LocalSymmetricKeySource& next,
                                                                     std::span<const uint8_t> artifact_bytes) {
    auto opened = read_and_open_tdf(client, current, artifact_bytes, kRewrapOpening);
    if (!opened.ok()) return std::move(opened).error();
    const uint64_t meta_version = opened->artifact.meta_version;
    return rewrite_tdf_artifact(client, current, next, artifact_bytes, std::move(opened->artifact),
                                std::move(opened->manifest), meta_version);
}

// The result is filled in on the heap as the steps answer (see
// rewrite_tdf_artifact).
Result<LocalEnvelopeRewrapResult> rewrap_bytes_with_envelope_using_key_sources(
    const Client& client, const LocalSymmetricKeySource& current, const LocalSymmetricKeySource& next,
    std::span<const uint8_t> artifact_bytes) {
    LocalEnvelopeArtifact artifact = KROVEL_TRY(read_local_envelope_artifact(artifact_bytes));
    const auto out = std::make_unique<LocalEnvelopeRewrapResult>();
    out->original_artifact_digest = crypto::sha256_prefixed(artifact_bytes);
    const LocalProtectionRequest request = rewrap_request(policy_inputs_of(artifact), ArtifactProfile::Envelope);
    KROVEL_TRY(rewrap_into(*out, client, kEnvelopeRewrap, current, next, request, std::move(artifact),
                           open_local_envelope_content, encrypt_envelope_artifact));
    return std::move(*out);
}

}  // namespace krovel::local
