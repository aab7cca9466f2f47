#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnvale {

// The error half of a Result on its way out of a function: `return fail(error);`.
template <class E>
struct Failed {
    E error;
};

template <class E>
Failed<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

// An answer at a boundary: a value, or the error that says why there is none. Exceptions never
// cross into GLib callbacks or out of a service handler; every boundary returns one of these.
// The error is a text for a person by default; a caller that must act on the kind of failure
// names its own type.
template <class T, class E = std::string>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Failed<G> failed)
        : state_(std::in_place_index<1>, Failed<E>{E(std::move(failed.error))}) {}
    static Result failure(E error) { return Result(Failed<E>{std::move(error)}); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    E& error() { return std::get<1>(state_).error; }
    const E& error() const { return std::get<1>(state_).error; }

    // Equal when both hold equal values or equal errors.
    friend bool operator==(const Result& a, const Result& b) {
        if (a.ok() != b.ok()) return false;
        return a.ok() ? a.value() == b.value() : a.error() == b.error();
    }

  private:
    // Failed, not E itself, so that T and E may be the same type.
    std::variant<T, Failed<E>> state_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace tarnvale
