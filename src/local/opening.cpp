#include "local/opening.hpp"

#include <string>
#include <utility>

#include "crypto/digest.hpp"
#include "json/json.hpp"
#include "local/envelope.hpp"
#include "local/tdf.hpp"
#include "text/quote.hpp"

namespace krovel::local {

namespace {

// The words an artifact family's texts are made of.
struct FamilyTexts {
    ArtifactProfile profile;
    std::string_view decode;              // followed by the reader's text
    std::string_view version;             // followed by the version
    std::string_view profile_suffix;      // after the profile's name
    std::string_view digest_mismatch;
    std::string_view size_mismatch;
};

constexpr FamilyTexts kTdf{
    ArtifactProfile::Tdf,
    "failed to decode local TDF artifact: ",
    "unsupported local TDF artifact version ",
    " for local TDF access",
    "local TDF decrypted bytes do not match the embedded content digest",
    "local TDF decrypted bytes do not match the embedded content size",
};

constexpr FamilyTexts kEnvelope{
    ArtifactProfile::Envelope,
    "failed to decode local envelope artifact: ",
    "unsupported local envelope artifact version ",
    " for local envelope access",
    "local envelope decrypted bytes do not match the embedded content digest",
    "local envelope decrypted bytes do not match the embedded content size",
};

template <class Artifact>
Result<Artifact> read_artifact(std::span<const uint8_t> bytes, const FamilyTexts& texts) {
    auto read =
        json::read_bytes<Artifact>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!read.ok()) return SdkError::serialization(std::string(texts.decode) + read.error().message);
    Artifact artifact = std::move(read).value();
    if (artifact.version != 1) {
        return SdkError::invalid_input(std::string(texts.version) + std::to_string(artifact.version));
    }
    if (artifact.artifact_profile != texts.profile) {
        return SdkError::invalid_input("unsupported artifact profile " +
                                       std::string(display_name(artifact.artifact_profile)) +
                                       std::string(texts.profile_suffix));
    }
    return artifact;
}

// The plaintext when it is the content the artifact names; otherwise it is
// dropped (and wiped) with the refusal.
Result<crypto::SecureBuffer> checked_content(crypto::SecureBuffer plaintext, const std::string& content_digest,
                                             uint64_t content_size_bytes, const FamilyTexts& texts) {
    if (crypto::sha256_prefixed(std::span<const uint8_t>(plaintext.data(), plaintext.size())) != content_digest) {
        return SdkError::invalid_input(std::string(texts.digest_mismatch));
    }
    if (plaintext.size() != content_size_bytes) return SdkError::invalid_input(std::string(texts.size_mismatch));
    return plaintext;
}

}  // namespace

Result<LocalTdfArtifact> read_local_tdf_artifact(std::span<const uint8_t> bytes) {
    return read_artifact<LocalTdfArtifact>(bytes, kTdf);
}

Result<LocalEnvelopeArtifact> read_local_envelope_artifact(std::span<const uint8_t> bytes) {
    return read_artifact<LocalEnvelopeArtifact>(bytes, kEnvelope);
}

SdkError managed_key_needs_policy_context(std::string_view workflow_label, std::string_view key_reference) {
    std::string message(workflow_label);
    message += " requested managed key reference ";
    append_quoted(message, key_reference);
    message += ", but this workflow still requires inline symmetric key material before runtime key_transport "
               "guidance is available";
    return SdkError::invalid_input(std::move(message));
}

Result<LocalTdfManifest> open_local_tdf_manifest(const crypto::LocalSymmetricKey& key,
                                                 const LocalTdfArtifact& artifact) {
    LocalTdfManifest manifest = KROVEL_TRY(decrypt_tdf_manifest(key, artifact));
    KROVEL_TRY(ensure_local_tdf_binding_matches_manifest(artifact, manifest));
    if (artifact.policy_context) {
        KROVEL_TRY(ensure_local_tdf_policy_context_matches_manifest(*artifact.policy_context, manifest));
    }
    return manifest;
}

Result<crypto::SecureBuffer> open_local_tdf_content(const crypto::LocalSymmetricKey& key,
                                                    const LocalTdfArtifact& artifact) {
    crypto::SecureBuffer plaintext = KROVEL_TRY(decrypt_tdf_payload(key, artifact));
    return checked_content(std::move(plaintext), artifact.content_digest, artifact.content_size_bytes, kTdf);
}

Result<crypto::SecureBuffer> open_local_envelope_content(const crypto::LocalSymmetricKey& key,
                                                         const LocalEnvelopeArtifact& artifact) {
    crypto::SecureBuffer plaintext = KROVEL_TRY(decrypt_envelope_artifact(key, artifact));
    return checked_content(std::move(plaintext), artifact.content_digest, artifact.content_size_bytes, kEnvelope);
}

}  // namespace krovel::local
