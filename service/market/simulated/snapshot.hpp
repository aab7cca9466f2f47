#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvale::service::market {

// One instrument's figures at one moment, from which its quote and summary are written.
struct Snapshot {
    // Outside the regular session, the last price of pre- or post-market trading.
    struct Extended {
        bool pre = false;  // else post-market
        std::int64_t time = 0;
        double price = 0, change = 0, change_percent = 0;
    };
    std::int64_t time = 0;          // of the price: the latest moment of regular trading
    std::string_view market_state;  // PRE, REGULAR, POST or CLOSED
    double price = 0, change = 0, change_percent = 0;
    double open = 0, previous_close = 0;
    double day_low = 0, day_high = 0, year_low = 0, year_high = 0;
    std::optional<double> average_50, average_200;
    double volume = 0, volume_10_days = 0;
    std::optional<double> market_cap, trailing_pe, forward_pe, dividend_yield;
    std::optional<Extended> extended;
    std::optional<std::int64_t> earnings;  // the next report
};

}  // namespace tarnvale::service::market
