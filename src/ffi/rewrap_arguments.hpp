// The JSON argument records of the rewrap and attribute exports.
//
// Each is read from the host's argument text by the JSON engine (object or
// array form, reading rules and messages as for every record) and never
// written. They carry keys, so they are read as the other key-holding
// arguments are: no string of theirs is ever quoted in a reader message
// (ffi/json_export.hpp, SecretArgument). Plain key texts sit in wiping
// strings; the artifact's base64 text is read in place from the host's
// argument (ffi/argument_text.hpp) and decoded by the export after the whole
// argument has been read.
#pragma once

#include <map>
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

// Argument of krovel_sdk_rewrap_bytes_with_tdf and
// krovel_sdk_rewrap_bytes_with_envelope: the current key and the new key
// (each a key source, or a plain base64 key) and the artifact bytes. The
// array form needs all five elements; the four key elements may be null.
struct FfiEnvelopeRewrapRequest {
    std::optional<crypto::SecretString> current_key_b64;
    std::optional<FfiSymmetricKeySource> current_key_source;
    std::optional<crypto::SecretString> new_key_b64;
    std::optional<FfiSymmetricKeySource> new_key_source;
    ArgumentText artifact_bytes_b64;

    static constexpr std::string_view json_name = "FfiEnvelopeRewrapRequest";
    static constexpr auto json_fields() {
        using R = FfiEnvelopeRewrapRequest;
        return std::make_tuple(json::optional("current_key_b64", &R::current_key_b64),
                               json::optional("current_key_source", &R::current_key_source),
                               json::optional("new_key_b64", &R::new_key_b64),
                               json::optional("new_key_source", &R::new_key_source),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64));
    }
};

// Argument of krovel_sdk_set_tdf_attributes: the key, the artifact bytes and
// the new attribute map (absent: empty; the array form may leave it off).
struct FfiTdfSetAttributesRequest {
    std::optional<crypto::SecretString> key_b64;
    std::optional<FfiSymmetricKeySource> key_source;
    ArgumentText artifact_bytes_b64;
    std::map<std::string, std::string> attributes;

    static constexpr std::string_view json_name = "FfiTdfSetAttributesRequest";
    static constexpr auto json_fields() {
        using R = FfiTdfSetAttributesRequest;
        return std::make_tuple(json::optional("key_b64", &R::key_b64), json::optional("key_source", &R::key_source),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64),
                               json::defaulted("attributes", &R::attributes));
    }
};

// Argument of krovel_sdk_edit_tdf_attributes: the key, the artifact bytes
// and the edit (absent: no sets, no removals; the array form may leave it
// off).
struct FfiTdfEditAttributesRequest {
    std::optional<crypto::SecretString> key_b64;
    std::optional<FfiSymmetricKeySource> key_source;
    ArgumentText artifact_bytes_b64;
    local::LocalAttributeEdit edit;

    static constexpr std::string_view json_name = "FfiTdfEditAttributesRequest";
    static constexpr auto json_fields() {
        using R = FfiTdfEditAttributesRequest;
        return std::make_tuple(json::optional("key_b64", &R::key_b64), json::optional("key_source", &R::key_source),
                               json::required("artifact_bytes_b64", &R::artifact_bytes_b64),
                               json::defaulted("edit", &R::edit));
    }
};

}  // namespace krovel::ffi
