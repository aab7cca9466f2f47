#pragma once

#include <cstdint>

#include "market/universe.hpp"

namespace tarnvale::service::market {

// A standard Brownian motion over minutes since 1970, fixed by a seed. Its value at any minute
// is built by midpoint displacement (Lévy's construction) from hashed normal draws, so any time
// can be evaluated directly, without walking from the start, and the same seed always gives the
// same path.
class BrownianPath {
  public:
    explicit BrownianPath(std::uint64_t seed) : seed_(seed) {}
    // Linear between whole minutes, so the value moves from second to second.
    double at_minute(double minute) const;

  private:
    std::uint64_t seed_;
};

// The instrument's price at an epoch second, to two decimals more than it is usually shown: a trend
// line through the data file's level at an anchor date, with a seeded random walk around it.
double price_at(const Instrument& instrument, std::int64_t epoch_seconds);
// How far the trend line has moved from the data file's level by an epoch second, as a factor.
double trend_factor(const Instrument& instrument, std::int64_t epoch_seconds);
double round_to(double value, int decimals);
// A uniform draw in [0, 1) fixed by a seed and a key.
double unit_draw(std::uint64_t seed, std::uint64_t key);

}  // namespace tarnvale::service::market
