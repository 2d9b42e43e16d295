// The per-thread last-error slot.
//
// Every operation export stores the display text of its failure here, or
// empties the slot on success; krovel_sdk_last_error_message reads it. Each
// thread has its own slot, so no lock is taken.
//
// The slot must stay safe to use while a thread is ending: a host may call an
// export from its own thread-exit hooks (pthread key destructors, C++
// thread_local destructors), possibly after this library's per-thread
// storage has already been released. The slot is therefore split in two:
//   - `LAST_ERROR`, a trivially destructible thread_local record (life state
//     and a pointer to the text), which lives as long as the thread's TLS
//     block and is never destroyed, so reading it is defined at any time;
//   - the text itself, allocated on first use and owned through a pthread
//     key whose destructor releases it and marks the slot torn down.
// Once torn down, writes are ignored and reads see an empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krovel::ffi {

enum class SlotState : std::uint8_t {
    NotSetUp,  // no call on this thread has used the slot yet
    Live,      // `text` points to this thread's text (empty = no error)
    TornDown,  // the thread is ending and its text has been released
};

struct LastErrorSlot {
    SlotState state = SlotState::NotSetUp;
    std::string* text = nullptr;
};

// The calling thread's slot. Trivially destructible on purpose (see above).
extern constinit thread_local LastErrorSlot LAST_ERROR;

// Stores `message` as the calling thread's last error, replacing and releasing
// the earlier text. Never throws; does nothing when the slot cannot be set up
// (memory exhausted) or is torn down.
void set_last_error(std::string message) noexcept;

// Empties the calling thread's slot, releasing its text. Never throws or
// allocates.
void clear_last_error() noexcept;

// The calling thread's last-error text, or an empty view when there is none
// or the slot is torn down. Valid until the next set/clear on this thread.
// Reading sets the slot up (empty) on first use, as every slot access does.
std::string_view last_error() noexcept;

}  // namespace krovel::ffi
