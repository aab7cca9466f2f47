#include "market/simulated/price_path.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

namespace tarnvale::service::market {
namespace {

// 2^26 minutes reach from 1970 to 2097.
constexpr int kLevels = 26;
constexpr std::int64_t kSpan = std::int64_t{1} << kLevels;
constexpr double kMinutesPerYear = 365.25 * 24 * 60;
// 2026-01-01 00:00 UTC: where the trend line meets the data file's price level.
constexpr std::int64_t kAnchorSeconds = 1767225600;
constexpr double kWanderWindowMinutes = kMinutesPerYear / 2;
constexpr double kWiggleWindowMinutes = 30;
constexpr double kWiggleBoost = 1.5;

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

namespace {

// A walk's rise over the last half year of its clock alone: it moves from minute to minute with
// unit yearly variance, yet never strays far from zero, so prices stay plausible however far the
// clock runs from the anchor.
double wander(std::uint64_t seed, double minute) {
    const BrownianPath path(seed);
    return (path.at_minute(minute) - path.at_minute(minute - kWanderWindowMinutes)) /
           std::sqrt(2.0 * kMinutesPerYear);
}

double clock_minutes(const Calendar* clock, std::int64_t epoch_seconds) {
    return clock ? clock->clock_years(epoch_seconds) * kMinutesPerYear
                 : static_cast<double>(epoch_seconds) / 60.0;
}

}  // namespace

// A faster walk over the last half hour of the instrument's own clock alone gives the minutes the
// liveliness of a trading session without widening the daily moves much.
double wiggle(const Instrument& instrument, double minute) {
    const BrownianPath path(instrument.wiggle_seed);
    return kWiggleBoost * instrument.volatility *
           (path.at_minute(minute) - path.at_minute(minute - kWiggleWindowMinutes)) /
           std::sqrt(2.0 * kMinutesPerYear);
}

double path_price(const Instrument& instrument, std::int64_t epoch_seconds) {
    double log_move = wiggle(instrument, clock_minutes(instrument.calendar, epoch_seconds));
    if (instrument.loadings.empty()) {
        log_move +=
            instrument.volatility * wander(instrument.seed, clock_minutes(nullptr, epoch_seconds));
    } else {
        // Most loadings share a few clocks; each is read once.
        std::pair<const Calendar*, double> read[4];
        std::size_t reads = 0;
        for (const auto& l : instrument.loadings) {
            double minute = 0;
            std::size_t i = 0;
            while (i < reads && read[i].first != l.clock) ++i;
            if (i < reads) {
                minute = read[i].second;
            } else {
                minute = clock_minutes(l.clock, epoch_seconds);
                if (reads < std::size(read)) read[reads++] = {l.clock, minute};
            }
            log_move += l.weight * wander(l.seed, minute);
        }
    }
    return round_to(
        instrument.price_level * trend_factor(instrument, epoch_seconds) * std::exp(log_move),
        instrument.decimals);
}

double price_at(const Instrument& instrument, std::int64_t epoch_seconds) {
    return path_price(instrument, instrument.calendar
                                      ? instrument.calendar->regular_moment(epoch_seconds)
                                      : epoch_seconds);
}

double session_change_percent(const Instrument& instrument, std::int64_t epoch_seconds) {
    const double price = price_at(instrument, epoch_seconds);
    if (!instrument.calendar) return 0;
    const Calendar& cal = *instrument.calendar;
    const double before =
        price_at(instrument, cal.session_before(cal.day_at(epoch_seconds).day).close);
    return (price - before) / before * 100.0;
}

}  // namespace tarnvale::service::market
