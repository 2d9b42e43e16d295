#include "client/handle_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace krovel::client {

namespace {

// The calling process's id, known without a system call at each lease: it
// is kept in a page that the kernel gives every forked child zeroed
// (MADV_WIPEONFORK, Linux 4.14; whatever made the child: fork, _Fork or a
// raw clone), so a child reads 0 and asks once. Where the kernel refuses
// that advice, every call asks. Only a child sharing the parent's memory
// (vfork) reads the parent's id, and such a child calls nothing but execve
// or _exit.
struct PidPage {
    std::atomic<pid_t> pid;
};
constinit std::atomic<PidPage*> pid_page{nullptr};
constinit std::atomic<bool> pid_page_refused{false};

PidPage* map_pid_page() noexcept {
    if (pid_page_refused.load(std::memory_order_relaxed)) return nullptr;
    const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if (::madvise(mapped, size, MADV_WIPEONFORK) != 0) {
        ::munmap(mapped, size);
        pid_page_refused.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    auto* page = new (mapped) PidPage{0};
    PidPage* expected = nullptr;
    if (pid_page.compare_exchange_strong(expected, page, std::memory_order_acq_rel, std::memory_order_acquire))
        return page;
    ::munmap(mapped, size);  // another thread mapped one first
    return expected;
}

pid_t this_process() noexcept {
    PidPage* page = pid_page.load(std::memory_order_acquire);
    if (page == nullptr) page = map_pid_page();
    if (page == nullptr) return ::getpid();
    pid_t pid = page->pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        page->pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace

constinit std::atomic<HandlePool::Shelf*> HandlePool::left_shelves_{nullptr};

HandlePool::HandlePool(std::string root_certificates_file)
    : root_certificates_file_(std::move(root_certificates_file)), shelf_(new Shelf(this_process())) {}

HandlePool::~HandlePool() {
    Shelf* shelf = shelf_.load(std::memory_order_acquire);
    if (shelf->owner == this_process()) {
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
    const pid_t me = this_process();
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
    // A handle that is not kept is freed once this returns, after the lock
    // is let go: freeing it enters a fork guard, which may wait for a fork
    // whose handlers call the library and lease a handle here.
    std::lock_guard<std::mutex> lock(shelf.mutex);
    std::vector<Idle>& idle = shelf.idle;
    if (idle.size() >= kMaxIdleHandles) return;
    if (idle.size() == idle.capacity()) {
        try {
            idle.reserve(std::min(kMaxIdleHandles, std::max<size_t>(8, 2 * idle.capacity())));
        } catch (...) {
            return;
        }
    }
    idle.push_back(Idle{std::move(handle), std::this_thread::get_id()});
}

}  // namespace krovel::client
