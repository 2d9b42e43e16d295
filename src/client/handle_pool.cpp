#include "client/handle_pool.hpp"

namespace krovel::client {

std::unique_ptr<EasyHandle> HandlePool::acquire() {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            size_t pick = idle_.size() - 1;
            for (size_t i = idle_.size(); i-- > 0;) {
                if (idle_[i].last_user == me) {
                    pick = i;
                    break;
                }
            }
            std::unique_ptr<EasyHandle> h = std::move(idle_[pick].handle);
            idle_[pick] = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    return create_easy_handle(root_certificates_file_);
}

void HandlePool::release(std::unique_ptr<EasyHandle> handle) noexcept {
    if (handle->transfer.ever_retried) return;  // see Transfer::ever_retried
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
        try {
            idle_.push_back(Idle{std::move(handle), std::this_thread::get_id()});
        } catch (...) {
        }
    }
}

}  // namespace krovel::client
