// Result<T, E>: a value or an error, returned by every fallible operation.
//
// Ownership: a Result owns whichever of the two it holds. Accessing the value
// of an error result (or the error of a value result) is a programming error
// and aborts in debug builds; callers test with `ok()` / `operator bool` first.
//
// Stack: a value is taken by reference and moved (or copied) straight into
// the Result, or made in it in place, so that returning a large record
// leaves no second copy of it in the returning function's frame.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace krovel {

class SdkError;

// Tag wrapper so that an error converts implicitly into any Result<T, E>.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = SdkError>
class [[nodiscard]] Result {
public:
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    // The value made from `args` in place, with no temporary on the stack.
    template <class... A>
    explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {};

template <class E = SdkError>
using Status = Result<Unit, E>;

}  // namespace krovel

// Propagates the error of an expression yielding a Result; evaluates to its value.
#define KROVEL_TRY(expr)                                      \
    ({                                                        \
        auto krovel_try_result_ = (expr);                     \
        if (!krovel_try_result_.ok())                         \
            return ::krovel::err(std::move(krovel_try_result_).error()); \
        std::move(krovel_try_result_).value();                \
    })

// Moves the value of an expression yielding a Result into `target`, or
// propagates its error. Unlike `target = KROVEL_TRY(expr)`, it makes no
// second copy of the value on the stack: a large record filled in on the
// heap costs the frame one Result, not two records.
#define KROVEL_TRY_ASSIGN(target, expr)                                      \
    do {                                                                     \
        auto krovel_try_result_ = (expr);                                    \
        if (!krovel_try_result_.ok())                                        \
            return ::krovel::err(std::move(krovel_try_result_).error());     \
        (target) = std::move(krovel_try_result_).value();                    \
    } while (false)
