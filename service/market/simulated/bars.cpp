#include "market/simulated/bars.hpp"

#include <algorithm>
#include <cmath>

#include "market/simulated/price_path.hpp"

namespace tarnvale::service::market {
namespace {

// Points of the path looked at inside each bar for its high and low, spread over the bar's
// trading time: enough for a bar to show its range, few enough that decades of monthly bars
// stay cheap.
constexpr int kSamplesPerBar = 8;
constexpr std::int64_t kGridStep = 300;

double regular_seconds(const Session& s) {
    return static_cast<double>(s.close - s.open - (s.break_end - s.break_start));
}

double regular_seconds_by(const Session& s, std::int64_t t) {
    if (t <= s.open) return 0;
    if (t >= s.close) return regular_seconds(s);
    if (t <= s.break_start) return static_cast<double>(t - s.open);
    if (t <= s.break_end) return static_cast<double>(s.break_start - s.open);
    return static_cast<double>(t - s.open - (s.break_end - s.break_start));
}

// The sessions that trade in (from, to], oldest first.
std::vector<Session> sessions_within(const Calendar& cal, std::int64_t from, std::int64_t to) {
    std::vector<Session> out;
    for (Session s = cal.day_at(to); s.close > from; s = cal.session_before(s.day)) {
        if (s.open < to) out.push_back(s);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The bar from `from` to `to` over the sessions that trade in that time, oldest first.
Bar bar_over(const Instrument& in, std::int64_t from, std::int64_t to,
             const std::vector<Session>& sessions) {
    Bar bar;
    bar.t = to;
    // A bar that takes in an open opens there, with the gap from the close before it, as an
    // exchange's own bars do.
    bar.open = price_at(in, sessions.empty() ? to : std::max(from, sessions.front().open));
    bar.close = price_at(in, to);
    bar.high = std::max(bar.open, bar.close);
    bar.low = std::min(bar.open, bar.close);
    double trading = 0;
    for (const Session& s : sessions)
        trading += static_cast<double>(std::min(to, s.close) - std::max(from, s.open));
    double volume = 0;
    for (const Session& s : sessions) {
        const std::int64_t start = std::max(from, s.open), end = std::min(to, s.close);
        if (in.average_volume > 0)
            volume += session_volume_by(in, s, end) - session_volume_by(in, s, start);
        // Only moments of the session's five-minute grid, the one the day's range is taken on,
        // so that no bar of the day reaches past the quote's day range.
        const std::int64_t first = s.open + (start - s.open) / kGridStep * kGridStep + kGridStep;
        const std::int64_t on_grid = end > first ? (end - 1 - first) / kGridStep + 1 : 0;
        const double share = trading > 0 ? static_cast<double>(end - start) / trading : 0;
        const auto wanted = std::min<std::int64_t>(
            on_grid, std::max<std::int64_t>(1, std::llround(share * kSamplesPerBar)));
        for (std::int64_t k = 0; k < wanted; ++k) {
            const std::int64_t index = wanted > 1 ? k * (on_grid - 1) / (wanted - 1) : 0;
            const double p = price_at(in, first + index * kGridStep);
            bar.high = std::max(bar.high, p);
            bar.low = std::min(bar.low, p);
        }
    }
    if (in.average_volume > 0) bar.volume = std::round(std::max(0.0, volume));
    return bar;
}

}  // namespace

double volume_share(double x) {
    x = std::clamp(x, 0.0, 1.0);
    const double u = 2 * x - 1;
    return (x + (u * u * u + 1) / 2) / 2;
}

double volume_factor(const Instrument& in, std::int64_t day) {
    return 0.55 + 0.9 * unit_draw(in.seed, static_cast<std::uint64_t>(day));
}

double session_volume_by(const Instrument& in, const Session& s, std::int64_t t) {
    const double share = regular_seconds_by(s, t) / regular_seconds(s);
    return in.average_volume * volume_factor(in, s.day) * volume_share(share);
}

std::int64_t bar_start(const Instrument& in, const std::vector<std::int64_t>& times,
                       std::size_t i) {
    // The first bar has no sample before it: it takes in its own session only, so that it
    // neither opens at nor counts the volume of a session the range leaves out.
    return i > 0 ? times[i - 1] : std::min(times[0], in.calendar->day_at(times[0]).open);
}

Bar bar_between(const Instrument& in, std::int64_t from, std::int64_t to) {
    return bar_over(in, from, to, sessions_within(*in.calendar, from, to));
}

std::vector<Bar> bars_at(const Instrument& in, const std::vector<std::int64_t>& times) {
    std::vector<Bar> bars;
    bars.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        bars.push_back(bar_between(in, bar_start(in, times, i), times[i]));
    return bars;
}

}  // namespace tarnvale::service::market
