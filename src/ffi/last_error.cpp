#include "ffi/last_error.hpp"

#include <pthread.h>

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
// when the slot is torn down or cannot be set up.
std::string* slot_text() noexcept {
    LastErrorSlot& slot = LAST_ERROR;
    if (slot.state == SlotState::Live) return slot.text;
    if (slot.state == SlotState::TornDown) return nullptr;

    if (pthread_once(&key_once, create_text_key) != 0 || !key_ok) return nullptr;
    auto* text = new (std::nothrow) std::string();
    if (text == nullptr) return nullptr;
    if (pthread_setspecific(text_key, text) != 0) {
        delete text;
        return nullptr;
    }
    slot.text = text;
    slot.state = SlotState::Live;
    return text;
}

}  // namespace

void set_last_error(std::string message) noexcept {
    if (std::string* text = slot_text()) {
        *text = std::move(message);  // move-assignment: no allocation, releases the old text
    }
}

void clear_last_error() noexcept {
    if (std::string* text = slot_text()) {
        std::string().swap(*text);  // releases the storage, not just the length
    }
}

std::string_view last_error() noexcept {
    if (std::string* text = slot_text()) return *text;
    return {};
}

}  // namespace krovel::ffi
