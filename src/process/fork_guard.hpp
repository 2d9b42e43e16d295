// Holding off a host's fork() while the library is inside code that a
// forked child could not safely run again.
//
// A child that fork() makes has a single thread, the one that forked, and a
// copy of every lock as it stood at the fork: a lock another thread held
// then is held in the child for good, and the child hangs when it comes to
// it. The library reaches such locks from whichever thread the host calls
// it on: a function-local static it is still making (the C++ runtime's
// guard), libcurl's global set-up, and OpenSSL's internal locks (its
// algorithm stores and caches, the registry of threads that used it, its
// random generators). A child that calls the library, or just ends with
// exit() (OpenSSL cleans up there), would meet them.
//
// So every stretch of the library that can take one of those locks runs
// inside a ForkGuard, and a pthread_atfork handler makes fork() wait until
// no thread is inside one; a thread that comes to a ForkGuard while a fork
// is being prepared waits until the fork is done. The child therefore
// inherits none of those locks held. The guarded stretches are:
// - every call into OpenSSL (src/crypto) and every libcurl step that may
//   call OpenSSL or take libcurl's own locks (src/client): never the wait
//   for the network, which is outside them;
// - the making of every function-local static of the library: the link
//   routes the C++ runtime's static guards through `ForkGuard::enter` and
//   `leave` (process/static_locals.cpp);
// - the making and closing of the key commands' descriptors
//   (providers/owned_fd.cpp), so that a child never inherits one half made;
// - a thread's release of its OpenSSL state when it ends, for the threads
//   that entered a guard: OpenSSL's registry of threads is locked then too.
// A fork thus waits at most for one such stretch per thread (one digest or
// AES-256-GCM pass over a call's data, one step of a transfer), never for
// the service, a key command or a name lookup (a transfer that ends while
// its host name is still being resolved leaves the lookup to libcurl's
// resolver thread, client/transfer.cpp).
//
// Guards nest on one thread, at no cost beyond a counter.
//
// The fork handlers that run on the forking thread may call the library:
// the host's own, registered before the library was loaded, run while the
// library's handlers hold other threads off (glibc runs prepare handlers in
// the reverse of their registration order, the others in that order). The
// forking thread's guards therefore never wait for a fork while it is
// forking, and forks are made one at a time, so that no other thread's
// fork copies a lock that such a handler holds: a second fork waits in the
// library's prepare handler until the first has run the library's parent
// handler. The handlers registered after the library run outside that turn
// (their prepare handlers before the library's, their parent handlers after
// it), and their calls are held off another thread's fork as any other. A
// thread that a handler inside the turn starts is not the forking thread:
// its first guard waits until the fork is done (in the child, until the
// library's child handler has run), so the handler must not wait for it.
//
// A guarded stretch must never wait for another thread that may be about
// to enter a guard (it would wait for the fork that waits for it), and must
// never fork. For the same reason no lock of the library is held while a
// guard is entered, unless that guard was entered first: a fork handler's
// call may need the lock while its holder waits for the fork. A fork made
// while its own thread is anywhere in a guard (by a signal handler that
// interrupted it entering, inside, stepped out to wait for another fork, or
// leaving) waits for nothing and holds no thread off: what it waited for
// could wait for the interrupted thread. Its child may only exec or
// _exit().
//
// The handlers are registered when the library is loaded (and again at the
// next guard, should that have failed), with a thread-local key whose
// destructor releases a thread's OpenSSL state. Nothing here allocates
// beyond that registration, or throws.
#pragma once

namespace krovel::process {

class ForkGuard {
public:
    ForkGuard() noexcept { enter(); }
    ~ForkGuard() { leave(); }
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

    // The same as a scope, for a stretch that begins and ends in different
    // functions (a static's guard). Every `enter` is matched by one `leave`
    // on the same thread.
    static void enter() noexcept;
    static void leave() noexcept;
};

}  // namespace krovel::process
