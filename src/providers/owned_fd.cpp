#include "providers/owned_fd.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>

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

    // The fork handlers. The lock is held across the fork, so the list is
    // whole in the child; there the thread that forked is the one that took
    // it, and it closes every registered descriptor before letting it go.
    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;
};

namespace {

// Constant-initialised, and trivially destructible: usable from any static
// initialiser or destructor, and in the handlers until the process ends.
constinit FdRegistry registry;

void register_fork_handlers() {
    // Registered once, at the first descriptor made; a failure (memory
    // exhausted) is tried again at the next.
    static const bool registered = [] {
        if (::pthread_atfork(&FdRegistry::before_fork, &FdRegistry::after_fork_in_parent,
                             &FdRegistry::after_fork_in_child) != 0)
            throw std::bad_alloc();
        return true;
    }();
    (void)registered;
}

}  // namespace

void FdRegistry::before_fork() noexcept { registry.mutex.lock(); }

void FdRegistry::after_fork_in_parent() noexcept { registry.mutex.unlock(); }

void FdRegistry::after_fork_in_child() noexcept {
    for (OwnedFd* fd = registry.head; fd != nullptr;) {
        OwnedFd* next = fd->next_;
        ::close(fd->fd_);
        fd->fd_ = -1;
        fd->prev_ = fd->next_ = nullptr;
        fd = next;
    }
    registry.head = nullptr;
    registry.mutex.unlock();
}

OwnedFd::Creation::Creation() {
    register_fork_handlers();
    registry.mutex.lock();
}

OwnedFd::Creation::~Creation() { registry.mutex.unlock(); }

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
    std::lock_guard<std::mutex> lock(registry.mutex);
    take_locked(other);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this == &other || (!open() && !other.open())) return *this;
    std::lock_guard<std::mutex> lock(registry.mutex);
    close_locked();
    take_locked(other);
    return *this;
}

void OwnedFd::reset() noexcept {
    if (!open()) return;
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
