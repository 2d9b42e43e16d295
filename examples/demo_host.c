/*
 * A small host program for the krovel SDK.
 *
 *   demo_host [[FILE] BASE_URL]
 *
 * Prints the library's version and shows how a failed call reports its
 * reason through the last-error message. Given the base URL of a service
 * (scripts/demo starts the local stand-in service for it), it also creates a
 * client from options (base URL, bearer token, tenant and an in-memory key
 * provider holding one key), calls every service export and prints each
 * answer as a few key members on one line (the full texts go to the file
 * that KROVEL_DEMO_RESULTS names, when it is set), and shows a refused
 * service call. Then the main job: it protects
 * the bytes of FILE (by default a short text of its own) as a TDF and as an
 * envelope artifact, once with an inline key and once with the provider's
 * managed key, opens each artifact again and checks that the plaintext came
 * back, and shows that a tampered artifact is refused, with the reason. It
 * rewraps a TDF artifact under a new key, edits its attributes and opens it
 * with the new key; and it signs FILE's bytes with a detached signature,
 * verifies it, and shows the verification refused once the content changed
 * by a byte. Every text received from the library is released with
 * krovel_sdk_string_free.
 *
 * The results are JSON; this example finds the few string members it needs
 * by searching the text, which suffices for base64 values (they hold no
 * quote or escape). A real host reads the results with a JSON library.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krovel_sdk.h"

/* Where the full texts of the answers go when the environment names a file
 * (KROVEL_DEMO_RESULTS); the screen shows a few key members of each. */
static FILE* results_file = NULL;

/* Appends to `out` the first member named `key` in a JSON text as
 * key=value (a scalar value as written), if there is one. */
static void append_member(char* out, size_t size, const char* json, const char* key) {
    char pattern[64];
    const char* start;
    size_t n, used = strlen(out);
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    start = strstr(json, pattern);
    if (start == NULL || used + 1 >= size) return;
    start += strlen(pattern);
    if (start[0] == '"') {
        const char* end = strchr(start + 1, '"');
        n = end != NULL ? (size_t)(end - start) + 1 : strlen(start);
    } else {
        n = strcspn(start, ",}]");
    }
    snprintf(out + used, size - used, "%s%s=%.*s", used > 0 ? " " : "", key, (int)n, start);
}

/* Prints the answer of a call as its key members (named in `keys`, a
 * NULL-terminated list), keeps the full text in the results file, and
 * releases it; a failed call prints its reason. Returns 1 on failure. */
static int print_answer(const char* label, char* text, const char* const* keys) {
    char line[512] = "";
    if (text == NULL) {
        char* reason = krovel_sdk_last_error_message();
        fprintf(stderr, "%s failed: %s\n", label, reason != NULL ? reason : "(no message)");
        krovel_sdk_string_free(reason);
        return 1;
    }
    if (results_file != NULL) fprintf(results_file, "%s:\n%s\n\n", label, text);
    for (; keys != NULL && *keys != NULL; ++keys) append_member(line, sizeof line, text, *keys);
    printf("%s: %s\n", label, keys != NULL ? line : text);
    krovel_sdk_string_free(text);
    return 0;
}

static int print_and_free(const char* label, char* text) { return print_answer(label, text, NULL); }

/* ---- The main job: protect, open, rewrap, sign, and refusals ------------- */

/* The library's answer to a failed call, printed and released. */
static void print_last_error(const char* label) {
    char* reason = krovel_sdk_last_error_message();
    printf("%s returned NULL: %s\n", label, reason != NULL ? reason : "(no message)");
    krovel_sdk_string_free(reason);
}

/* Standard base64 with "=" padding, as every byte string crosses the
 * interface. Returns a new NUL-terminated text (free it). */
static char* base64_encode(const unsigned char* in, size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* out = malloc((n + 2) / 3 * 4 + 1);
    size_t i, o = 0;
    if (out == NULL) return NULL;
    for (i = 0; i + 2 < n; i += 3) {
        unsigned long v = ((unsigned long)in[i] << 16) | ((unsigned long)in[i + 1] << 8) | in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    if (i < n) {
        unsigned long v = (unsigned long)in[i] << 16;
        if (i + 1 < n) v |= (unsigned long)in[i + 1] << 8;
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

/* The bytes of a file as base64, or NULL. */
static char* file_as_base64(const char* path) {
    FILE* f = fopen(path, "rb");
    unsigned char* bytes = NULL;
    size_t n = 0, cap = 0, got;
    char* out;
    if (f == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        return NULL;
    }
    do {
        if (n == cap) {
            unsigned char* grown = realloc(bytes, cap = cap * 2 + 65536);
            if (grown == NULL) break;
            bytes = grown;
        }
        got = fread(bytes + n, 1, cap - n, f);
        n += got;
    } while (got > 0);
    fclose(f);
    out = base64_encode(bytes, n);
    free(bytes);
    return out;
}

/* A copy of the string value of the first member named `key` in a JSON
 * text, or NULL. Only for values without escapes (base64 texts). */
static char* string_member(const char* json, const char* key) {
    char pattern[64];
    const char* start;
    const char* end;
    char* out;
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    start = strstr(json, pattern);
    if (start == NULL) return NULL;
    start += strlen(pattern);
    end = strchr(start, '"');
    if (end == NULL) return NULL;
    out = malloc((size_t)(end - start) + 1);
    if (out == NULL) return NULL;
    memcpy(out, start, (size_t)(end - start));
    out[end - start] = '\0';
    return out;
}

typedef char* (*krovel_export)(const krovel_sdk_client*, const char*);

/* One artifact profile: its two calls. */
struct profile {
    const char* name;
    krovel_export protect;
    krovel_export access;
};

/* One way of naming the key: the members put in front of each argument. */
struct key_form {
    const char* name;
    const char* members;
};

/* Protects plaintext_b64 and returns the artifact bytes (base64) that the
 * host keeps, or NULL. */
static char* protect_bytes(krovel_sdk_client* client, const struct profile* p, const struct key_form* k,
                     const char* plaintext_b64) {
    const char* request = "{\"workload\":{\"application\":\"demo\"},"
                          "\"resource\":{\"kind\":\"document\",\"id\":\"report-1\"},\"labels\":[\"internal\"]}";
    size_t size = strlen(k->members) + strlen(plaintext_b64) + strlen(request) + 64;
    char* argument = malloc(size);
    char* result;
    char* artifact_b64;
    char* digest;
    if (argument == NULL) return NULL;
    snprintf(argument, size, "{%s\"plaintext_b64\":\"%s\",\"request\":%s}", k->members, plaintext_b64, request);
    result = p->protect(client, argument);
    free(argument);
    if (result == NULL) {
        print_last_error("protect");
        return NULL;
    }
    if (results_file != NULL) fprintf(results_file, "protect %s (%s):\n%s\n\n", p->name, k->name, result);
    artifact_b64 = string_member(result, "artifact_bytes_b64");
    digest = string_member(result, "artifact_digest");
    printf("protect %s (%s): artifact of %lu base64 characters, registered as %s\n", p->name, k->name,
           (unsigned long)(artifact_b64 != NULL ? strlen(artifact_b64) : 0), digest != NULL ? digest : "?");
    free(digest);
    krovel_sdk_string_free(result);
    return artifact_b64;
}

/* Opens artifact_b64 and returns its plaintext (base64), or NULL after
 * printing the reason. */
static char* open_artifact(krovel_sdk_client* client, const struct profile* p, const struct key_form* k,
                    const char* artifact_b64) {
    size_t size = strlen(k->members) + strlen(artifact_b64) + 64;
    char* argument = malloc(size);
    char* result;
    char* plaintext_b64;
    if (argument == NULL) return NULL;
    snprintf(argument, size, "{%s\"artifact_bytes_b64\":\"%s\"}", k->members, artifact_b64);
    result = p->access(client, argument);
    free(argument);
    if (result == NULL) {
        print_last_error("access");
        return NULL;
    }
    plaintext_b64 = string_member(result, "plaintext_b64");
    krovel_sdk_string_free(result);
    return plaintext_b64;
}

/* Protects, opens, and checks that the plaintext came back. */
static int round_trip(krovel_sdk_client* client, const struct profile* p, const struct key_form* k,
                      const char* plaintext_b64) {
    char* artifact_b64 = protect_bytes(client, p, k, plaintext_b64);
    char* opened;
    int ok;
    if (artifact_b64 == NULL) return 1;
    opened = open_artifact(client, p, k, artifact_b64);
    ok = opened != NULL && strcmp(opened, plaintext_b64) == 0;
    printf("access %s (%s): %s\n", p->name, k->name, ok ? "plaintext back, round trip ok" : "round trip FAILED");
    free(artifact_b64);
    free(opened);
    return ok ? 0 : 1;
}

/* Someone relabels a protected TDF artifact: the access is refused. The
 * protect result shows the artifact record under "tdf"; its bytes are the
 * artifact that "artifact_bytes_b64" encodes, so the record edited and
 * encoded again is the tampered artifact. */
static int show_refusal(krovel_sdk_client* client, const struct profile* tdf, const struct key_form* k,
                        const char* plaintext_b64) {
    const char* request = "{\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"},"
                          "\"labels\":[\"internal\"]}";
    size_t size = strlen(k->members) + strlen(plaintext_b64) + strlen(request) + 64;
    char* argument = malloc(size);
    char *result, *record, *end, *label, *tampered_b64, *opened;
    int refused;
    if (argument == NULL) return 1;
    snprintf(argument, size, "{%s\"plaintext_b64\":\"%s\",\"request\":%s}", k->members, plaintext_b64, request);
    result = tdf->protect(client, argument);
    free(argument);
    if (result == NULL) {
        print_last_error("protect");
        return 1;
    }
    record = strstr(result, "\"artifact\":{\"tdf\":");
    if (record != NULL) record += strlen("\"artifact\":{\"tdf\":");
    end = record != NULL ? strstr(record, ",\"artifact_bytes_b64\":") : NULL;
    label = record != NULL ? strstr(record, "\"internal\"") : NULL;
    if (end == NULL || label == NULL || label > end) {
        krovel_sdk_string_free(result);
        return 1;
    }
    memcpy(label, "\"external\"", strlen("\"external\""));  /* same length: relabelled in place */
    tampered_b64 = base64_encode((const unsigned char*)record, (size_t)(end - record));
    krovel_sdk_string_free(result);
    printf("tampering: the TDF artifact's label \"internal\" changed to \"external\"\n");
    opened = open_artifact(client, tdf, k, tampered_b64);
    refused = opened == NULL;
    if (!refused) printf("the tampered artifact unexpectedly opened\n");
    free(tampered_b64);
    free(opened);
    return refused ? 0 : 1;
}

/* A new text printed from `format`, sized to fit (free it), or NULL. */
static char* formatted(const char* format, ...) {
    va_list args, again;
    char* out;
    int n;
    va_start(args, format);
    va_copy(again, args);
    n = vsnprintf(NULL, 0, format, args);
    va_end(args);
    out = n >= 0 ? malloc((size_t)n + 1) : NULL;
    if (out != NULL) vsnprintf(out, (size_t)n + 1, format, again);
    va_end(again);
    return out;
}

/* Calls `call` with `argument` and returns a copy of the result's
 * "artifact_bytes_b64", or NULL after printing the reason. Prints `label`,
 * the new artifact's size and its registered digest, and keeps the full
 * result in the results file. */
static char* new_artifact(krovel_sdk_client* client, krovel_export call, const char* label, const char* argument) {
    char* result = call(client, argument);
    char *artifact_b64, *digest;
    if (result == NULL) {
        print_last_error(label);
        return NULL;
    }
    if (results_file != NULL) fprintf(results_file, "%s:\n%s\n\n", label, result);
    artifact_b64 = string_member(result, "artifact_bytes_b64");
    digest = string_member(result, "artifact_digest");
    printf("%s: artifact of %lu base64 characters, registered as %s\n", label,
           (unsigned long)(artifact_b64 != NULL ? strlen(artifact_b64) : 0), digest != NULL ? digest : "?");
    free(digest);
    krovel_sdk_string_free(result);
    return artifact_b64;
}

/* The key is rotated: a TDF artifact protected under the inline key is
 * rewrapped under a new inline key, its attributes are edited (under that
 * key), and it opens with the new key. */
static int rewrap_and_edit(krovel_sdk_client* client, const struct profile* tdf, const struct key_form* old_key,
                           const char* plaintext_b64) {
    static const struct key_form new_key = {
        "new inline key", "\"key_source\":{\"kind\":\"inline\",\"key_b64\":"
                          "\"ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\"},"};
    char* artifact_b64 = protect_bytes(client, tdf, old_key, plaintext_b64);
    char *argument, *rewrapped = NULL, *edited = NULL, *opened = NULL;
    int ok;
    if (artifact_b64 == NULL) return 1;
    /* The rewrap names its two keys "current_key_source" and "new_key_source". */
    argument = formatted("{\"current_%s\"new_%s\"artifact_bytes_b64\":\"%s\"}", old_key->members + 1,
                         new_key.members + 1, artifact_b64);
    if (argument != NULL) {
        rewrapped = new_artifact(client, krovel_sdk_rewrap_bytes_with_tdf, "rewrap TDF (inline key -> new inline key)",
                                 argument);
        free(argument);
    }
    if (rewrapped != NULL) {
        argument = formatted("{%s\"artifact_bytes_b64\":\"%s\",\"edit\":{\"set\":{\"classification\":\"confidential\"}}}",
                             new_key.members, rewrapped);
        if (argument != NULL) {
            edited = new_artifact(client, krovel_sdk_edit_tdf_attributes, "edit TDF attributes (classification set)",
                                  argument);
            free(argument);
        }
    }
    if (edited != NULL) opened = open_artifact(client, tdf, &new_key, edited);
    ok = opened != NULL && strcmp(opened, plaintext_b64) == 0;
    printf("access TDF (new inline key): %s\n", ok ? "plaintext back, rewrap and edit ok" : "rewrap round trip FAILED");
    free(artifact_b64);
    free(rewrapped);
    free(edited);
    free(opened);
    return ok ? 0 : 1;
}

/* Signs content_b64 with an Ed25519 seed as a detached signature and
 * verifies it with the signer's public key (the RFC 8032 test key pair); then
 * the content changed by a byte is refused. */
static int sign_and_verify(krovel_sdk_client* client, const char* content_b64) {
    const char* seed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
    const char* public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const char* verify = "{\"verifying_key_b64\":\"%s\",\"content_b64\":\"%s\",\"artifact_bytes_b64\":\"%s\"}";
    char *argument, *signature_b64 = NULL, *changed = NULL, *result = NULL;
    int verified, refused;
    argument = formatted("{\"signing_key_b64\":\"%s\",\"content_b64\":\"%s\",\"request\":"
                         "{\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}}",
                         seed, content_b64);
    if (argument != NULL) {
        signature_b64 = new_artifact(client, krovel_sdk_sign_bytes_with_detached_signature, "sign detached signature",
                                     argument);
        free(argument);
    }
    if (signature_b64 == NULL || content_b64[0] == '\0') {
        free(signature_b64);
        return 1;
    }
    argument = formatted(verify, public_key, content_b64, signature_b64);
    if (argument != NULL) result = krovel_sdk_verify_bytes_with_detached_signature(client, argument);
    free(argument);
    verified = result != NULL;
    if (verified) printf("verify detached signature: content verified\n");
    else print_last_error("verify");
    krovel_sdk_string_free(result);

    /* Another first base64 character: the content's first byte changed. */
    changed = formatted("%s", content_b64);
    if (changed != NULL) changed[0] = changed[0] == 'A' ? 'B' : 'A';
    argument = changed != NULL ? formatted(verify, public_key, changed, signature_b64) : NULL;
    printf("tampering: the signed content's first byte changed\n");
    result = argument != NULL ? krovel_sdk_verify_bytes_with_detached_signature(client, argument) : NULL;
    refused = argument != NULL && result == NULL;
    if (refused) print_last_error("verify");
    else printf("the changed content unexpectedly verified\n");
    krovel_sdk_string_free(result);
    free(argument);
    free(changed);
    free(signature_b64);
    return verified && refused ? 0 : 1;
}

static int run_protection(krovel_sdk_client* client, const char* path) {
    static const struct profile profiles[] = {
        {"TDF", krovel_sdk_protect_bytes_with_tdf, krovel_sdk_access_bytes_with_tdf},
        {"envelope", krovel_sdk_protect_bytes_with_envelope, krovel_sdk_access_bytes_with_envelope},
    };
    /* The inline key travels in the argument (any 32 bytes, base64); the
     * managed one is named and resolved by the client's in-memory provider. */
    static const struct key_form keys[] = {
        {"inline key", "\"key_source\":{\"kind\":\"inline\",\"key_b64\":"
                       "\"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"},"},
        {"managed key demo-key", "\"key_source\":{\"kind\":\"managed_reference\",\"key_reference\":\"demo-key\","
                                 "\"provider_name\":\"demo-keys\"},"},
    };
    const char* sample = "Quarterly report: revenue up, costs down.\n";
    char* plaintext_b64 = path != NULL ? file_as_base64(path)
                                       : base64_encode((const unsigned char*)sample, strlen(sample));
    int failures = 0;
    size_t p, k;
    if (plaintext_b64 == NULL) return 1;
    printf("protecting %s (%lu base64 characters)\n", path != NULL ? path : "a sample text",
           (unsigned long)strlen(plaintext_b64));
    for (p = 0; p < 2; ++p) {
        for (k = 0; k < 2; ++k) failures += round_trip(client, &profiles[p], &keys[k], plaintext_b64);
    }
    failures += show_refusal(client, &profiles[0], &keys[0], plaintext_b64);
    failures += rewrap_and_edit(client, &profiles[0], &keys[0], plaintext_b64);
    failures += sign_and_verify(client, plaintext_b64);
    if (failures == 0) {
        printf("main job: 4 round trips checked, tampered artifact refused, rewrap and edit checked, "
               "signature verified and changed content refused\n");
    }
    free(plaintext_b64);
    return failures;
}

/* ---- The service calls --------------------------------------------------- */

static int run_service_calls(krovel_sdk_client* client) {
    const char* protect = "{\"operation\":\"protect\",\"workload\":{\"application\":\"demo\"},"
                          "\"resource\":{\"kind\":\"document\",\"id\":\"report-1\"},\"labels\":[\"internal\"]}";
    const char* wrap = "{\"operation\":\"wrap\",\"artifact_profile\":\"tdf\",\"key_reference\":\"demo-key\","
                       "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    const char* registration = "{\"operation\":\"protect\",\"artifact_profile\":\"tdf\","
                               "\"artifact_digest\":\"sha256:00\",\"key_reference\":\"demo-key\","
                               "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    const char* evidence = "{\"event_type\":\"protect\",\"outcome\":\"success\","
                           "\"workload\":{\"application\":\"demo\"},\"resource\":{\"kind\":\"document\"}}";
    int failures = 0;
    char* text;

    static const char* const capabilities[] = {"service", "status", "auth_mode", NULL};
    static const char* const whoami[] = {"tenant_id", "subject", "auth_source", NULL};
    static const char* const bootstrap[] = {"status", "auth_mode", NULL};
    static const char* const policy[] = {"allow", "enforcement_mode", "plaintext_transport", NULL};
    static const char* const plan[] = {"allow", "handling_mode", "artifact_profile", NULL};
    static const char* const key_access[] = {"allow", "operation", "mode", NULL};
    static const char* const registered[] = {"accepted", "artifact_digest", NULL};
    static const char* const ingested[] = {"accepted", "event_type", "outcome", NULL};

    failures += print_answer("krovel_sdk_capabilities", krovel_sdk_capabilities(client), capabilities);
    failures += print_answer("krovel_sdk_whoami", krovel_sdk_whoami(client), whoami);
    failures += print_answer("krovel_sdk_bootstrap", krovel_sdk_bootstrap(client), bootstrap);
    failures += print_answer("krovel_sdk_policy_resolve", krovel_sdk_policy_resolve(client, protect), policy);
    failures += print_answer("krovel_sdk_protection_plan", krovel_sdk_protection_plan(client, protect), plan);
    failures += print_answer("krovel_sdk_key_access_plan", krovel_sdk_key_access_plan(client, wrap), key_access);
    failures += print_answer("krovel_sdk_artifact_register", krovel_sdk_artifact_register(client, registration),
                             registered);
    failures += print_answer("krovel_sdk_evidence", krovel_sdk_evidence(client, evidence), ingested);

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
    return failures;
}

/* A client of the service at base_url, with an in-memory key provider
 * "demo-keys" holding the key "demo-key". */
static krovel_sdk_client* new_client(const char* base_url) {
    char options[1024];
    krovel_sdk_client* client;
    snprintf(options, sizeof options,
             "{\"base_url\":\"%s\",\"bearer_token\":\"demo-token\",\"tenant_id\":\"tenant-demo\","
             "\"managed_symmetric_key_providers\":[{\"kind\":\"in_memory\",\"name\":\"demo-keys\","
             "\"keys\":{\"demo-key\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"}}]}",
             base_url);
    client = krovel_sdk_client_new(options);
    if (client == NULL) {
        print_and_free("krovel_sdk_client_new", NULL);
        return NULL;
    }
    printf("krovel_sdk_client_new: client for %s\n", base_url);
    return client;
}

int main(int argc, char** argv) {
    krovel_sdk_client* client;
    int failures = 0;

    if (getenv("KROVEL_DEMO_RESULTS") != NULL) {
        results_file = fopen(getenv("KROVEL_DEMO_RESULTS"), "w");
        if (results_file != NULL) printf("full answers: %s\n", getenv("KROVEL_DEMO_RESULTS"));
    }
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

    if (argc > 1) {
        /* demo_host BASE_URL, or demo_host FILE BASE_URL */
        const char* base_url = argv[argc - 1];
        const char* path = argc > 2 ? argv[1] : NULL;
        client = new_client(base_url);
        if (client == NULL) return 1;
        failures += run_service_calls(client);
        failures += run_protection(client, path);
        krovel_sdk_client_free(client);
        printf("krovel_sdk_client_free: done\n");
    }

    if (results_file != NULL) fclose(results_file);
    return failures == 0 ? 0 : 1;
}
