// The export frame bound to the library's JSON engine: what every export
// that reads or writes JSON uses.
//
//   char* krovel_sdk_policy_resolve(const krovel_sdk_client* handle, const char* json) {
//       return ffi::run_json_export<SdkPolicyResolveRequest>(handle, json,
//           [](const Client& c, SdkPolicyResolveRequest& req) { return c.policy_resolve(req); });
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "ffi/frame.hpp"
#include "json/json.hpp"

namespace krovel::ffi {

// An argument read through the JSON engine with its values named in the
// reader's messages (frame step 4), for arguments that carry no secret; the
// result is written by the JSON engine (step 6). The argument has passed the
// UTF-8 check of step 3, so the reader does not repeat it; writing cannot
// fail.
struct PlainArgument {
    template <class T>
    static Result<T, json::Error> read(std::string_view text) {
        return json::read_text<T>(text);
    }
    template <class T>
    static Result<Unit, std::string> write(std::string& out, const T& value) {
        json::write(out, value);
        return Unit{};
    }
};

// An argument that carries a key, content or another secret (the local
// operations' arguments and the client options): read with every string
// withheld from the reader's messages ("string (value not shown)", and
// "unknown variant (value not shown)" for an unknown enumeration string or
// tag), so that a key given in the wrong place never reaches an error text.
// The result is written as for a plain argument.
struct SecretArgument {
    template <class T>
    static Result<T, json::Error> read(std::string_view text) {
        return json::read<T>(text, json::ReadOptions{.check_utf8 = false, .redact_strings = true});
    }
    template <class T>
    static Result<Unit, std::string> write(std::string& out, const T& value) {
        return PlainArgument::write(out, value);
    }
};

template <class Arg, class Handle, class Op>
char* run_json_export(const Handle* handle, const char* json_arg, Op&& op) noexcept {
    return run_export<Arg, PlainArgument>(handle, json_arg, std::forward<Op>(op));
}

template <class Handle, class Op>
char* run_json_handle_export(const Handle* handle, Op&& op) noexcept {
    return run_handle_export<PlainArgument>(handle, std::forward<Op>(op));
}

template <class Arg, class Op>
auto run_json_construct_export(const char* json_arg, Op&& op) noexcept {
    return run_construct_export<Arg, PlainArgument>(json_arg, std::forward<Op>(op));
}

}  // namespace krovel::ffi
