#include "providers/owned_fd.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "process/fork_guard.hpp"

namespace krovel::providers {

// Every OwnedFd holding a descriptor, in a list through the objects
// themselves: entering and leaving allocate nothing and cannot fail, and the
// handler in a forked child walks it without allocating.
struct FdRegistry {
    std::mutex mutex;
    OwnedFd* head = nullptr;

    void enter(OwnedFd& fd) noexcept {
        fd.prev_ = nullptr;
        fd.next_ = head;
        if (head != nullptr) head->prev_ = &fd;
        head = &fd;
    }

    void leave(OwnedFd& fd) noexcept {
        if (fd.prev_ != nullptr) {
            fd.prev_->next_ = fd.next_;
        } else {
            head = fd.next_;
        }
        if (fd.next_ != nullptr) fd.next_->prev_ = fd.prev_;
        fd.prev_ = fd.next_ = nullptr;
    }

    // The fork handler. Every change to the list is made inside a fork
    // guard, so the list is whole in the child and its lock free; the
    // thread that forked, alone there, closes every registered descriptor.
    static void after_fork_in_child() noexcept;
};

namespace {

// Constant-initialised, and trivially destructible: usable from any static
// initialiser or destructor, and in the handlers until the process ends.
constinit FdRegistry registry;

// Registered once, when the library is loaded; a failure (memory exhausted)
// is tried again at the next descriptor made.
constinit std::atomic<bool> registered{false};
constinit std::atomic<bool> registering{false};

bool register_fork_handler() noexcept {
    if (registered.load(std::memory_order_acquire)) return true;
    if (registering.exchange(true)) return true;  // another thread is at it
    if (::pthread_atfork(nullptr, nullptr, &FdRegistry::after_fork_in_child) == 0) registered.store(true);
    registering.store(false);
    return registered.load();
}

__attribute__((constructor)) void register_at_load() { register_fork_handler(); }

}  // namespace

void FdRegistry::after_fork_in_child() noexcept {
    for (OwnedFd* fd = registry.head; fd != nullptr;) {
        OwnedFd* next = fd->next_;
        ::close(fd->fd_);
        fd->fd_ = -1;
        fd->prev_ = fd->next_ = nullptr;
        fd = next;
    }
    registry.head = nullptr;
}

// The handler is registered outside the guard; the guard is entered before
// the lock is taken, so that no thread ever waits for a fork while holding
// the lock.
OwnedFd::Creation::Creation() {
    if (!register_fork_handler()) throw std::bad_alloc();
    process::ForkGuard::enter();
    registry.mutex.lock();
}

OwnedFd::Creation::~Creation() {
    registry.mutex.unlock();
    process::ForkGuard::leave();
}

void OwnedFd::close_locked() noexcept {
    if (fd_ < 0) return;
    registry.leave(*this);
    ::close(fd_);
    fd_ = -1;
}

void OwnedFd::take_locked(OwnedFd& other) noexcept {
    if (other.fd_ < 0) return;
    registry.leave(other);
    fd_ = other.fd_;
    other.fd_ = -1;
    registry.enter(*this);
}

OwnedFd::OwnedFd(OwnedFd&& other) noexcept {
    if (!other.open()) return;
    const process::ForkGuard no_fork;
    std::lock_guard<std::mutex> lock(registry.mutex);
    take_locked(other);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this == &other || (!open() && !other.open())) return *this;
    const process::ForkGuard no_fork;
    std::lock_guard<std::mutex> lock(registry.mutex);
    close_locked();
    take_locked(other);
    return *this;
}

void OwnedFd::reset() noexcept {
    if (!open()) return;
    const process::ForkGuard no_fork;
    std::lock_guard<std::mutex> lock(registry.mutex);
    close_locked();
}

void OwnedFd::adopt(const Creation&, int fd) noexcept {
    close_locked();
    if (fd < 0) return;
    fd_ = fd;
    registry.enter(*this);
}

}  // namespace krovel::providers
