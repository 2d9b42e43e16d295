/*
 * A host written in C that drives the shared library only through
 * krovel_sdk.h, as an outside program would: the version text, the
 * last-error rules and the release of returned texts.
 */
#include <stdio.h>
#include <string.h>

#include "krovel_sdk.h"

static int failures = 0;

static void expect_text(const char* what, char* text, const char* expected) {
    if (text == NULL) {
        fprintf(stderr, "FAIL %s: NULL, expected \"%s\"\n", what, expected);
        ++failures;
        return;
    }
    if (strcmp(text, expected) != 0) {
        fprintf(stderr, "FAIL %s: \"%s\", expected \"%s\"\n", what, text, expected);
        ++failures;
    }
    krovel_sdk_string_free(text);
}

int main(void) {
    const char* null_argument = "Invalid input: JSON argument cannot be null";
    char* first;
    char* second;

    expect_text("last error before any call", krovel_sdk_last_error_message(), "");
    expect_text("version", krovel_sdk_version(), "0.1.0");

    if (krovel_sdk_client_new(NULL) != NULL) {
        fprintf(stderr, "FAIL client_new(NULL) returned a handle\n");
        return 1;
    }
    expect_text("last error after a null argument", krovel_sdk_last_error_message(), null_argument);

    /* Lifecycle calls leave the last error alone; reading it twice gives
     * two distinct, equal texts. */
    krovel_sdk_string_free(krovel_sdk_version());
    krovel_sdk_string_free(NULL);
    krovel_sdk_client_free(NULL);
    first = krovel_sdk_last_error_message();
    second = krovel_sdk_last_error_message();
    if (first == NULL || second == NULL || first == second) {
        fprintf(stderr, "FAIL last error copies are not distinct texts\n");
        ++failures;
    }
    expect_text("first copy", first, null_argument);
    expect_text("second copy", second, null_argument);

    if (krovel_sdk_client_new("{\"base_url\":\"\xC3\"}") != NULL) {
        fprintf(stderr, "FAIL client_new accepted invalid UTF-8\n");
        return 1;
    }
    expect_text("last error after invalid UTF-8", krovel_sdk_last_error_message(),
                "Invalid input: invalid UTF-8 argument: invalid utf-8 sequence of 1 bytes from index 13");

    if (failures == 0) printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
