// The JSON argument records of the local-protection exports.
//
// Each is read from the host's argument text by the JSON engine (object or
// array form, reading rules and messages as for every record) and never
// written. Byte strings arrive as base64 texts and are decoded by the export
// after the whole argument has been read, so a JSON fault anywhere in the
// argument is reported before any base64 fault. Fields that carry the
// caller's plaintext or a secret key are held in wiping strings: the copy the
// library makes is overwritten when the record is released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crypto/secure_buffer.hpp"
#include "ffi/argument_text.hpp"
#include "ffi/key_source.hpp"
#include "json/record.hpp"
#include "local/request.hpp"

namespace krovel::ffi {

// Argument of krovel_sdk_prepare_local_protection and
// krovel_sdk_generate_cid_binding: the content (base64) and what to protect.
struct FfiPrepareLocalProtectionRequest {
    crypto::SecretString content_b64;
    local::LocalProtectionRequest request;

    static constexpr std::string_view json_name = "FfiPrepareLocalProtectionRequest";
    static constexpr auto json_fields() {
        using R = FfiPrepareLocalProtectionRequest;
        return std::make_tuple(json::required("content_b64", &R::content_b64), json::required("request", &R::request));
    }
};

// Argument of krovel_sdk_sign_bytes_with_detached_signature: the Ed25519 seed
// and the content (base64), and what to sign them under. It carries a secret
// key, so it is read as the client options are: no string of it is ever
// quoted in a reader message.
struct FfiDetachedSignatureSignRequest {
    crypto::SecretString signing_key_b64;
    crypto::SecretString content_b64;
    local::LocalProtectionRequest request;

    static constexpr std::string_view json_name = "FfiDetachedSignatureSignRequest";
    static constexpr auto json_fields() {
        using R = FfiDetachedSignatureSignRequest;
        return std::make_tuple(json::required("signing_key_b64", &R::signing_key_b64),
                               json::required("content_b64", &R::content_b64),
                               json::required("request", &R::request));
    }
};

// Argument of krovel_sdk_verify_bytes_with_detached_signature: the signer's
// public key, the content and the artifact bytes, all base64. Only the
// content is the caller's to keep private.
struct FfiDetachedSignatureVerifyRequest {
    std::string verifying_key_b64;
    crypto::SecretString content_b64;
    std::string artifact_bytes_b64;

    static constexpr std::string_view json_name = "FfiDetachedSignatureVerifyRequest";
    static constexpr auto json_fields() {
        using R = FfiDetachedSignatureVerifyRequest;
        return std::make_tuple(json::required("verifying_key_b64", &R::verifying_key_b64),
                               json::required("content_b64", &R::content_b64),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64));
    }
};

// Argument of krovel_sdk_protect_bytes_with_tdf and
// krovel_sdk_protect_bytes_with_envelope: the key (a key source, or a plain
// base64 key), the plaintext (base64, read in place) and what to protect it
// under. It carries keys, so it is read as the client options are: no string
// of it is ever quoted in a reader message.
struct FfiEnvelopeProtectRequest {
    std::optional<crypto::SecretString> key_b64;
    std::optional<FfiSymmetricKeySource> key_source;
    ArgumentText plaintext_b64;
    local::LocalProtectionRequest request;

    static constexpr std::string_view json_name = "FfiEnvelopeProtectRequest";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeProtectRequest;
        return std::make_tuple(json::optional("key_b64", &R::key_b64), json::optional("key_source", &R::key_source),
                               json::required("plaintext_b64", &R::plaintext_b64),
                               json::required("request", &R::request));
    }
};

// Argument of krovel_sdk_access_bytes_with_tdf and
// krovel_sdk_access_bytes_with_envelope: the key as above and the artifact
// bytes (base64, read in place). Read with its strings withheld likewise.
struct FfiEnvelopeAccessRequest {
    std::optional<crypto::SecretString> key_b64;
    std::optional<FfiSymmetricKeySource> key_source;
    ArgumentText artifact_bytes_b64;

    static constexpr std::string_view json_name = "FfiEnvelopeAccessRequest";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeAccessRequest;
        return std::make_tuple(json::optional("key_b64", &R::key_b64), json::optional("key_source", &R::key_source),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64));
    }
};

}  // namespace krovel::ffi
