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

// One fork at a time holds the turn, from its first handler to its last in
// the parent. The fork handlers that run on the forking thread, the host's
// own among them, may call the library while every other thread is held
// off; the turn keeps another thread's fork from being made while they do,
// and so from copying a lock one of them holds.
constinit std::atomic<uint32_t> fork_turn{0};

// The calling thread's guards, nested; trivially destructible, so usable
// until the thread's very end.
constinit thread_local uint32_t depth = 0;
// Whether the calling thread's end has been hooked (see `thread_end_key`).
constinit thread_local bool end_hooked = false;
// The calling thread's forks under way: above 1 when a fork handler run by
// its fork forks again. While it is above 0, the thread's guards never wait
// for a fork: they belong to the fork, whose handlers are calling.
constinit thread_local uint32_t forking = 0;
// Whether the calling thread's fork holds the turn.
constinit thread_local bool holds_turn = false;

void wait_while(std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    // Returns at once when the word no longer holds `seen`; a wake-up, a
    // signal or a spurious return all lead back to the caller's check.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void before_fork() noexcept {
    // A fork made by a handler of this thread's own fork: that fork already
    // holds every other thread off. Nothing is counted or waited for; in a
    // child whose handlers have not all run, the count of threads inside
    // may still name threads the child does not have.
    if (forking++ != 0) return;
    // The forking thread's own guards cannot end before its fork does.
    const uint32_t own = depth > 0 ? 1 : 0;
    // A thread forking from inside a guard (a signal handler that
    // interrupted a call) cannot wait for another thread's fork, which may
    // be waiting for that very guard to end: it goes without the turn.
    if (own == 0) {
        for (uint32_t held = 0; !fork_turn.compare_exchange_strong(held, 1); held = 0) wait_while(fork_turn, held);
        holds_turn = true;
    }
    forks.fetch_add(1);
    for (uint32_t now = inside.load(); now != own; now = inside.load()) wait_while(inside, now);
}

void after_fork_in_parent() noexcept {
    if (--forking != 0) return;
    if (forks.fetch_sub(1) == 1) wake_all(forks);
    if (holds_turn) {
        holds_turn = false;
        fork_turn.store(0);
        wake_all(fork_turn);
    }
}

void after_fork_in_child() noexcept {
    // Only the forking thread goes on here, and only its own fork (and the
    // forks its handlers made, which end here too). A thread that one of
    // the host's child handlers started meanwhile may be waiting.
    forking = 0;
    holds_turn = false;
    fork_turn.store(0);
    inside.store(depth > 0 ? 1 : 0);
    forks.store(0);
    wake_all(forks);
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
    if (!handlers_registered.load(std::memory_order_relaxed)) [[unlikely]]
        register_handlers();
    if (!end_hooked) [[unlikely]]
        hook_thread_end();
    for (;;) {
        inside.fetch_add(1);
        if (forks.load() == 0) [[likely]]
            return;
        // The fork is this thread's own: a fork handler is calling.
        if (forking != 0) return;
        // A fork is being prepared: step out of its way until it is done.
        if (inside.fetch_sub(1) == 1) wake_all(inside);
        for (uint32_t now = forks.load(); now != 0; now = forks.load()) wait_while(forks, now);
    }
}

void ForkGuard::leave() noexcept {
    if (--depth != 0) return;
    inside.fetch_sub(1);
    if (forks.load() != 0) [[unlikely]]
        wake_all(inside);
}

}  // namespace krovel::process
