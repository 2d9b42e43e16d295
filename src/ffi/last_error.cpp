#include "ffi/last_error.hpp"

#include <pthread.h>

#include <cerrno>
#include <new>

namespace krovel::ffi {

constinit thread_local LastErrorSlot LAST_ERROR{};

namespace {

// Runs at thread end (for threads that used the slot): releases the text and
// marks the slot torn down, so later calls from other exit hooks on the same
// thread see a safe, empty slot instead of freed memory.
extern "C" void release_thread_text(void* text) {
    delete static_cast<std::string*>(text);
    LAST_ERROR.text = nullptr;
    LAST_ERROR.out_of_memory = false;
    LAST_ERROR.state = SlotState::TornDown;
}

// The key is created once, on first use, and deleted when the library is
// unloaded, so that no thread ending afterwards calls a destructor that is no
// longer mapped (texts of threads still running then are left to the process).
pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t text_key;
bool key_ok = false;

void create_text_key() { key_ok = pthread_key_create(&text_key, release_thread_text) == 0; }

__attribute__((destructor)) void delete_text_key() {
    if (key_ok) {
        key_ok = false;
        pthread_key_delete(text_key);
    }
}

// Returns the calling thread's text, setting the slot up on first use; null
// when the slot is torn down or cannot be set up, `out_of_memory` then
// telling whether that was for want of memory.
std::string* slot_text(bool& out_of_memory) noexcept {
    out_of_memory = false;
    LastErrorSlot& slot = LAST_ERROR;
    if (slot.state == SlotState::Live) return slot.text;
    if (slot.state == SlotState::TornDown) return nullptr;

    if (pthread_once(&key_once, create_text_key) != 0 || !key_ok) return nullptr;
    auto* text = new (std::nothrow) std::string();
    if (text == nullptr) {
        out_of_memory = true;
        return nullptr;
    }
    if (const int failed = pthread_setspecific(text_key, text); failed != 0) {
        delete text;
        out_of_memory = failed == ENOMEM;
        return nullptr;
    }
    slot.text = text;
    slot.state = SlotState::Live;
    return text;
}

std::string* slot_text() noexcept {
    bool out_of_memory = false;
    return slot_text(out_of_memory);
}

}  // namespace

void set_last_error(std::string message) noexcept {
    bool out_of_memory = false;
    if (std::string* text = slot_text(out_of_memory)) {
        *text = std::move(message);  // move-assignment: no allocation, releases the old text
        LAST_ERROR.out_of_memory = false;
    } else if (out_of_memory) {
        LAST_ERROR.out_of_memory = true;
    }
}

void set_last_error_out_of_memory() noexcept {
    LastErrorSlot& slot = LAST_ERROR;
    if (slot.state == SlotState::TornDown) return;
    if (slot.state == SlotState::Live) std::string().swap(*slot.text);  // freeing allocates nothing
    slot.out_of_memory = true;
}

void clear_last_error() noexcept {
    LAST_ERROR.out_of_memory = false;
    if (std::string* text = slot_text()) {
        std::string().swap(*text);  // releases the storage, not just the length
    }
}

std::string_view last_error() noexcept {
    if (LAST_ERROR.out_of_memory) return kOutOfMemoryText;
    if (std::string* text = slot_text()) return *text;
    return {};
}

}  // namespace krovel::ffi
