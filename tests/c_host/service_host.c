/*
 * A host written in C, linked to the shared library only, that drives the
 * service-call exports through krovel_sdk.h against the local stand-in
 * service whose base URL it receives as its argument: a client from
 * options, every service call, refused calls with their exact last-error
 * texts, and the release of every text and handle.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krovel_sdk.h"

static int failures = 0;

static void expect_last_error(const char* what, const char* expected) {
    char* text = krovel_sdk_last_error_message();
    if (text == NULL || strcmp(text, expected) != 0) {
        fprintf(stderr, "FAIL %s: last error \"%s\", expected \"%s\"\n", what, text ? text : "(null)", expected);
        ++failures;
    }
    krovel_sdk_string_free(text);
}

/* A successful call: a JSON object from the stand-in, and an empty last error. */
static void expect_answer(const char* what, char* text) {
    if (text == NULL || text[0] != '{' || strstr(text, "\"service\":\"krovel-standin\"") == NULL) {
        fprintf(stderr, "FAIL %s: %s\n", what, text ? text : "(null)");
        ++failures;
    }
    krovel_sdk_string_free(text);
    expect_last_error(what, "");
}

int main(int argc, char** argv) {
    const char* workload = "\"workload\":{\"application\":\"c-host\"},\"resource\":{\"kind\":\"document\"}";
    char options[1024];
    char request[512];
    krovel_sdk_client* client;

    if (argc < 2) {
        fprintf(stderr, "usage: service_host BASE_URL\n");
        return 2;
    }
    snprintf(options, sizeof options,
             "{\"base_url\":\"%s\",\"bearer_token\":\"host-token\",\"tenant_id\":\"tenant-demo\","
             "\"managed_symmetric_key_providers\":[{\"kind\":\"in_memory\",\"name\":\"local\","
             "\"keys\":{\"demo-key\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"}}]}",
             argv[1]);

    /* A refused creation leaves its reason, and names no key. */
    if (krovel_sdk_client_new("{\"base_url\":\"http://x\",\"managed_symmetric_key_providers\":"
                              "[{\"name\":\"p\",\"keys\":{\"k\":\"AQIDBAUGBwgJCgsMDQ4PEA==\"}}]}") != NULL) {
        fprintf(stderr, "FAIL client with a 16-byte key was created\n");
        return 1;
    }
    expect_last_error("short key", "Invalid input: managed_symmetric_key_provider.keys must decode to exactly 32 bytes");

    client = krovel_sdk_client_new(options);
    if (client == NULL) {
        expect_last_error("client_new", "(a client)");
        return 1;
    }
    expect_last_error("client_new", "");

    expect_answer("capabilities", krovel_sdk_capabilities(client));
    expect_answer("whoami", krovel_sdk_whoami(client));
    expect_answer("bootstrap", krovel_sdk_bootstrap(client));
    snprintf(request, sizeof request, "{\"operation\":\"protect\",%s}", workload);
    expect_answer("policy_resolve", krovel_sdk_policy_resolve(client, request));
    expect_answer("protection_plan", krovel_sdk_protection_plan(client, request));
    snprintf(request, sizeof request, "{\"operation\":\"wrap\",\"artifact_profile\":\"tdf\",%s}", workload);
    expect_answer("key_access_plan", krovel_sdk_key_access_plan(client, request));
    snprintf(request, sizeof request,
             "{\"operation\":\"protect\",\"artifact_profile\":\"tdf\",\"artifact_digest\":\"sha256:00\",%s}", workload);
    expect_answer("artifact_register", krovel_sdk_artifact_register(client, request));
    snprintf(request, sizeof request, "{\"event_type\":\"protect\",\"outcome\":\"success\",%s}", workload);
    expect_answer("evidence", krovel_sdk_evidence(client, request));

    /* Refused calls: a request that is not its record, and a null handle. */
    if (krovel_sdk_policy_resolve(client, "{}") != NULL) ++failures;
    expect_last_error("policy_resolve {}",
                      "Serialization error: invalid JSON argument: missing field `operation` at line 1 column 2");
    if (krovel_sdk_whoami(NULL) != NULL) ++failures;
    expect_last_error("whoami NULL", "Invalid input: sdk-vell client handle cannot be null");

    krovel_sdk_client_free(client);
    krovel_sdk_client_free(NULL);
    expect_last_error("after free", "Invalid input: sdk-vell client handle cannot be null");

    if (failures != 0) {
        fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    printf("service host: all checks passed\n");
    return 0;
}
