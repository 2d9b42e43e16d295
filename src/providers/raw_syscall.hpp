// System calls made directly, for code that runs in a process sharing the
// host's memory (see providers/child_keeper.hpp).
//
// Such code must not touch errno: without a thread of its own it would
// write the errno of the host thread it was cloned from, while that thread
// runs on. `raw_syscall` returns the kernel's result as it is, a negative
// errno value on failure, and writes nothing but what the call itself does.
//
// `KROVEL_CHILD_CODE` marks functions that run in such a process: no
// sanitizer instrumentation, as the sanitizers' bookkeeping lives in the
// shared memory and belongs to the host's threads; no stack protector, whose
// canary is read through the thread pointer, which in such a process still
// names the host thread's storage.
#pragma once

#include <type_traits>

#define KROVEL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))

namespace krovel::providers::raw {

#if defined(__x86_64__)

KROVEL_CHILD_CODE __attribute__((always_inline)) inline long syscall6(long n, long a, long b, long c, long d,
                                                                      long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

#elif defined(__aarch64__)

KROVEL_CHILD_CODE __attribute__((always_inline)) inline long syscall6(long n, long a, long b, long c, long d,
                                                                      long e, long f) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}

#else
#error "direct system calls are written for x86-64 and AArch64 only"
#endif

template <class T>
KROVEL_CHILD_CODE __attribute__((always_inline)) inline long argument(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<long>(value);
    } else {
        return static_cast<long>(value);
    }
}

// System call `n` with up to six arguments (integers or pointers).
template <class... Args>
KROVEL_CHILD_CODE __attribute__((always_inline)) inline long syscall(long n, Args... args) {
    static_assert(sizeof...(Args) <= 6, "a system call takes at most six arguments");
    const long a[6] = {argument(args)...};
    return syscall6(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace krovel::providers::raw
