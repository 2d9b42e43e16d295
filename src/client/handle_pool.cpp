#include "client/handle_pool.hpp"

#include <unistd.h>

namespace krovel::client {

constinit std::atomic<HandlePool::Shelf*> HandlePool::left_shelves_{nullptr};

HandlePool::HandlePool(std::string root_certificates_file)
    : root_certificates_file_(std::move(root_certificates_file)), shelf_(new Shelf(::getpid())) {}

HandlePool::~HandlePool() {
    Shelf* shelf = shelf_.load(std::memory_order_acquire);
    if (shelf->owner == ::getpid()) {
        delete shelf;  // this process's connections: closed as libcurl closes them
    } else {
        leave(shelf);
    }
}

void HandlePool::leave(Shelf* shelf) noexcept {
    Shelf* head = left_shelves_.load(std::memory_order_relaxed);
    do {
        shelf->next_left = head;
    } while (!left_shelves_.compare_exchange_weak(head, shelf, std::memory_order_release, std::memory_order_relaxed));
}

HandlePool::Shelf& HandlePool::own_shelf() {
    const pid_t me = ::getpid();
    Shelf* shelf = shelf_.load(std::memory_order_acquire);
    if (shelf->owner == me) [[likely]]
        return *shelf;
    // A forked child's first lease. Another of its threads may be here at
    // the same time: one shelf wins, the other is dropped unused.
    auto fresh = std::make_unique<Shelf>(me);
    while (shelf->owner != me) {
        if (shelf_.compare_exchange_weak(shelf, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
            leave(shelf);
            return *fresh.release();
        }
    }
    return *shelf;
}

std::unique_ptr<EasyHandle> HandlePool::acquire() {
    Shelf& shelf = own_shelf();
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(shelf.mutex);
        std::vector<Idle>& idle = shelf.idle;
        if (!idle.empty()) {
            size_t pick = idle.size() - 1;
            for (size_t i = idle.size(); i-- > 0;) {
                if (idle[i].last_user == me) {
                    pick = i;
                    break;
                }
            }
            std::unique_ptr<EasyHandle> h = std::move(idle[pick].handle);
            idle[pick] = std::move(idle.back());
            idle.pop_back();
            return h;
        }
    }
    return create_easy_handle(root_certificates_file_);
}

void HandlePool::release(std::unique_ptr<EasyHandle> handle) noexcept {
    if (handle->transfer.ever_retried) return;  // see Transfer::ever_retried
    // The shelf `acquire` made this process's own, so no check again here.
    Shelf& shelf = *shelf_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(shelf.mutex);
    if (shelf.idle.size() < kMaxIdleHandles) {
        try {
            shelf.idle.push_back(Idle{std::move(handle), std::this_thread::get_id()});
        } catch (...) {
        }
    }
}

}  // namespace krovel::client
