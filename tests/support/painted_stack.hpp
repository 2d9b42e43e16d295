// A thread on a stack of a chosen size, and how deep each call on it reaches.
//
//   PaintedStack stack(64 * 1024);
//   stack.run([&](PaintedStack::Meter& meter) {
//       const size_t used = meter.measure([&] { out = krovel_sdk_version(); });
//   });
//
// The stack is a region of exactly the given size mapped by this class, with
// an inaccessible guard page below it, given to the thread with
// pthread_attr_setstack: as with pthread_attr_setstacksize, glibc places the
// thread's descriptor and static TLS at the top of that region, and a call
// that goes past its bottom dies with SIGSEGV on the guard page.
//
// `measure` fills the free part of the stack (below the caller's frame) with
// a pattern, runs the call, and returns how far below its own stack pointer
// the deepest changed byte lies: the stack the call used, as a host calling
// at that point would see it (the call's frames, and a few bytes of the
// lambda that makes it). Bytes a frame reserves but never writes are not
// counted; nor are they touched, so they cannot reach the guard page.
// `above()` is what lay above the last measured call: glibc's descriptor and
// static TLS, the thread's start and the frames down to the call.
//
// Failures to map the region or start the thread fail the test that asked.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace krovel::testing {

class PaintedStack {
public:
    static constexpr unsigned char kPaint = 0xa5;

    class Meter {
    public:
        template <class Call>
        size_t measure(Call&& call) {
            const std::function<void()> body = std::forward<Call>(call);
            return measure_call(body);
        }

        // How much of the stack lay above the last measured call: the
        // thread's set-up and its frames down to the call.
        size_t above() const { return above_; }

    private:
        friend class PaintedStack;
        explicit Meter(const PaintedStack& stack) : stack_(stack) {}

        // Paints from the region's bottom to a little below this frame.
        [[gnu::noinline]] void paint() const {
            unsigned char* const bottom = stack_.bottom();
            unsigned char* const end = static_cast<unsigned char*>(__builtin_frame_address(0)) - kPaintGap;
            for (volatile unsigned char* p = bottom; p < end; ++p) *p = kPaint;
        }

        [[gnu::noinline]] size_t measure_call(const std::function<void()>& body) {
            const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            above_ = reinterpret_cast<uintptr_t>(stack_.bottom() + stack_.bytes_) - here;
            paint();
            body();
            const unsigned char* deepest = stack_.bottom();
            while (*deepest == kPaint && reinterpret_cast<uintptr_t>(deepest) < here) ++deepest;
            return here - reinterpret_cast<uintptr_t>(deepest);
        }

        // Room left unpainted below the painter's frame for its own calls.
        static constexpr size_t kPaintGap = 512;
        const PaintedStack& stack_;
        size_t above_ = 0;
    };

    explicit PaintedStack(size_t bytes) : bytes_(bytes), page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void* region = mmap(nullptr, page_ + bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                            -1, 0);
        if (region == MAP_FAILED) {
            ADD_FAILURE() << "mmap of a " << bytes_ << "-byte stack failed";
            return;
        }
        region_ = static_cast<unsigned char*>(region);
        if (mprotect(region_, page_, PROT_NONE) != 0) ADD_FAILURE() << "mprotect of the guard page failed";
    }
    ~PaintedStack() {
        if (region_ != nullptr) munmap(region_, page_ + bytes_);
    }
    PaintedStack(const PaintedStack&) = delete;
    PaintedStack& operator=(const PaintedStack&) = delete;

    // Runs `body(meter)` on a new thread on this stack and waits for it.
    void run(const std::function<void(Meter&)>& body) {
        if (region_ == nullptr) return;
        body_ = &body;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        int rc = pthread_attr_setstack(&attr, bottom(), bytes_);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, &PaintedStack::start, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            ADD_FAILURE() << "could not start a thread on a " << bytes_ << "-byte stack (error " << rc << ")";
            return;
        }
        pthread_join(thread, nullptr);
    }

private:
    static void* start(void* self) {
        auto& stack = *static_cast<PaintedStack*>(self);
        Meter meter(stack);
        (*stack.body_)(meter);
        return nullptr;
    }

    unsigned char* bottom() const { return region_ + page_; }

    size_t bytes_;
    size_t page_;
    unsigned char* region_ = nullptr;
    const std::function<void(Meter&)>* body_ = nullptr;
};

}  // namespace krovel::testing
