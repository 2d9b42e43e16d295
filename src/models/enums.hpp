// The closed value sets of the service protocol and their JSON strings.
//
// Each enumeration's values stand in declaration order; that order is the
// order in which a failed read lists the accepted strings, and the first
// value is the default where one exists. Values read from and write to JSON
// through the engine's enumeration codec (json/enum.hpp).
#pragma once

#include <string_view>

#include "json/enum.hpp"

namespace krovel {

// The format of a protected artifact.
enum class ArtifactProfile { Tdf, Envelope, DetachedSignature };

// The key operation a key-access plan is asked for and answers.
enum class KeyAccessOperation { Wrap, Unwrap, Rewrap };

// The operation a policy resolution, protection plan or registration is for.
enum class ProtectionOperation { Protect, Access, Rewrap };

// The kind of event reported as evidence; "deny" belongs to this set only.
enum class EvidenceEventType { Protect, Access, Rewrap, Deny };

// How the service authenticates callers of the SDK routes.
enum class AuthMode { TrustedHeaders, BearerToken, BearerTokenOrTrustedHeaders };

// The mode of the service's authentication configuration; defaults to
// BearerTokenValidation.
enum class SdkAuthConfigurationMode { BearerTokenValidation, OauthClientCredentials };

// The proof-of-possession method of that configuration; defaults to Mtls.
enum class SdkProofOfPossession { Mtls, Dpop };

// How key material reaches the client.
enum class KeyTransportMode { LocalProvided, WrappedKeyReference, AuthorizedKeyRelease, KemEncapsulatedCek };

// Display names used in messages: the value name, never the JSON string.
constexpr std::string_view display_name(ArtifactProfile value) {
    switch (value) {
        case ArtifactProfile::Tdf: return "Tdf";
        case ArtifactProfile::Envelope: return "Envelope";
        case ArtifactProfile::DetachedSignature: return "DetachedSignature";
    }
    return {};
}

constexpr std::string_view display_name(KeyAccessOperation value) {
    switch (value) {
        case KeyAccessOperation::Wrap: return "Wrap";
        case KeyAccessOperation::Unwrap: return "Unwrap";
        case KeyAccessOperation::Rewrap: return "Rewrap";
    }
    return {};
}

}  // namespace krovel

namespace krovel::json {

template <>
struct EnumTable<ArtifactProfile> {
    static constexpr std::string_view strings[] = {"tdf", "envelope", "detached_signature"};
};

template <>
struct EnumTable<KeyAccessOperation> {
    static constexpr std::string_view strings[] = {"wrap", "unwrap", "rewrap"};
};

template <>
struct EnumTable<ProtectionOperation> {
    static constexpr std::string_view strings[] = {"protect", "access", "rewrap"};
};

template <>
struct EnumTable<EvidenceEventType> {
    static constexpr std::string_view strings[] = {"protect", "access", "rewrap", "deny"};
};

template <>
struct EnumTable<AuthMode> {
    static constexpr std::string_view strings[] = {"trusted_headers", "bearer_token",
                                                   "bearer_token_or_trusted_headers"};
};

template <>
struct EnumTable<SdkAuthConfigurationMode> {
    static constexpr std::string_view strings[] = {"bearer_token_validation", "oauth_client_credentials"};
};

template <>
struct EnumTable<SdkProofOfPossession> {
    static constexpr std::string_view strings[] = {"mtls", "dpop"};
};

template <>
struct EnumTable<KeyTransportMode> {
    static constexpr std::string_view strings[] = {"local_provided", "wrapped_key_reference",
                                                   "authorized_key_release", "kem_encapsulated_cek"};
};

}  // namespace krovel::json
