// Holding off a host's thread cancellation for the length of a call.
//
// A host may cancel one of its threads (pthread_cancel) while that thread is
// inside the library. Acting on it there would end the thread by a forced
// unwind from one of the library's waits (poll, recv, waitid, close: all
// cancellation points), through frames that may not be unwound (libcurl's,
// the export frame's catch-all and noexcept functions), which aborts the
// whole host. So every export that can wait holds cancellation off from its
// entry to its return: a cancel requested meanwhile stays pending, and acts
// at the thread's next cancellation point after the call has returned, with
// everything the call held released. A call without a time-out waiting for a
// silent service therefore holds a cancel off for as long as it waits.
//
// That holds for the deferred cancel type, the default. A thread that calls
// with the asynchronous type enabled breaks the calling rules (no export is
// async-cancel-safe): restoring its state acts on a pending cancel at once,
// inside the export's frame, and the process aborts.
#pragma once

#include <pthread.h>

namespace krovel::ffi {

class CancelHold {
public:
    CancelHold() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancelHold() { ::pthread_setcancelstate(previous_, nullptr); }
    CancelHold(const CancelHold&) = delete;
    CancelHold& operator=(const CancelHold&) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace krovel::ffi
