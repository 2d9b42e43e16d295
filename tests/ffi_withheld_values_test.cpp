// Arguments that carry keys or content are read with their string values
// withheld from messages. A key pasted where a variant name belongs (a key
// source's "kind", a profile, a transport mode, a provider's kind) is such a
// value: the message says "(value not shown)" and the key's text shows
// nowhere in it, for every export whose argument is read that way. Service
// calls carry no secrets and keep naming the variant.
//
// The verify argument has no such place (its three members are base64
// texts); a string where it belongs elsewhere is withheld as in every
// other argument.
#include <gtest/gtest.h>

#include <string>

#include "krovel_sdk.h"
#include "support/client_handle.hpp"
#include "support/returned_text.hpp"

namespace {

using krovel::testing::Handle;
using krovel::testing::last_message;
using krovel::testing::make_client;

// 32 bytes in base64, as a host holds a key.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kQuoted = "\"" + kKey + "\"";

const std::string kJsonFault = "Serialization error: invalid JSON argument: ";
const std::string kProfiles = "expected one of `tdf`, `envelope`, `detached_signature`";
const std::string kKinds = "expected `inline` or `managed_reference`";
const std::string kModes =
    "expected one of `local_provided`, `wrapped_key_reference`, `authorized_key_release`, `kem_encapsulated_cek`";

// A protection request whose preferred profile is `profile` (JSON).
std::string request_with_profile(const std::string& profile) {
    return R"({"workload":{"application":"a"},"resource":{"kind":"k"},"preferred_artifact_profile":)" + profile + "}";
}
const std::string kRequest = R"({"workload":{"application":"a"},"resource":{"kind":"k"}})";

using Export = char* (*)(const krovel_sdk_client*, const char*);

struct WithheldCase {
    const char* name;
    Export call;  // null: krovel_sdk_client_new, the argument being its options
    std::string argument;
    std::string expected;  // the last error, up to the position suffix
};

// " at line 1 column N" for a failure at the closing quote of the key's
// first occurrence in `argument`.
std::string at_key(const std::string& argument) {
    return " at line 1 column " + std::to_string(argument.find(kQuoted) + kQuoted.size());
}

TEST(WithheldValues, AKeyInAVariantsPlaceNeverShows) {
    const Handle handle = make_client(R"({"base_url":"http://127.0.0.1:9"})");
    const std::string unknown = kJsonFault + "unknown variant (value not shown), ";
    const std::string source_kind = R"({"kind":)" + kQuoted + R"(,"key_b64":)" + kQuoted + "}";
    const WithheldCase cases[] = {
        {"prepare: profile", krovel_sdk_prepare_local_protection,
         R"({"content_b64":"","request":)" + request_with_profile(kQuoted) + "}", unknown + kProfiles},
        {"binding: profile in the object form", krovel_sdk_generate_cid_binding,
         R"({"content_b64":"","request":)" + request_with_profile("{" + kQuoted + ":null}") + "}",
         unknown + kProfiles},
        {"protect TDF: the key as the array form's tag", krovel_sdk_protect_bytes_with_tdf,
         R"({"key_source":[)" + kQuoted + R"(],"plaintext_b64":"","request":)" + kRequest + "}", unknown + kKinds},
        {"protect envelope: kind", krovel_sdk_protect_bytes_with_envelope,
         R"({"key_source":)" + source_kind + R"(,"plaintext_b64":"","request":)" + kRequest + "}",
         unknown + kKinds},
        {"protect envelope: profile", krovel_sdk_protect_bytes_with_envelope,
         R"({"plaintext_b64":"","request":)" + request_with_profile(kQuoted) + "}", unknown + kProfiles},
        {"access TDF: kind", krovel_sdk_access_bytes_with_tdf,
         R"({"key_source":)" + source_kind + R"(,"artifact_bytes_b64":""})", unknown + kKinds},
        {"access envelope: array tag", krovel_sdk_access_bytes_with_envelope,
         R"({"key_source":[)" + kQuoted + R"(,"x"],"artifact_bytes_b64":""})", unknown + kKinds},
        {"rewrap TDF: current kind", krovel_sdk_rewrap_bytes_with_tdf,
         R"({"current_key_source":)" + source_kind + R"(,"artifact_bytes_b64":""})", unknown + kKinds},
        {"rewrap envelope: new kind", krovel_sdk_rewrap_bytes_with_envelope,
         R"({"new_key_source":[)" + kQuoted + R"(],"artifact_bytes_b64":""})", unknown + kKinds},
        {"set attributes: kind", krovel_sdk_set_tdf_attributes,
         R"({"key_source":)" + source_kind + R"(,"artifact_bytes_b64":""})", unknown + kKinds},
        {"edit attributes: array tag", krovel_sdk_edit_tdf_attributes,
         R"({"key_source":[)" + kQuoted + R"(],"artifact_bytes_b64":""})", unknown + kKinds},
        {"sign: profile", krovel_sdk_sign_bytes_with_detached_signature,
         R"({"signing_key_b64":"","content_b64":"","request":)" + request_with_profile(kQuoted) + "}",
         unknown + kProfiles},
        {"client options: transport mode", nullptr,
         R"({"base_url":"http://127.0.0.1:9","managed_symmetric_key_providers":[{"name":"p",)"
         R"("supported_transport_modes":[)" + kQuoted + "]}]}",
         unknown + kModes},
        {"client options: provider kind", nullptr,
         R"({"base_url":"http://127.0.0.1:9","managed_symmetric_key_providers":[{"kind":)" + kQuoted +
             R"(,"name":"p"}]})",
         "Invalid input: unsupported managed symmetric key provider kind (value not shown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.call == nullptr) {
            const Handle made(krovel_sdk_client_new(c.argument.c_str()));
            EXPECT_EQ(made, nullptr);
        } else {
            EXPECT_EQ(c.call(handle.get(), c.argument.c_str()), nullptr);
        }
        const std::string message = last_message();
        // A reader's failure carries its position; a builder's refusal none.
        const bool read = c.expected.starts_with(kJsonFault);
        EXPECT_EQ(message, c.expected + (read ? at_key(c.argument) : ""));
        EXPECT_EQ(message.find(kKey.substr(0, 12)), std::string::npos);
    }
}

TEST(WithheldValues, ServiceCallsKeepNamingTheVariant) {
    const Handle handle = make_client(R"({"base_url":"http://127.0.0.1:9"})");
    const std::string argument = R"({"operation":)" + kQuoted + R"(,"workload":{"application":"a"},)"
                                 R"("resource":{"kind":"k"},"content_digest":"d","content_size_bytes":1})";
    EXPECT_EQ(krovel_sdk_policy_resolve(handle.get(), argument.c_str()), nullptr);
    EXPECT_EQ(last_message(), kJsonFault + "unknown variant `" + kKey +
                                  "`, expected one of `protect`, `access`, `rewrap`" + at_key(argument));
}

}  // namespace
