// The HTTP agent's pool of idle libcurl easy handles. Internal to src/client.
//
// A request leases a handle for its whole exchange (redirects included) and
// gives it back afterwards; each idle handle keeps at most one idle
// connection, and at most `kMaxIdleHandles` idle handles are kept (more are
// freed on return, and so is a handle on which libcurl attempted a request
// again). A thread gets back the handle it used last when that one
// is idle, so that a handle, its buffers and its connection stay with one
// thread while threads keep calling. Safe to use from any number of threads.
#pragma once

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
    explicit HandlePool(std::string root_certificates_file)
        : root_certificates_file_(std::move(root_certificates_file)) {}

    // An idle handle, or a new one; null when libcurl cannot create one.
    std::unique_ptr<EasyHandle> acquire();
    // Keeps `handle` for a later request, or frees it when the pool is full.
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
    std::string root_certificates_file_;
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

}  // namespace krovel::client
