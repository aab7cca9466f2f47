#include "market/price_path.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnvale::service::market {
namespace {

// 2^26 minutes reach from 1970 to 2097.
constexpr int kLevels = 26;
constexpr std::int64_t kSpan = std::int64_t{1} << kLevels;
constexpr double kMinutesPerYear = 365.25 * 24 * 60;
// 2026-01-01 00:00 UTC: where the trend line meets the data file's price level.
constexpr std::int64_t kAnchorSeconds = 1767225600;
constexpr double kWanderWindowMinutes = kMinutesPerYear / 2;
constexpr double kIntradayWindowMinutes = 30;
constexpr double kIntradayBoost = 2.5;

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Four 16-bit uniforms summed (Irwin–Hall) and scaled to unit variance: close enough to normal
// for a price path, and far cheaper than a logarithm per draw.
double normal_draw(std::uint64_t seed, std::int64_t node) {
    const std::uint64_t bits = splitmix(seed ^ splitmix(static_cast<std::uint64_t>(node)));
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>((bits >> (16 * i)) & 0xffff) / 65535.0;
    return (sum - 2.0) * std::sqrt(3.0);
}

const std::array<double, kLevels + 1>& half_root_widths() {
    static const auto table = [] {
        std::array<double, kLevels + 1> t{};
        for (int k = 0; k <= kLevels; ++k) t[k] = 0.5 * std::sqrt(std::ldexp(1.0, k));
        return t;
    }();
    return table;
}

}  // namespace

double BrownianPath::at_minute(double minute) const {
    if (minute <= 0) return 0.0;
    minute = std::min(minute, static_cast<double>(kSpan - 1));
    const double whole = std::floor(minute);
    const auto n = static_cast<std::int64_t>(whole);
    const auto& half_root = half_root_widths();
    // One descent to the unit interval [n, n + 1] yields both ends to interpolate between.
    std::int64_t lo = 0, hi = kSpan;
    double v_lo = 0.0, v_hi = normal_draw(seed_, kSpan) * std::sqrt(static_cast<double>(kSpan));
    for (int level = kLevels; level > 0; --level) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const double v_mid = 0.5 * (v_lo + v_hi) + half_root[level] * normal_draw(seed_, mid);
        if (n < mid) {
            hi = mid;
            v_hi = v_mid;
        } else {
            lo = mid;
            v_lo = v_mid;
        }
    }
    return v_lo + (v_hi - v_lo) * (minute - whole);
}

double unit_draw(std::uint64_t seed, std::uint64_t key) {
    std::uint64_t x = seed ^ (key * 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 31)) * 0x7fb5d329728ea185ULL;
    x = (x ^ (x >> 27)) * 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

double trend_factor(const Instrument& instrument, std::int64_t epoch_seconds) {
    return std::exp(instrument.drift * static_cast<double>(epoch_seconds - kAnchorSeconds) /
                    (kMinutesPerYear * 60.0));
}

double price_at(const Instrument& instrument, std::int64_t epoch_seconds) {
    const BrownianPath path(instrument.seed), intraday(~instrument.seed);
    const double minute = static_cast<double>(epoch_seconds) / 60.0;
    const double per_minute = instrument.volatility / std::sqrt(kMinutesPerYear);
    // The walk's rise over the last half year alone: a random walk from minute to minute with
    // the instrument's volatility, yet never straying far from the trend line, so prices stay
    // plausible however far the clock runs from the anchor.
    const double wander = per_minute *
                          (path.at_minute(minute) - path.at_minute(minute - kWanderWindowMinutes)) /
                          std::sqrt(2.0);
    // Trading never pauses here, so a year's volatility is spread over all its hours; a faster
    // walk over the last half hour alone gives the minutes the liveliness of a trading session
    // without widening the daily moves much.
    const double jitter =
        kIntradayBoost * per_minute *
        (intraday.at_minute(minute) - intraday.at_minute(minute - kIntradayWindowMinutes)) /
        std::sqrt(2.0);
    return round_to(instrument.price_level * trend_factor(instrument, epoch_seconds) *
                        std::exp(wander + jitter),
                    instrument.decimals);
}

}  // namespace tarnvale::service::market
