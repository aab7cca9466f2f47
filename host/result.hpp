#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarnvale {

// A host service's answer: a value, or a failure text for the page. Exceptions never cross into
// GLib callbacks; every boundary returns one of these instead.
template <class T>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    static Result failure(std::string text) { return Result(Failure{std::move(text)}); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(state_).text; }

  private:
    struct Failure {
        std::string text;
    };
    explicit Result(Failure f) : state_(std::in_place_index<1>, std::move(f)) {}
    std::variant<T, Failure> state_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace tarnvale
