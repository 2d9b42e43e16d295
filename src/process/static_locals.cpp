// The making of every function-local static of the library, with forks held
// off (process/fork_guard.hpp).
//
// A static with a dynamic initialiser is made at its first use, under the
// C++ runtime's guard: the thread that makes it takes the guard, and any
// other thread that comes to it meanwhile waits for it. A child forked while
// a thread of the parent's was making one inherits that guard taken, by a
// thread it does not have, and waits for it for good at its first use.
//
// The library is linked with `--wrap` for the runtime's three guard calls
// (CMakeLists.txt), so that its own calls come here: the fork guard is
// entered before the runtime's guard is taken, and left once the static is
// made (or its initialiser has thrown). A static already made costs nothing
// more: the compiler reads its guard inline and calls none of these.
#include <cxxabi.h>

#include "process/fork_guard.hpp"

using krovel::process::ForkGuard;
using Guard = __cxxabiv1::__guard;

extern "C" {

int __real___cxa_guard_acquire(Guard* guard);
void __real___cxa_guard_release(Guard* guard) noexcept;
void __real___cxa_guard_abort(Guard* guard) noexcept;

// 1: the caller makes the static, and the fork guard stays entered until it
// releases or abandons the runtime's guard; 0: the static is made.
int __wrap___cxa_guard_acquire(Guard* guard) {
    ForkGuard::enter();
    int make = 0;
    try {
        make = __real___cxa_guard_acquire(guard);
    } catch (...) {  // a static whose initialiser comes back to itself
        ForkGuard::leave();
        throw;
    }
    if (make == 0) ForkGuard::leave();
    return make;
}

void __wrap___cxa_guard_release(Guard* guard) noexcept {
    __real___cxa_guard_release(guard);
    ForkGuard::leave();
}

void __wrap___cxa_guard_abort(Guard* guard) noexcept {
    __real___cxa_guard_abort(guard);
    ForkGuard::leave();
}

}  // extern "C"
