// The export frame: the steps every operation export runs.
//
//   1. the client handle must not be null;
//   2. the JSON argument pointer must not be null;
//   3. the argument's bytes (up to its NUL) must be UTF-8;
//   4. the argument is read as JSON into the export's argument record;
//   5. the export's own decoding and one operation of the client;
//   6. the result record is written as compact JSON into a new text;
//   7. success empties the calling thread's last-error slot and returns the
//      text; failure stores the error's display text there and returns null.
//
// Nothing leaves an export as an exception: the whole body runs under a
// catch-all, which returns null with the fixed out-of-memory text as the
// last error (errors are values: only memory exhaustion throws). Nor does a
// host's thread cancellation end the thread inside the call: it is held off
// until the call returns (ffi/cancel_hold.hpp).
//
// The frame is generic over how the argument is read and the result written
// (ffi/json_export.hpp: `PlainArgument`, `SecretArgument`) and over the
// handle type, so that each export is a few lines. Such a type has
//   template <class T> static Result<T, E> read(std::string_view text);
//       // E has a `message` member: the reader's description with position
//   template <class T> static Result<Unit, std::string> write(std::string& out, const T&);
//       // appends compact JSON; the error is the writer's description
// and a handle is a type with a member `client`, which step 5 receives. An
// operation whose result has large members writes its returned text itself
// (ffi/large_result.hpp) and gives step 6 that text.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/result.hpp"
#include "error/sdk_error.hpp"
#include "ffi/c_string.hpp"
#include "ffi/cancel_hold.hpp"
#include "ffi/last_error.hpp"

namespace krovel::ffi {

// A returned text while the library still owns it (wiped when released).
struct CTextFree {
    void operator()(char* text) const noexcept { release_text(text); }
};
using CText = std::unique_ptr<char, CTextFree>;

// Frame step 1's error.
SdkError null_handle_error();

// Frame steps 2 and 3: the argument's bytes, borrowed from the host for the
// call, once they are known to be UTF-8.
Result<std::string_view> argument_text(const char* json_arg);

// Frame step 7, failure branch: stores the error's display text in the
// calling thread's slot. Never throws; if even that text cannot be built,
// the slot holds the fixed out-of-memory text instead.
void record_failure(const SdkError& error) noexcept;

// Frame steps 2-4: the argument record, read straight from the host's bytes.
template <class Arg, class Codec>
Result<Arg> parse_json_arg(const char* json_arg) {
    auto text = argument_text(json_arg);
    if (!text.ok()) return std::move(text).error();
    auto read = Codec::template read<Arg>(text.value());
    if (!read.ok()) return SdkError::serialization("invalid JSON argument: " + read.error().message);
    return std::move(read).value();
}

// Frame step 6: the result record as a new returned text.
template <class Codec, class T>
Result<CText> serialize_json(const T& value) {
    std::string out;
    out.reserve(128);
    auto written = Codec::write(out, value);
    if (!written.ok()) return SdkError::serialization("failed to serialize response: " + written.error());
    CText text(into_c_string(std::move(out)));
    if (!text) throw std::bad_alloc();
    return text;
}

// Frame step 7 around `body`, which returns Result<std::unique_ptr<...>>:
// on success the slot is emptied (only once the value is complete) and the
// pointer handed over; on failure the error is recorded and null returned.
// The host's cancellation of the calling thread is held off throughout
// (ffi/cancel_hold.hpp).
template <class Body>
auto complete(Body&& body) noexcept -> decltype(std::declval<Body&>()().value().release()) {
    const CancelHold hold;
    try {
        auto result = body();  // records built by the body are released on return
        if (!result.ok()) {
            record_failure(result.error());
            return nullptr;
        }
        auto owned = std::move(result).value();
        clear_last_error();
        return owned.release();
    } catch (...) {
        // Memory exhaustion (all that throws here): reported with the fixed
        // text, which storing cannot fail for want of memory; never left to
        // unwind into the host.
        set_last_error_out_of_memory();
        return nullptr;
    }
}

// An operation export taking a handle and a JSON argument:
//   op(const Client&, Arg&) -> Result<R>, R written by the codec, or
//   op(const Client&, Arg&) -> Result<CText>, the returned text written by
//   the operation itself.
template <class Arg, class Codec, class Handle, class Op>
char* run_export(const Handle* handle, const char* json_arg, Op&& op) noexcept {
    return complete([&]() -> Result<CText> {
        if (handle == nullptr) return null_handle_error();
        auto arg = parse_json_arg<Arg, Codec>(json_arg);
        if (!arg.ok()) return std::move(arg).error();
        auto out = op(handle->client, arg.value());
        if (!out.ok()) return std::move(out).error();
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.value())>, CText>) {
            return std::move(out).value();
        } else {
            return serialize_json<Codec>(out.value());
        }
    });
}

// An operation export taking the handle alone: op(const Client&) -> Result<R>.
template <class Codec, class Handle, class Op>
char* run_handle_export(const Handle* handle, Op&& op) noexcept {
    return complete([&]() -> Result<CText> {
        if (handle == nullptr) return null_handle_error();
        auto out = op(handle->client);
        if (!out.ok()) return std::move(out).error();
        return serialize_json<Codec>(out.value());
    });
}

// An export without a handle that builds a new object from its JSON argument
// (client creation): op(Arg&) -> Result<std::unique_ptr<H>>; returns H*.
template <class Arg, class Codec, class Op>
auto run_construct_export(const char* json_arg, Op&& op) noexcept {
    return complete([&]() -> decltype(op(std::declval<Arg&>())) {
        auto arg = parse_json_arg<Arg, Codec>(json_arg);
        if (!arg.ok()) return std::move(arg).error();
        return op(arg.value());
    });
}

}  // namespace krovel::ffi
