#include "process/fork_guard.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include <openssl/crypto.h>

namespace krovel::process {

namespace {

// Two counters, each a futex word: the forks being prepared or under way,
// and the threads inside a guard. A thread counts itself in, then looks for
// a fork; a fork counts itself in, then looks for threads. With every step
// sequentially consistent, at least one of the two sees the other: either
// the thread steps back and waits for the fork, or the fork waits for the
// thread.
constinit std::atomic<uint32_t> forks{0};
constinit std::atomic<uint32_t> inside{0};

// One fork at a time holds the turn, from the library's prepare handler to
// its parent handler. The fork handlers that run in between on the forking
// thread (the host's own registered before the library was loaded: glibc
// runs their prepare handlers after the library's and their parent handlers
// before it) may call the library while every other thread is held off;
// the turn keeps another thread's fork from being made while they do, and
// so from copying a lock one of them holds.
constinit std::atomic<uint32_t> fork_turn{0};

// The calling thread's guards, nested; trivially destructible, so usable
// until the thread's very end. It is above 0 from the first step of the
// outermost `enter` to the last step of its `leave`.
constinit thread_local uint32_t depth = 0;
// Whether the calling thread's end has been hooked (see `thread_end_key`).
constinit thread_local bool end_hooked = false;
// Whether the calling thread may be counted in `inside`: set just before
// its count goes in and cleared just after it comes out, so that it is
// wrong only for the one step in between. Only the child's count of the
// threads inside is taken from it.
constinit thread_local bool counted = false;
// The calling thread's forks under way: above 1 when a fork handler run by
// its fork forks again. While it is above 0, the thread's guards never wait
// for a fork: they belong to the fork, whose handlers are calling.
constinit thread_local uint32_t forking = 0;
// Whether the calling thread's fork holds the turn and has raised `forks`.
constinit thread_local bool holds_turn = false;

// A signal handler runs on the thread it interrupts, between any two of its
// steps: the thread-local state above is written in the order the handlers
// read it, which a compiler must keep.
inline void in_order() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

void wait_while(std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    // Returns at once when the word no longer holds `seen`; a wake-up, a
    // signal or a spurious return all lead back to the caller's check.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wait_for_no_fork() noexcept {
    for (uint32_t now = forks.load(); now != 0; now = forks.load()) wait_while(forks, now);
}

void before_fork() noexcept {
    // A fork made by a handler of this thread's own fork: that fork already
    // holds every other thread off. Nothing is counted or waited for; in a
    // child whose handlers have not all run, the count of threads inside
    // may still name threads the child does not have.
    const bool nested = forking++ != 0;
    in_order();
    if (nested) return;
    // A fork made by a signal handler that interrupted this thread anywhere
    // in a guard (entering it, inside it, stepped out of it to wait for
    // another thread's fork, or leaving it). Whatever this fork waited for
    // could wait for the interrupted thread: its own count, another thread
    // waiting for a lock it holds, or a fork it is itself waiting for. So it
    // waits for nothing and holds no thread off, and its child may only
    // exec or _exit().
    if (depth != 0) return;
    for (uint32_t held = 0; !fork_turn.compare_exchange_strong(held, 1); held = 0) wait_while(fork_turn, held);
    holds_turn = true;
    forks.fetch_add(1);
    for (uint32_t now = inside.load(); now != 0; now = inside.load()) wait_while(inside, now);
}

void after_fork_in_parent() noexcept {
    if (forking > 1) {
        --forking;
        return;
    }
    if (holds_turn) {
        if (forks.fetch_sub(1) == 1) wake_all(forks);
        holds_turn = false;
        fork_turn.store(0);
        wake_all(fork_turn);
    }
    // Last: until here a fork from a signal handler is one of this fork's.
    in_order();
    forking = 0;
}

void after_fork_in_child() noexcept {
    // Only the forking thread goes on here, and only its own fork (and the
    // forks its handlers made, which end here too). Threads that one of the
    // host's child handlers started meanwhile wait for `forks`, which the
    // fork raised, without having counted themselves in; so the count of
    // threads inside is this thread's own. (A fork from inside a guard
    // raised nothing, and its child may only exec or _exit().)
    holds_turn = false;
    fork_turn.store(0);
    inside.store(counted ? 1 : 0);
    forks.store(0);
    wake_all(forks);
    in_order();
    forking = 0;
}

// A thread that entered a guard may have OpenSSL state of its own, which
// OpenSSL releases when the thread ends, under the lock of its registry of
// threads. The key's destructor releases it first, inside a guard; OpenSSL
// then finds nothing left to release for the thread. The destructors of
// thread-specific keys run in the order the keys were made, so this one
// runs first wherever the library was loaded before OpenSSL set itself up.
pthread_key_t thread_end_key;
constinit std::atomic<bool> key_made{false};
constinit std::atomic<bool> handlers_registered{false};
constinit std::atomic<bool> registering{false};

extern "C" void release_thread_state(void*) {
    const ForkGuard guard;
    OPENSSL_thread_stop();
}

// Registers the key and the fork handlers, unless done or under way on
// another thread. Called outside any guard.
void register_handlers() noexcept {
    if (registering.exchange(true)) return;
    if (!key_made.load() && ::pthread_key_create(&thread_end_key, release_thread_state) == 0) key_made.store(true);
    if (::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0)
        handlers_registered.store(true);
    registering.store(false);
}

__attribute__((constructor)) void register_at_load() { register_handlers(); }

// The library unloaded: no thread ending later may call a destructor that
// is no longer mapped (the fork handlers go with the library by themselves).
__attribute__((destructor)) void delete_key_at_unload() {
    if (key_made.exchange(false)) ::pthread_key_delete(thread_end_key);
}

// Any value but null has the destructor called.
constinit int hooked_marker = 0;

void hook_thread_end() noexcept {
    if (key_made.load(std::memory_order_acquire) && ::pthread_setspecific(thread_end_key, &hooked_marker) == 0)
        end_hooked = true;
}

}  // namespace

void ForkGuard::enter() noexcept {
    if (depth++ != 0) return;
    in_order();
    if (!handlers_registered.load(std::memory_order_relaxed)) [[unlikely]]
        register_handlers();
    if (!end_hooked) [[unlikely]]
        hook_thread_end();
    for (;;) {
        // A fork being prepared is waited for before counting in, so that a
        // thread that a fork handler starts never counts itself in during
        // the fork: the child's count of threads inside stays exact.
        if (forks.load() != 0 && forking == 0) [[unlikely]] {
            wait_for_no_fork();
            continue;
        }
        counted = true;
        in_order();
        inside.fetch_add(1);
        if (forks.load() == 0) [[likely]]
            return;
        // The fork is this thread's own: a fork handler is calling.
        if (forking != 0) return;
        // A fork is being prepared: step out of its way until it is done.
        if (inside.fetch_sub(1) == 1) wake_all(inside);
        in_order();
        counted = false;
        wait_for_no_fork();
    }
}

void ForkGuard::leave() noexcept {
    if (depth != 1) {
        --depth;
        return;
    }
    inside.fetch_sub(1);
    in_order();
    counted = false;
    if (forks.load() != 0) [[unlikely]]
        wake_all(inside);
    // Last: until here a fork from a signal handler finds the thread in its
    // guard, and does not wait for the count just given back.
    in_order();
    depth = 0;
}

}  // namespace krovel::process
