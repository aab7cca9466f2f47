#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "market/provider.hpp"

namespace tarnvale::service::market::testing {

// 2026-03-04 15:30:17 UTC: a weekday afternoon, not on any sampling grid.
inline constexpr std::int64_t kMoment = 1772638217;

inline Clock fixed_clock(std::int64_t epoch_seconds) {
    return [epoch_seconds] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(epoch_seconds));
    };
}

// A clock the test can move.
struct SettableClock {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kMoment);
    Clock clock() const {
        return [now = now] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(*now));
        };
    }
};

}  // namespace tarnvale::service::market::testing
