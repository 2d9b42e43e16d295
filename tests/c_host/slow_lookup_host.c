/*
 * A host whose service name takes long to resolve: one client's base_url
 * names a host whose lookup does not answer (this program's getaddrinfo,
 * which libcurl's resolver thread calls, holds names under
 * ".slow-lookup.test" for up to 8 seconds), and that client's call has a
 * 1-second time-out. Meanwhile two threads sign on a second client whose
 * service answers, and the main thread forks 1.5 seconds after the slow
 * call began, when that call has ended but its lookup has not.
 *
 *   slow_lookup_host LIBRARY BASE_URL
 *
 * Checks that the slow call ends near its time-out, that the fork and the
 * other threads' calls wait for the lookup neither, and that the host may
 * unload the library while the lookup is still running: the lookup then
 * ends in a thread of libcurl's, which must still find libcurl's code.
 * Exits 0 when all hold, 1 otherwise, saying what did not.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loaded_library.h"

#define SLOW_SUFFIX ".slow-lookup.test"
#define LOOKUP_LIMIT_SECS 8

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

/* Lookups of slow names wait on the gate until it opens or their limit. */
static pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;
static int gate_open;
static atomic_int lookups_waiting;
static atomic_int lookups_held;

static int ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    struct timespec limit;
    if (node == NULL || !ends_with(node, SLOW_SUFFIX)) {
        getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
        return next(node, service, hints, res);
    }
    atomic_fetch_add(&lookups_held, 1);
    atomic_fetch_add(&lookups_waiting, 1);
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += LOOKUP_LIMIT_SECS;
    pthread_mutex_lock(&gate_mutex);
    while (!gate_open && pthread_cond_timedwait(&gate_cond, &gate_mutex, &limit) == 0) {
    }
    pthread_mutex_unlock(&gate_mutex);
    atomic_fetch_sub(&lookups_waiting, 1);
    return EAI_AGAIN;
}

static struct loaded_library lib;
static krovel_sdk_client* slow_client;
static krovel_sdk_client* healthy_client;

static atomic_int stop;
static atomic_int sign_failures;
static atomic_llong longest_sign_ns;
static atomic_llong slow_call_ns;
static char slow_call_error[512];

static double secs(long long ns) { return (double)ns / 1e9; }

static void* keep_signing(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        long long started = now_ns();
        char* text = lib.sign(healthy_client, KROVEL_TEST_SIGN_REQUEST);
        long long took = now_ns() - started;
        if (text == NULL) atomic_fetch_add(&sign_failures, 1);
        lib.string_free(text);
        long long longest = atomic_load(&longest_sign_ns);
        while (took > longest && !atomic_compare_exchange_weak(&longest_sign_ns, &longest, took)) {
        }
    }
    return NULL;
}

static void* slow_call(void* unused) {
    long long started = now_ns();
    char* text = lib.policy_resolve(slow_client,
                                "{\"operation\":\"protect\",\"workload\":{\"application\":\"billing\"},"
                                "\"resource\":{\"kind\":\"invoice\"}}");
    atomic_store(&slow_call_ns, now_ns() - started);
    (void)unused;
    if (text != NULL) {
        snprintf(slow_call_error, sizeof slow_call_error, "(the call succeeded)");
        lib.string_free(text);
    } else {
        char* why = lib.last_error();
        snprintf(slow_call_error, sizeof slow_call_error, "%s", why != NULL ? why : "?");
        lib.string_free(why);
    }
    return NULL;
}

static int failed;

static void expect(int holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "FAIL %s\n", what);
        failed = 1;
    }
}

int main(int argc, char** argv) {
    char options[512];
    pthread_t signers[2];
    pthread_t slow;
    long long began;
    long long fork_started;
    long long fork_took;
    pid_t pid;
    int status = 0;
    int i;
    char* warm;

    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY BASE_URL\n", argv[0]);
        return 2;
    }
    lib = load_library(argv[1]);

    slow_client = lib.client_new("{\"base_url\":\"http://service" SLOW_SUFFIX ":8080\",\"timeout_secs\":1}");
    snprintf(options, sizeof options, "{\"base_url\":\"%s\",\"timeout_secs\":5}", argv[2]);
    healthy_client = lib.client_new(options);
    if (slow_client == NULL || healthy_client == NULL) {
        fprintf(stderr, "client_new failed\n");
        return 1;
    }
    /* The first call sets libcurl and OpenSSL up: not a call to time. */
    warm = lib.sign(healthy_client, KROVEL_TEST_SIGN_REQUEST);
    if (warm == NULL) {
        fprintf(stderr, "the first sign failed\n");
        return 1;
    }
    lib.string_free(warm);

    for (i = 0; i < 2; ++i) pthread_create(&signers[i], NULL, keep_signing, NULL);
    began = now_ns();
    pthread_create(&slow, NULL, slow_call, NULL);
    while (now_ns() - began < 1500000000LL) usleep(1000);
    fork_started = now_ns();
    pid = fork();
    if (pid == 0) _exit(0);
    fork_took = now_ns() - fork_started;
    if (pid > 0) waitpid(pid, &status, 0);
    while (now_ns() - began < 2500000000LL) usleep(1000);
    atomic_store(&stop, 1);
    for (i = 0; i < 2; ++i) pthread_join(signers[i], NULL);
    pthread_join(slow, NULL);

    printf("slow call: %.2f s (%s); fork: %.3f s; other threads' longest call: %.3f s; lookups still held: %d\n",
           secs(atomic_load(&slow_call_ns)), slow_call_error, secs(fork_took), secs(atomic_load(&longest_sign_ns)),
           atomic_load(&lookups_waiting));
    expect(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child did not exit cleanly");
    expect(atomic_load(&lookups_held) > 0, "the slow name was never looked up");
    expect(atomic_load(&slow_call_ns) < 2000000000LL, "the slow call did not end near its 1-second time-out");
    expect(strncmp(slow_call_error, "Connection error: ", 18) == 0, "the slow call did not fail as a Connection error");
    expect(fork_took < 500000000LL, "the fork waited for the lookup");
    expect(atomic_load(&longest_sign_ns) < 500000000LL, "another thread's call waited for the lookup");
    expect(atomic_load(&sign_failures) == 0, "a sign on the healthy client failed");
    expect(atomic_load(&lookups_waiting) > 0, "the lookup ended before the library was unloaded");

    /* Unloaded while the lookup goes on; the lookup then ends. */
    lib.client_free(slow_client);
    lib.client_free(healthy_client);
    dlclose(lib.handle);
    pthread_mutex_lock(&gate_mutex);
    gate_open = 1;
    pthread_cond_broadcast(&gate_cond);
    pthread_mutex_unlock(&gate_mutex);
    while (atomic_load(&lookups_waiting) > 0) usleep(1000);
    usleep(200 * 1000); /* the resolver thread's own clean-up, in libcurl */
    if (failed) return 1;
    printf("slow lookup host: all checks passed\n");
    return 0;
}
