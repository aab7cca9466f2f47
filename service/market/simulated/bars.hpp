#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "market/simulated/universe.hpp"

namespace tarnvale::service::market {

// One bar of a chart: the path's open, high, low and close between the sample before and this
// one, and the volume traded in that time where the instrument has a volume.
struct Bar {
    std::int64_t t = 0;
    double open = 0, high = 0, low = 0, close = 0;
    std::optional<double> volume;
};

// Bars ending at each of `times` (oldest first, as a chart samples them). Within a session a bar
// opens at the close of the one before; its high and low always hold its open and its close.
std::vector<Bar> bars_at(const Instrument& instrument, const std::vector<std::int64_t>& times);
// Where the bar ending at `times[i]` begins: at the sample before, or for the first at the open of
// its own session.
std::int64_t bar_start(const Instrument& instrument, const std::vector<std::int64_t>& times,
                       std::size_t i);
// The bar of the path from `from` to `to`: a function of the instrument and the two moments alone,
// so a bar that has closed is the same whenever it is made.
Bar bar_between(const Instrument& instrument, std::int64_t from, std::int64_t to);

// How much of a day's volume has traded once `x` of its session has passed: the intensity is
// four times as high at the open and the close as at midday.
double volume_share(double x);
// A day's volume against the average, fixed by the symbol and the trade date.
double volume_factor(const Instrument& instrument, std::int64_t day);
// The volume a session has traded by `t`.
double session_volume_by(const Instrument& instrument, const Session& session, std::int64_t t);

}  // namespace tarnvale::service::market
