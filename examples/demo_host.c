/*
 * A small host program: loads the krovel SDK, prints its version, and shows
 * how a failed call reports its reason through the last-error message.
 * Every text received from the library is released with
 * krovel_sdk_string_free.
 */
#include <stdio.h>

#include "krovel_sdk.h"

static int print_and_free(const char* label, char* text) {
    if (text == NULL) {
        fprintf(stderr, "%s: the library returned no text\n", label);
        return 1;
    }
    printf("%s: %s\n", label, text);
    krovel_sdk_string_free(text);
    return 0;
}

int main(void) {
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

    return failures == 0 ? 0 : 1;
}
