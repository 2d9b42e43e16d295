// Key sources and key arguments of the local exports.
//
// `FfiSymmetricKeySource` is the JSON key source a request may carry: an
// object tagged by "kind" ("inline" with `key_b64`, or "managed_reference"
// with `key_reference` and an optional `provider_name`), or the array form
// [kind, fields...]. It is only read, never written.
//
// It is a record chosen by its tag member, declared as a table for the JSON
// engine (json/tagged.hpp says how such records read and where their
// messages stand).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/byte_buffer.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "local/symmetric_key_source.hpp"

namespace krovel::ffi {

struct FfiSymmetricKeySource {
    struct Inline {
        crypto::SecretString key_b64;  // key text: wiped when released

        Inline() = default;
        explicit Inline(std::string_view text) : key_b64(text) {}

        static constexpr std::string_view json_name = "Inline";
        static constexpr auto json_fields() { return std::make_tuple(json::required("key_b64", &Inline::key_b64)); }
    };
    struct ManagedReference {
        std::string key_reference;
        std::optional<std::string> provider_name;

        static constexpr std::string_view json_name = "ManagedReference";
        static constexpr auto json_fields() {
            using R = ManagedReference;
            return std::make_tuple(json::required("key_reference", &R::key_reference),
                                   json::optional("provider_name", &R::provider_name));
        }
    };

    std::variant<Inline, ManagedReference> value;

    static constexpr std::string_view json_name = "FfiSymmetricKeySource";
    static constexpr std::string_view json_tag = "kind";
    static constexpr auto json_variants() {
        return std::make_tuple(json::variant<Inline>("inline"), json::variant<ManagedReference>("managed_reference"));
    }
};

// Decodes a 32-byte key given as base64 under `arg_name`.
//   "invalid base64 for {arg_name}: {decoder's description}"
//   "{arg_name} must decode to exactly 32 bytes"
// Both InvalidInput. The decoded bytes pass only through wiping storage.
Result<crypto::LocalSymmetricKey> decode_base64_key_arg(std::string_view arg_name, std::string_view text);

// Decodes any other base64 field of a request: "invalid base64 for {field}:
// {description}" (InvalidInput). No length rule.
Result<crypto::ByteBuffer> decode_base64_arg(std::string_view field, std::string_view text);
// The same for fields that carry secrets (e.g. signing seeds): the bytes land
// in a wiping buffer.
Result<crypto::SecureBuffer> decode_base64_secret_arg(std::string_view field, std::string_view text);

// Turns a request's key source and plain key text into a local key source.
// The key source, when present, wins and the plain text is not looked at;
// otherwise the plain text is decoded; with neither:
//   "missing symmetric key input: provide either key_source or {arg_name}"
// The key source is taken over (its key text is wiped when it is released);
// the plain text is only read.
Result<local::LocalSymmetricKeySource> decode_symmetric_key_source(std::optional<FfiSymmetricKeySource> source,
                                                                   std::optional<std::string_view> key_b64,
                                                                   std::string_view arg_name);

}  // namespace krovel::ffi
