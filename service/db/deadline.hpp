#pragma once

#include <chrono>
#include <optional>

namespace tarnvale::service::db {

// The time by which the request under way on this thread must have the store's answers, for as
// long as this lives: each call to the store gives up at the earlier of it and its own limit.
class RequestDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadline(Clock::time_point at) : previous_(current_) { current_ = at; }
    ~RequestDeadline() { current_ = previous_; }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    static std::optional<Clock::time_point> current() { return current_; }

  private:
    static inline thread_local std::optional<Clock::time_point> current_;
    std::optional<Clock::time_point> previous_;
};

}  // namespace tarnvale::service::db
