/*
 * A host whose own fork handlers call the library: it registers a
 * pthread_atfork handler for one phase (prepare, parent or child), before
 * or after it loads the library with dlopen, and that handler makes one
 * sign call at every fork. Another thread keeps signing on the same client
 * while the main thread forks 20 times; with two forking threads, the other
 * thread forks after each of its calls too, so that two forks, each with
 * its handler calling, meet. Every child signs once more and exits.
 *
 * In the child_thread rows, the child handler does not call itself: it
 * starts a thread that makes the sign call and returns without waiting for
 * it. The child waits for that thread after fork() has returned, signs
 * once more, and forks once itself: a fork that waits for good would show
 * the child's count of threads inside the library gone wrong.
 *
 * glibc runs prepare handlers in the reverse of their registration order
 * and the others in that order, so a handler registered before the library
 * was loaded runs while the library's own handlers hold other threads off
 * the fork. Its calls must neither wait for the fork they are part of nor
 * leave the fork or the child waiting.
 *
 *   fork_handler_host LIBRARY prepare|parent|child|child_thread before|after 1|2
 *                    BASE_URL
 *
 * Exits 0 when every fork returned and every child exited with its calls
 * made, each within 10 seconds; 1 otherwise, saying what hung or failed.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loaded_library.h"

#define FORKS 20
#define HANG_LIMIT_NS (10LL * 1000 * 1000 * 1000)

static struct loaded_library lib;
static krovel_sdk_client* client;
static const char* phase;
static const char* row;

/* The calls that failed, and for each forking thread the fork it is
 * making (its start, 0 when none), as the watchdog sees it. */
static atomic_int failures;
static atomic_llong fork_started_ns[2];
static atomic_int fork_number[2];
static atomic_int stop;
static atomic_int other_calls;
static atomic_int other_forks;
static int forkers;

/* One sign call; 1 when it returned a text. */
static int sign_once(void) {
    char* text = lib.sign(client, KROVEL_TEST_SIGN_REQUEST);
    if (text == NULL) {
        char* why = lib.last_error();
        fprintf(stderr, "%s: sign failed: %s\n", row, why != NULL ? why : "?");
        lib.string_free(why);
        return 0;
    }
    lib.string_free(text);
    return 1;
}

static void handler_call(void) {
    if (!sign_once()) atomic_fetch_add(&failures, 1);
}

static void on_prepare(void) {
    if (strcmp(phase, "prepare") == 0) handler_call();
}

static void on_parent(void) {
    if (strcmp(phase, "parent") == 0) handler_call();
}

/* The thread a child_thread row's child handler starts. */
static pthread_t child_caller;
static int child_caller_started;

static void* call_in_child(void* unused) {
    (void)unused;
    handler_call();
    return NULL;
}

static void on_child(void) {
    if (strcmp(phase, "child") == 0) handler_call();
    if (strcmp(phase, "child_thread") == 0) {
        if (pthread_create(&child_caller, NULL, call_in_child, NULL) == 0)
            child_caller_started = 1;
        else
            atomic_fetch_add(&failures, 1);
    }
}

/* Waits for the child of fork `n` until the limit from its fork; 1 when it
 * exited with status 0. */
static int child_finished(pid_t pid, int lane, int n, long long started) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ns() - started > HANG_LIMIT_NS) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fprintf(stderr, "%s: child of fork %d.%d still running after 10 s\n", row, lane, n);
            return 0;
        }
        usleep(1000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: child of fork %d.%d ended with status %d\n", row, lane, n, status);
        return 0;
    }
    return 1;
}

/* Fork `n` of forking thread `lane`: the child signs once more and exits;
 * 1 when the fork returned and its child finished. */
static int fork_once(int lane, int n) {
    long long started = now_ns();
    pid_t pid;
    atomic_store(&fork_number[lane], n);
    atomic_store(&fork_started_ns[lane], started);
    pid = fork();
    if (pid == 0) {
        /* The child handler's call, or the thread it started, then one of
         * the child's own. */
        int ok;
        if (child_caller_started) pthread_join(child_caller, NULL);
        ok = atomic_load(&failures) == 0 && sign_once();
        if (ok && child_caller_started) {
            pid_t grandchild = fork();
            int status = 1;
            if (grandchild == 0) _exit(0);
            ok = grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && status == 0;
        }
        _exit(ok ? 0 : 1);
    }
    atomic_store(&fork_started_ns[lane], 0);
    if (pid < 0) {
        fprintf(stderr, "%s: fork failed\n", row);
        return 0;
    }
    return child_finished(pid, lane, n, started);
}

static void* keep_signing(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        if (!sign_once()) atomic_fetch_add(&failures, 1);
        atomic_fetch_add(&other_calls, 1);
        if (forkers == 2 && atomic_load(&other_forks) < FORKS) {
            if (!fork_once(1, atomic_fetch_add(&other_forks, 1) + 1)) atomic_fetch_add(&failures, 1);
        }
    }
    return NULL;
}

/* A fork that has not returned within the limit hangs: nothing else can
 * end it, so the watchdog ends the process. */
static void* watchdog(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        int lane;
        for (lane = 0; lane < 2; ++lane) {
            long long started = atomic_load(&fork_started_ns[lane]);
            if (started != 0 && now_ns() - started > HANG_LIMIT_NS) {
                fprintf(stderr, "%s: fork %d.%d still running after 10 s\n", row, lane,
                        atomic_load(&fork_number[lane]));
                _exit(1);
            }
        }
        usleep(20 * 1000);
    }
    return NULL;
}

int main(int argc, char** argv) {
    static char row_name[96];
    char options[512];
    pthread_t signer;
    pthread_t guard;
    int failed = 0;
    int before;
    int n;

    if (argc != 6) {
        fprintf(stderr, "usage: %s LIBRARY prepare|parent|child|child_thread before|after 1|2 BASE_URL\n", argv[0]);
        return 2;
    }
    phase = argv[2];
    before = strcmp(argv[3], "before") == 0;
    forkers = atoi(argv[4]) == 2 ? 2 : 1;
    snprintf(row_name, sizeof row_name, "%s handler registered %s loading, %d forking thread%s", phase, argv[3],
             forkers, forkers == 2 ? "s" : "");
    row = row_name;

    if (before && pthread_atfork(on_prepare, on_parent, on_child) != 0) return 1;
    lib = load_library(argv[1]);
    if (!before && pthread_atfork(on_prepare, on_parent, on_child) != 0) return 1;

    snprintf(options, sizeof options, "{\"base_url\":\"%s\",\"timeout_secs\":5}", argv[5]);
    client = lib.client_new(options);
    if (client == NULL) {
        fprintf(stderr, "%s: client_new failed\n", row);
        return 1;
    }

    pthread_create(&guard, NULL, watchdog, NULL);
    pthread_create(&signer, NULL, keep_signing, NULL);
    for (n = 1; n <= FORKS && !failed; ++n) failed = !fork_once(0, n);
    /* The other forking thread makes its forks too before the row ends. */
    while (!failed && forkers == 2 && atomic_load(&other_forks) < FORKS && atomic_load(&failures) == 0) usleep(1000);
    atomic_store(&stop, 1);
    pthread_join(signer, NULL);
    pthread_join(guard, NULL);
    if (atomic_load(&failures) != 0) {
        fprintf(stderr, "%s: %d calls or forks failed\n", row, atomic_load(&failures));
        failed = 1;
    }
    lib.client_free(client);
    if (failed) return 1;
    printf("%s: %d forks, every handler call and child finished, %d calls on another thread meanwhile\n", row,
           FORKS * forkers, atomic_load(&other_calls));
    return 0;
}
