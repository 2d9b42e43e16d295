/*
 * What the test hosts that load the library themselves (dlopen) share: the
 * exports they call, found in the loaded library; a monotonic clock; and
 * the sign request they make.
 */
#ifndef KROVEL_TEST_LOADED_LIBRARY_H
#define KROVEL_TEST_LOADED_LIBRARY_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "krovel_sdk.h"

/* A detached signature of "hello" with the seed of RFC 8032 section 7.1,
 * TEST 1. */
#define KROVEL_TEST_SIGN_REQUEST                                                                           \
    "{\"signing_key_b64\":\"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\",\"content_b64\":\"aGVsbG8=\"," \
    "\"request\":{\"workload\":{\"application\":\"billing\"},\"resource\":{\"kind\":\"invoice\"}}}"

struct loaded_library {
    void* handle;
    krovel_sdk_client* (*client_new)(const char*);
    void (*client_free)(krovel_sdk_client*);
    char* (*sign)(const krovel_sdk_client*, const char*);
    char* (*policy_resolve)(const krovel_sdk_client*, const char*);
    void (*string_free)(char*);
    char* (*last_error)(void);
};

static inline void* loaded_symbol(void* handle, const char* name) {
    void* found = dlsym(handle, name);
    if (found == NULL) {
        fprintf(stderr, "%s not found: %s\n", name, dlerror());
        exit(1);
    }
    return found;
}

/* Loads the library at `path` and finds its exports; ends the process with
 * status 1, saying why, when either fails. */
static inline struct loaded_library load_library(const char* path) {
    struct loaded_library lib;
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        exit(1);
    }
    *(void**)&lib.client_new = loaded_symbol(lib.handle, "krovel_sdk_client_new");
    *(void**)&lib.client_free = loaded_symbol(lib.handle, "krovel_sdk_client_free");
    *(void**)&lib.sign = loaded_symbol(lib.handle, "krovel_sdk_sign_bytes_with_detached_signature");
    *(void**)&lib.policy_resolve = loaded_symbol(lib.handle, "krovel_sdk_policy_resolve");
    *(void**)&lib.string_free = loaded_symbol(lib.handle, "krovel_sdk_string_free");
    *(void**)&lib.last_error = loaded_symbol(lib.handle, "krovel_sdk_last_error_message");
    return lib;
}

static inline long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#endif
