#pragma once

#include <cstdint>

#include "market/simulated/universe.hpp"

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

// The instrument's price at an epoch second, to the decimals it is shown with: a trend line through
// the data file's level at an anchor date, with the walks of its loadings around it. It moves
// only while its exchange trades: outside the regular session it is that of the session's last
// moment.
double price_at(const Instrument& instrument, std::int64_t epoch_seconds);
// The same path at any moment, also outside the regular session: pre- and post-market prices.
double path_price(const Instrument& instrument, std::int64_t epoch_seconds);
// The change in percent of the day's session at an epoch second: its price against the close of
// the session before.
double session_change_percent(const Instrument& instrument, std::int64_t epoch_seconds);
// How far the trend line has moved from the data file's level by an epoch second, as a factor.
double trend_factor(const Instrument& instrument, std::int64_t epoch_seconds);
double round_to(double value, int decimals);
// A uniform draw in [0, 1) fixed by a seed and a key.
double unit_draw(std::uint64_t seed, std::uint64_t key);

}  // namespace tarnvale::service::market
