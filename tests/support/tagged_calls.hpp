// Calls that name themselves in their request, so that the stand-in's echo
// of the request tells which call an answer belongs to: `id` goes into the
// resource's id.
#pragma once

#include <string>

#include "krovel_sdk.h"

namespace krovel::testing {

// One request: a policy resolution.
inline char* resolve_policy(const krovel_sdk_client* client, const std::string& id) {
    const std::string request =
        R"({"operation":"protect","workload":{"application":"billing"},"resource":{"kind":"invoice","id":")" + id +
        R"("}})";
    return krovel_sdk_policy_resolve(client, request.c_str());
}

// Six requests and a run of the key command of the "cmd" provider, which
// gives the key.
inline char* protect_with_managed_key(const krovel_sdk_client* client, const std::string& id) {
    const std::string request =
        R"({"key_source":{"kind":"managed_reference","key_reference":"k-9","provider_name":"cmd"},)"
        R"("plaintext_b64":"aGVsbG8=","request":{"workload":{"application":"billing"},)"
        R"("resource":{"kind":"invoice","id":")" +
        id + R"("}}})";
    return krovel_sdk_protect_bytes_with_envelope(client, request.c_str());
}

}  // namespace krovel::testing
