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
//
// Memory exhaustion: a failure whose display text cannot be built, or a
// slot whose text cannot be allocated, leaves the fixed `kOutOfMemoryText`
// instead, marked in the record alone (no allocation, whether or not the
// slot has been set up on this thread).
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

// The last error of a call that ran out of memory: the display text of the
// operating system's ENOMEM as an I/O error (SdkError::io_os(ENOMEM)), kept
// as a literal so that storing and returning it allocates nothing.
inline constexpr char kOutOfMemoryText[] = "IO error: Cannot allocate memory (os error 12)";

struct LastErrorSlot {
    SlotState state = SlotState::NotSetUp;
    bool out_of_memory = false;  // the slot holds kOutOfMemoryText, not `text`
    std::string* text = nullptr;
};

// The calling thread's slot. Trivially destructible on purpose (see above).
extern constinit thread_local LastErrorSlot LAST_ERROR;

// Stores `message` as the calling thread's last error, replacing and releasing
// the earlier text. Never throws; does nothing when the slot is torn down or
// its key cannot be made, and stores kOutOfMemoryText when the slot's text
// cannot be allocated.
void set_last_error(std::string message) noexcept;

// Stores kOutOfMemoryText as the calling thread's last error, releasing the
// earlier text, without allocating (also before the slot is set up). Does
// nothing once the slot is torn down.
void set_last_error_out_of_memory() noexcept;

// Empties the calling thread's slot, releasing its text. Never throws or
// allocates.
void clear_last_error() noexcept;

// The calling thread's last-error text (kOutOfMemoryText after memory ran
// out), or an empty view when there is none or the slot is torn down. Valid
// until the next set/clear on this thread. Reading sets the slot up (empty)
// on first use, as every slot access does.
std::string_view last_error() noexcept;

}  // namespace krovel::ffi
