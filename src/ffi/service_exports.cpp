// The service-call exports: one per SDK route. Each reads the route's
// request record from its JSON argument (the GET routes take none), calls the
// client operation of the same name and writes the response record back as
// JSON. They add no checks or wording of their own: every failure is the
// frame's or the service call's.
#include "ffi/client_options.hpp"
#include "ffi/json_export.hpp"
#include "krovel_sdk.h"
#include "models/models.hpp"

using krovel::Client;
using krovel::ffi::run_json_export;
using krovel::ffi::run_json_handle_export;

extern "C" {

char* krovel_sdk_capabilities(const krovel_sdk_client* client) {
    return run_json_handle_export(client, [](const Client& c) { return c.capabilities(); });
}

char* krovel_sdk_whoami(const krovel_sdk_client* client) {
    return run_json_handle_export(client, [](const Client& c) { return c.whoami(); });
}

char* krovel_sdk_bootstrap(const krovel_sdk_client* client) {
    return run_json_handle_export(client, [](const Client& c) { return c.bootstrap(); });
}

char* krovel_sdk_policy_resolve(const krovel_sdk_client* client, const char* request_json) {
    return run_json_export<krovel::SdkPolicyResolveRequest>(
        client, request_json,
        [](const Client& c, const krovel::SdkPolicyResolveRequest& request) { return c.policy_resolve(request); });
}

char* krovel_sdk_key_access_plan(const krovel_sdk_client* client, const char* request_json) {
    return run_json_export<krovel::SdkKeyAccessPlanRequest>(
        client, request_json,
        [](const Client& c, const krovel::SdkKeyAccessPlanRequest& request) { return c.key_access_plan(request); });
}

char* krovel_sdk_protection_plan(const krovel_sdk_client* client, const char* request_json) {
    return run_json_export<krovel::SdkProtectionPlanRequest>(
        client, request_json,
        [](const Client& c, const krovel::SdkProtectionPlanRequest& request) { return c.protection_plan(request); });
}

char* krovel_sdk_artifact_register(const krovel_sdk_client* client, const char* request_json) {
    return run_json_export<krovel::SdkArtifactRegisterRequest>(
        client, request_json, [](const Client& c, const krovel::SdkArtifactRegisterRequest& request) {
            return c.artifact_register(request);
        });
}

char* krovel_sdk_evidence(const krovel_sdk_client* client, const char* request_json) {
    return run_json_export<krovel::SdkEvidenceIngestRequest>(
        client, request_json,
        [](const Client& c, const krovel::SdkEvidenceIngestRequest& request) { return c.evidence(request); });
}

}  // extern "C"
