// The HTTP agent's pool of idle libcurl easy handles. Internal to src/client.
//
// A request leases a handle for its whole exchange (redirects included) and
// gives it back afterwards; each idle handle keeps at most one idle
// connection, and at most `kMaxIdleHandles` idle handles are kept (more are
// freed on return, and so is a handle on which libcurl attempted a request
// again). A thread gets back the handle it used last when that one
// is idle, so that a handle, its buffers and its connection stay with one
// thread while threads keep calling. Safe to use from any number of threads.
//
// A connection is only ever used by the process that opened it. The idle
// handles lie on a shelf that records the process that filled it; a process
// forked from that one (a host's worker, say, calling a client it inherited)
// finds the shelf foreign at its first lease, and starts a shelf of its own
// in its place. The inherited shelf is left as it is: no request is written
// on its connections, none of its handles is cleaned up (that would send a
// TLS close on a connection the parent still uses), its lock is never taken
// (a thread of the parent's may have held it at the fork), and it stays
// reachable from a process-wide list, never freed, until the process ends.
// The pool's destructor leaves a foreign shelf alone the same way. What the
// child inherited thus costs it memory and the descriptors of those
// connections, and the parent's connections are undisturbed.
//
// Failure: `acquire` returns null when libcurl cannot create a handle, and
// throws std::bad_alloc when memory runs out (as when a shelf is started).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer.hpp"

namespace krovel::client {

class HandlePool {
public:
    // Handles created by this pool trust `root_certificates_file` (empty: the
    // system's root set).
    explicit HandlePool(std::string root_certificates_file);
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // An idle handle of this process's, or a new one; null when libcurl
    // cannot create one.
    std::unique_ptr<EasyHandle> acquire();
    // Keeps `handle` (leased by `acquire` in this process) for a later
    // request, or frees it when the pool is full.
    void release(std::unique_ptr<EasyHandle> handle) noexcept;

    // A handle leased for one exchange, given back when the lease ends.
    struct Lease {
        HandlePool& pool;
        std::unique_ptr<EasyHandle> handle;
        ~Lease() {
            if (handle != nullptr) pool.release(std::move(handle));
        }
    };

private:
    struct Idle {
        std::unique_ptr<EasyHandle> handle;
        std::thread::id last_user;
    };
    // The idle handles of one process.
    struct Shelf {
        explicit Shelf(pid_t filled_by) : owner(filled_by) {}
        const pid_t owner;
        std::mutex mutex;
        std::vector<Idle> idle;
        Shelf* next_left = nullptr;  // in the list of shelves left to their process
    };

    // The calling process's shelf: the current one, or, when that was filled
    // by another process, a new one put in its place.
    Shelf& own_shelf();
    // Keeps a shelf of another process's reachable, untouched, for good.
    static void leave(Shelf* shelf) noexcept;
    // The shelves left so, in a list never freed: a leak checker sees their
    // handles reachable.
    static std::atomic<Shelf*> left_shelves_;

    std::string root_certificates_file_;
    std::atomic<Shelf*> shelf_;
};

}  // namespace krovel::client
