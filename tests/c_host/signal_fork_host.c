/*
 * A host that forks from a signal handler on a thread that is waiting
 * inside the library for another thread's fork to end.
 *
 * The host registers a pthread_atfork prepare handler, then loads the
 * library (dlopen); glibc runs that handler after the library's own, so it
 * runs while the library holds other threads off the fork. On thread B's
 * forks only, the handler sleeps 100 ms. Thread A keeps signing, so during
 * that sleep it comes to the library's next guarded step and waits for B's
 * fork to end. 20 ms into the sleep, the main thread sends A a SIGUSR1,
 * whose handler forks; that child _exit()s at once and the handler waits
 * for it. Thread W keeps signing throughout. Each of the 20 rounds must
 * end: B's fork, A's fork and every call, within 10 seconds.
 *
 * Nothing the signal handler does allocates: fork, _exit, waitpid and
 * clock_gettime only.
 *
 *   signal_fork_host LIBRARY BASE_URL
 *
 * Exits 0 when every round ended; 1 otherwise, saying what stalled.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loaded_library.h"

#define ROUNDS 20
#define STALL_LIMIT_NS (10LL * 1000 * 1000 * 1000)
#define MS_NS (1000LL * 1000)

static struct loaded_library lib;
static krovel_sdk_client* client;

static pthread_t thread_b;
static atomic_int b_ready;
/* B's fork in this round: asked for, its prepare sleep begun, ended. */
static atomic_int b_fork_asked;
static atomic_llong b_sleep_started_ns;
static atomic_llong b_fork_started_ns;
static atomic_int b_forks_done;

/* A's signal fork: begun (its start), ended, and its child's status. */
static atomic_llong a_fork_started_ns;
static atomic_int a_forks_done;
static atomic_int a_fork_failures;
static atomic_llong a_fork_longest_ns;
/* Rounds whose signal found A inside a call. */
static atomic_int a_signalled_in_call;

/* The call each signing thread is in (its start, 0 when none). */
static atomic_llong call_started_ns[2];
static atomic_int calls[2];
static atomic_int call_failures;
static atomic_int stop;
static atomic_int current_round;

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void on_prepare(void) {
    if (!pthread_equal(pthread_self(), thread_b)) return;
    atomic_store(&b_sleep_started_ns, now_ns());
    sleep_ms(100);
}

static void on_signal(int signo) {
    int saved = errno;
    int status = 0;
    pid_t pid;
    long long started;
    long long took;
    (void)signo;
    if (atomic_load(&call_started_ns[0]) != 0) atomic_fetch_add(&a_signalled_in_call, 1);
    started = now_ns();
    atomic_store(&a_fork_started_ns, started);
    pid = fork();
    if (pid == 0) _exit(0);
    took = now_ns() - started;
    if (took > atomic_load(&a_fork_longest_ns)) atomic_store(&a_fork_longest_ns, took);
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        atomic_fetch_add(&a_fork_failures, 1);
    atomic_store(&a_fork_started_ns, 0);
    atomic_fetch_add(&a_forks_done, 1);
    errno = saved;
}

static void* keep_signing(void* lane_arg) {
    int lane = (int)(long)lane_arg;
    while (!atomic_load(&stop)) {
        char* text;
        atomic_store(&call_started_ns[lane], now_ns());
        text = lib.sign(client, KROVEL_TEST_SIGN_REQUEST);
        atomic_store(&call_started_ns[lane], 0);
        if (text == NULL) {
            char* why = lib.last_error();
            fprintf(stderr, "sign failed on thread %c: %s\n", lane == 0 ? 'A' : 'W', why != NULL ? why : "?");
            lib.string_free(why);
            atomic_fetch_add(&call_failures, 1);
        }
        lib.string_free(text);
        atomic_fetch_add(&calls[lane], 1);
    }
    return NULL;
}

/* Thread B: one fork per round, when asked; its child exits at once. */
static void* fork_when_asked(void* unused) {
    (void)unused;
    atomic_store(&b_ready, 1);
    while (!atomic_load(&stop)) {
        pid_t pid;
        int status = 0;
        if (!atomic_load(&b_fork_asked)) {
            usleep(1000);
            continue;
        }
        atomic_store(&b_fork_asked, 0);
        atomic_store(&b_fork_started_ns, now_ns());
        pid = fork();
        if (pid == 0) _exit(0);
        atomic_store(&b_fork_started_ns, 0);
        if (pid > 0) waitpid(pid, &status, 0);
        atomic_fetch_add(&b_forks_done, 1);
    }
    return NULL;
}

static int stalled(const char* what, atomic_llong* started) {
    long long at = atomic_load(started);
    if (at != 0 && now_ns() - at > STALL_LIMIT_NS) {
        fprintf(stderr, "FAIL %s still running after 10 s, in round %d\n", what, atomic_load(&current_round));
        return 1;
    }
    return 0;
}

/* Nothing else can end a stalled fork or call, so the watchdog ends the
 * process. */
static void* watchdog(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        if (stalled("thread B's fork", &b_fork_started_ns) || stalled("thread A's fork from its signal handler",
                                                                      &a_fork_started_ns) ||
            stalled("a call on thread A", &call_started_ns[0]) || stalled("a call on thread W", &call_started_ns[1]))
            _exit(1);
        usleep(20 * 1000);
    }
    return NULL;
}

/* Waits until `counter` reaches `target`; the watchdog ends a stall. */
static void wait_for_count(atomic_int* counter, int target) {
    while (atomic_load(counter) < target) usleep(1000);
}

int main(int argc, char** argv) {
    char options[512];
    pthread_t thread_a;
    pthread_t thread_w;
    pthread_t guard;
    struct sigaction action;
    int round;

    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY BASE_URL\n", argv[0]);
        return 2;
    }
    if (pthread_atfork(on_prepare, NULL, NULL) != 0) return 1;
    lib = load_library(argv[1]);
    snprintf(options, sizeof options, "{\"base_url\":\"%s\",\"timeout_secs\":5}", argv[2]);
    client = lib.client_new(options);
    if (client == NULL) {
        fprintf(stderr, "client_new failed\n");
        return 1;
    }

    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, NULL);

    pthread_create(&guard, NULL, watchdog, NULL);
    pthread_create(&thread_b, NULL, fork_when_asked, NULL);
    pthread_create(&thread_a, NULL, keep_signing, (void*)0L);
    pthread_create(&thread_w, NULL, keep_signing, (void*)1L);
    while (!atomic_load(&b_ready)) usleep(1000);

    for (round = 1; round <= ROUNDS; ++round) {
        long long slept_from;
        atomic_store(&current_round, round);
        /* Both signing threads are under way before B forks. */
        int a_calls = atomic_load(&calls[0]);
        int w_calls = atomic_load(&calls[1]);
        while (atomic_load(&calls[0]) == a_calls || atomic_load(&calls[1]) == w_calls) usleep(1000);
        atomic_store(&b_sleep_started_ns, 0);
        atomic_store(&b_fork_asked, 1);
        while ((slept_from = atomic_load(&b_sleep_started_ns)) == 0) usleep(200);
        while (now_ns() - slept_from < 20 * MS_NS) usleep(500);
        pthread_kill(thread_a, SIGUSR1);
        wait_for_count(&a_forks_done, round);
        wait_for_count(&b_forks_done, round);
    }
    /* Both signing threads still make calls after the last round. */
    {
        int a_calls = atomic_load(&calls[0]);
        int w_calls = atomic_load(&calls[1]);
        while (atomic_load(&calls[0]) == a_calls || atomic_load(&calls[1]) == w_calls) usleep(1000);
    }
    atomic_store(&stop, 1);
    pthread_join(thread_a, NULL);
    pthread_join(thread_w, NULL);
    pthread_join(thread_b, NULL);
    pthread_join(guard, NULL);
    lib.client_free(client);

    if (atomic_load(&a_fork_failures) != 0 || atomic_load(&call_failures) != 0) {
        fprintf(stderr, "FAIL %d signal forks and %d calls failed\n", atomic_load(&a_fork_failures),
                atomic_load(&call_failures));
        return 1;
    }
    printf("signal fork host: %d rounds ended, %d of them signalled thread A inside a call; the longest fork from "
           "the signal handler took %.1f ms; %d and %d calls on A and W\n",
           ROUNDS, atomic_load(&a_signalled_in_call), (double)atomic_load(&a_fork_longest_ns) / MS_NS,
           atomic_load(&calls[0]), atomic_load(&calls[1]));
    return 0;
}
