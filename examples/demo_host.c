/*
 * A small host program for the krovel SDK.
 *
 *   demo_host [BASE_URL]
 *
 * Prints the library's version and shows how a failed call reports its
 * reason through the last-error message. Given the base URL of a service
 * (scripts/demo starts the local stand-in service for it), it also creates a
 * client from options (base URL, bearer token, tenant and an in-memory key
 * provider holding one key), calls every service export and prints each
 * answer, shows a refused service call, and frees the client. Every text
 * received from the library is released with krovel_sdk_string_free.
 */
#include <stdio.h>

#include "krovel_sdk.h"

static int print_and_free(const char* label, char* text) {
    if (text == NULL) {
        char* reason = krovel_sdk_last_error_message();
        fprintf(stderr, "%s failed: %s\n", label, reason != NULL ? reason : "(no message)");
        krovel_sdk_string_free(reason);
        return 1;
    }
    printf("%s: %s\n", label, text);
    krovel_sdk_string_free(text);
    return 0;
}

static int run_service_calls(const char* base_url) {
    const char* protect = "{\"operation\":\"protect\",\"workload\":{\"application\":\"demo\"},"
                          "\"resource\":{\"kind\":\"document\",\"id\":\"report-1\"},\"labels\":[\"internal\"]}";
    const char* wrap = "{\"operation\":\"wrap\",\"artifact_profile\":\"tdf\",\"key_reference\":\"demo-key\","
                       "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    const char* registration = "{\"operation\":\"protect\",\"artifact_profile\":\"tdf\","
                               "\"artifact_digest\":\"sha256:00\",\"key_reference\":\"demo-key\","
                               "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    const char* evidence = "{\"event_type\":\"protect\",\"outcome\":\"success\","
                           "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    char options[1024];
    krovel_sdk_client* client;
    int failures = 0;
    char* text;

    snprintf(options, sizeof options,
             "{\"base_url\":\"%s\",\"bearer_token\":\"demo-token\",\"tenant_id\":\"tenant-demo\","
             "\"managed_symmetric_key_providers\":[{\"kind\":\"in_memory\",\"name\":\"demo-keys\","
             "\"keys\":{\"demo-key\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"}}]}",
             base_url);
    client = krovel_sdk_client_new(options);
    if (client == NULL) return print_and_free("krovel_sdk_client_new", NULL);
    printf("krovel_sdk_client_new: client for %s\n", base_url);

    failures += print_and_free("krovel_sdk_capabilities", krovel_sdk_capabilities(client));
    failures += print_and_free("krovel_sdk_whoami", krovel_sdk_whoami(client));
    failures += print_and_free("krovel_sdk_bootstrap", krovel_sdk_bootstrap(client));
    failures += print_and_free("krovel_sdk_policy_resolve", krovel_sdk_policy_resolve(client, protect));
    failures += print_and_free("krovel_sdk_protection_plan", krovel_sdk_protection_plan(client, protect));
    failures += print_and_free("krovel_sdk_key_access_plan", krovel_sdk_key_access_plan(client, wrap));
    failures += print_and_free("krovel_sdk_artifact_register", krovel_sdk_artifact_register(client, registration));
    failures += print_and_free("krovel_sdk_evidence", krovel_sdk_evidence(client, evidence));

    /* A request that is not a policy request is refused before anything is sent. */
    text = krovel_sdk_policy_resolve(client, "{\"workload\":{\"application\":\"demo\"}}");
    if (text != NULL) {
        fprintf(stderr, "the incomplete policy request unexpectedly succeeded\n");
        krovel_sdk_string_free(text);
        ++failures;
    } else {
        printf("krovel_sdk_policy_resolve with an incomplete request returned NULL\n");
        failures += print_and_free("krovel_sdk_last_error_message", krovel_sdk_last_error_message());
    }

    krovel_sdk_client_free(client);
    printf("krovel_sdk_client_free: done\n");
    return failures;
}

int main(int argc, char** argv) {
    krovel_sdk_client* client;
    int failures = 0;

    failures += print_and_free("krovel_sdk_version", krovel_sdk_version());

    /* A client needs options; without them the call fails and leaves its
     * reason in this thread's last error. */
    client = krovel_sdk_client_new(NULL);
    if (client != NULL) {
        fprintf(stderr, "krovel_sdk_client_new(NULL) unexpectedly succeeded\n");
        krovel_sdk_client_free(client);
        return 1;
    }
    printf("krovel_sdk_client_new(NULL) returned NULL\n");
    failures += print_and_free("krovel_sdk_last_error_message", krovel_sdk_last_error_message());

    if (argc > 1) failures += run_service_calls(argv[1]);

    return failures == 0 ? 0 : 1;
}
