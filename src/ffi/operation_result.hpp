// An operation export's large records, kept out of the export's frame.
//
// A local operation's result and the host's result record made from it take
// several KiB each. The export's frame stays on the stack under everything
// the operation runs (service calls through libcurl and OpenSSL, key
// commands), so neither lives in it:
//
//   return run_and_write_large([&] { return operation(client, ...); }, convert);
//
// `operation_result` makes the operation's Result straight on the heap: the
// call's returned value initializes the new object itself, so no copy of it
// is ever in the caller's frame. The `run_and_write_...` functions do that,
// pass a failure on, and otherwise convert the engine's result (taken over)
// into the host's record and write it as the returned text (frame step 6)
// in a frame of their own, entered only once the operation has returned.
//
// Failure: only memory exhaustion, which throws std::bad_alloc to the
// export's frame like any other allocation.
#pragma once

#include <memory>
#include <utility>

#include "error/result.hpp"
#include "ffi/frame.hpp"
#include "ffi/large_result.hpp"

namespace krovel::ffi {

// The Result that `run()` returns, made on the heap.
template <class Run>
auto operation_result(Run&& run) {
    using Made = decltype(run());
    // Not make_unique: its argument would be a copy made on this stack.
    return std::unique_ptr<Made>(new Made(run()));
}

namespace detail {

// Frame step 6 for a result with large members (ffi/large_result.hpp).
template <class Convert, class Local>
[[gnu::noinline]] Result<CText> write_large_converted(Convert convert, Local&& local) {
    return write_large_result(convert(std::move(local)));
}

// Frame step 6 through the codec's writer (ffi/frame.hpp).
template <class Codec, class Convert, class Local>
[[gnu::noinline]] Result<CText> write_json_converted(Convert convert, Local&& local) {
    return serialize_json<Codec>(convert(std::move(local)));
}

}  // namespace detail

// Runs the operation (`run() -> Result<local result>`) with its Result on
// the heap; its error, or its result converted and written with large
// members (ffi/large_result.hpp).
template <class Run, class Convert>
Result<CText> run_and_write_large(Run&& run, Convert convert) {
    const auto done = operation_result(std::forward<Run>(run));
    if (!done->ok()) return std::move(*done).error();
    return detail::write_large_converted(convert, std::move(*done).value());
}

// As run_and_write_large, the converted result written by the codec.
template <class Codec, class Run, class Convert>
Result<CText> run_and_write_json(Run&& run, Convert convert) {
    const auto done = operation_result(std::forward<Run>(run));
    if (!done->ok()) return std::move(*done).error();
    return detail::write_json_converted<Codec>(convert, std::move(*done).value());
}

}  // namespace krovel::ffi
