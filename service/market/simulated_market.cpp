/*
 * Answers quote, chart, summary, search, movers and news requests from prices that `price_at`
 * computes for an instrument and a second, so no price history is kept. Quotes, summaries and
 * movers go through `snapshot`, which joins the live price to day and year figures cached until
 * their next grid sample. `quote_record` then turns a snapshot into JSON, and batches also keep
 * that JSON as text for the second it shows. Charts skip the snapshot and price their sample times
 * directly. Time comes from one injected clock, read once per price request, so the figures in one
 * answer belong to the same second.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "api.hpp"
#include "market/news_desk.hpp"
#include "market/price_path.hpp"
#include "market/provider.hpp"
#include "market/search.hpp"
#include "market/snapshot.hpp"
#include "market/summary_modules.hpp"
#include "market/universe.hpp"
#include "market/wrapped_number.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// The simulated market trades around the clock, so the "day" is the last 24 hours, sampled
// every five minutes; its samples are the one-day chart.
constexpr std::int64_t kDayStep = 5 * kMinute;
constexpr std::int64_t kDaySamples = kDay / kDayStep;
// Shared by the one-year chart and `year_figures`, so the chart's daily grid is also the one the
// yearly range is taken over.
constexpr std::int64_t kYearSamples = 365;

struct Sampling {
    std::int64_t step;
    std::int64_t samples;  // 0: from the first trading day on
};

// Sample counts come from span over step: five days of half hours is 432000 / 1800 = 240 points,
// and five years of weeks is 1825 / 7 + 1 = 261.
Sampling sampling_of(ChartRange range) {
    switch (range) {
        case ChartRange::OneDay:
            return {kDayStep, kDaySamples};
        case ChartRange::FiveDays:
            return {30 * kMinute, 5 * kDay / (30 * kMinute)};
        case ChartRange::OneMonth:
            return {kHour, 30 * kDay / kHour};
        case ChartRange::SixMonths:
            return {kDay, 183};
        case ChartRange::OneYear:
            return {kDay, kYearSamples};
        case ChartRange::FiveYears:
            return {7 * kDay, 5 * 365 / 7 + 1};
        case ChartRange::Max:
            return {30 * kDay, 0};
    }
    // Reached only by a value outside the enumerators. With no `default` in the switch, a compiler
    // can still warn when a new range is not handled.
    return {kDay, kYearSamples};
}

// Integer division rounds toward zero, so times before 1970 need the extra step down: floor_to(-1,
// 60) first gets 0, then -1, and returns -60. Listing dates can be that old.
std::int64_t floor_to(std::int64_t t, std::int64_t step) {
    std::int64_t q = t / step;
    if (t % step != 0 && t < 0) --q;
    return q * step;
}

// Sample times of a range ending at `now`: the grid times up to `now`, then `now` itself unless
// it lies on the grid, never before the first trading day.
std::vector<std::int64_t> sample_times(const Instrument& in, ChartRange range, std::int64_t now) {
    const Sampling s = sampling_of(range);
    const std::int64_t last = floor_to(now, s.step);
    std::int64_t first =
        s.samples > 0 ? last - (s.samples - 1) * s.step : floor_to(in.listed, s.step);
    // Rounds up to the first grid time on or after the listing. With a daily step, a listing at
    // 100000 and a start at 86400, (13600 + 86399) / 86400 is 1, so the start moves to 172800. The
    // Max range nearly always takes this step, since its start was rounded down from the listing.
    if (first < in.listed) first += ((in.listed - first + s.step - 1) / s.step) * s.step;
    std::vector<std::int64_t> times;
    for (std::int64_t t = first; t <= last; t += s.step) times.push_back(t);
    // When no grid time has passed since the listing, the loop adds nothing and the chart is the
    // single point `now`. The emptiness test must come first, as `back()` on an empty vector is
    // undefined.
    if (times.empty() || times.back() != now) times.push_back(now);
    return times;
}

// Starts inverted, so the first `add` sets both ends. A range nothing was added to stays infinite
// and must take a value before it is shown.
struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void add(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// Figures of the past that change only when a new grid sample is due: cached per instrument.
struct DayFigures {
    std::int64_t stamp = std::numeric_limits<std::int64_t>::min();  // the last sample's time
    double open = 0, previous_close = 0;
    Range range;
};
struct YearFigures {
    std::int64_t stamp = std::numeric_limits<std::int64_t>::min();  // the last sample's time
    Range range;
    // Absent when the instrument has fewer daily closes than the average needs.
    std::optional<double> average_50, average_200;
};

// One instrument's quote, serialised, for the second it shows.
struct QuoteText {
    // The initial value matches no real second, so a slot never filled reads as out of date.
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
};

// About the length of one quote's text, so that a batch is written without regrowing.
constexpr std::size_t kQuoteTextBytes = 700;

// The const methods fill caches, so each cache is guarded by a mutex. A batch holds
// `quote_texts_mutex_` while `snapshot` takes `cache_mutex_`; taking them in the opposite order
// elsewhere could deadlock.
class SimulatedMarket final : public MarketProvider {
  public:
    SimulatedMarket(const Universe& universe, Clock clock)
        : universe_(universe),
          clock_(std::move(clock)),
          news_(universe),
          quote_texts_(universe.instruments().size()) {}

    std::optional<json> quote(std::string_view symbol) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return std::nullopt;
        return quote_record(*in, symbol, snapshot(*in, now()));
    }

    // A quote is a function of the instrument and the second alone, so each instrument's text is
    // made once per second and copied into every batch asked for within it.
    void append_quotes_text(std::string& out,
                            const std::vector<std::string>& symbols) const override {
        // Read once for the whole batch: it is the second every quote shows and the one kept texts
        // are compared with.
        const std::int64_t t = now();
        std::vector<std::pair<std::size_t, std::string>> made;  // to keep for the rest of `t`
        // Room for one quote per symbol, but never more than the universe holds: a long list of
        // unknown symbols must not reserve megabytes it will never fill.
        const std::size_t expected = std::min(symbols.size(), universe_.instruments().size());
        out.reserve(out.size() + 2 + expected * kQuoteTextBytes);
        out += '[';
        bool first = true;
        {
            // Held through the loop because `kept` refers into the shared vector. A shared lock
            // cannot be upgraded to an exclusive one, so new texts are gathered in `made` and
            // stored after this block releases it.
            std::shared_lock lock(quote_texts_mutex_);
            for (const auto& symbol : symbols) {
                const Instrument* in = universe_.find(symbol);
                if (!in) continue;
                if (!first) out += ',';
                first = false;
                // The record carries the symbol as asked; only the data file's own spelling, the
                // one pages send, is kept serialised.
                if (symbol != in->symbol) {
                    // Not kept, since the slot would then hand this spelling to callers who asked
                    // with the data file's own.
                    out += serialise_json(quote_record(*in, symbol, snapshot(*in, t)));
                    continue;
                }
                // The position in `instruments()` is the slot number, which needs `find` to return
                // a pointer into that same vector.
                const auto index = static_cast<std::size_t>(in - universe_.instruments().data());
                const QuoteText& kept = quote_texts_[index];
                if (kept.second == t) {
                    out += kept.text;
                } else {
                    // A symbol repeated in the batch is made again each time while its slot is out
                    // of date, as `made` is not searched. The copies share a slot, so the last one
                    // stored stays.
                    made.emplace_back(
                        index, serialise_json(quote_record(*in, in->symbol, snapshot(*in, t))));
                    out += made.back().second;
                }
            }
        }
        out += ']';
        if (made.empty()) return;
        std::unique_lock lock(quote_texts_mutex_);
        for (auto& [index, text] : made) quote_texts_[index] = QuoteText{t, std::move(text)};
    }

    std::optional<std::vector<json>> chart(std::string_view symbol,
                                           ChartRange range) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return std::nullopt;
        std::vector<json> points;
        // The closing point is priced at `now` itself, so it matches the price of a quote taken in
        // the same second.
        for (std::int64_t t : sample_times(*in, range, now())) {
            points.push_back(json{{"t", t}, {"c", price_at(*in, t)}});
        }
        return points;
    }

    std::optional<json> summary(std::string_view symbol,
                                const std::vector<std::string>& modules) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return std::nullopt;
        const Snapshot snap = snapshot(*in, now());
        const bool company = in->quote_type == "EQUITY";
        // Modules that are unknown, or do not apply to this kind of instrument, are left out
        // without an error. A known symbol can therefore give an empty object, while only an
        // unknown symbol gives no value.
        json out = json::object();
        for (const auto& module : modules) {
            if (module == "summaryDetail") {
                out[module] = summary_detail(*in, snap);
            } else if (module == "assetProfile" && (company || in->quote_type == "ETF")) {
                out[module] = asset_profile(*in);
            } else if (module == "financialData" && company) {
                out[module] = financial_data(*in, snap);
            } else if (module == "defaultKeyStatistics" && (company || in->quote_type == "ETF")) {
                out[module] = key_statistics(*in, snap);
            } else if (module == "recommendationTrend" && company && in->fundamentals.analysts) {
                out[module] = recommendation_trend(*in->fundamentals.analysts);
            }
        }
        return out;
    }

    std::vector<json> search(std::string_view text, std::size_t limit) const override {
        return search_universe(universe_, text, limit);
    }

    std::vector<json> movers(MoverType type, std::size_t count) const override {
        const std::int64_t t = now();
        std::vector<std::pair<const Instrument*, Snapshot>> pool;
        for (const auto& in : universe_.instruments()) {
            // The movers screens are of US-listed companies, priced in dollars.
            if (in.quote_type != "EQUITY" || in.currency != "USD") continue;
            Snapshot snap = snapshot(in, t);
            // Unchanged prices count as neither gainers nor losers, so either list may be shorter
            // than `count`.
            const bool wanted = type == MoverType::DayGainers  ? snap.change_percent > 0
                                : type == MoverType::DayLosers ? snap.change_percent < 0
                                                               : true;
            if (wanted) pool.emplace_back(&in, snap);
        }
        // Maps each screen to a number where larger ranks first. Losers are negated: a fall of 3%
        // becomes 3 and sorts ahead of a fall of 1%.
        auto key = [type](const Snapshot& s) {
            switch (type) {
                case MoverType::DayGainers:
                    return s.change_percent;
                case MoverType::DayLosers:
                    return -s.change_percent;
                case MoverType::MostActives:
                    return s.volume;
            }
            return 0.0;
        };
        // Stable, so equal keys keep the universe's order and the list does not shuffle between
        // calls.
        std::stable_sort(pool.begin(), pool.end(), [&](const auto& a, const auto& b) {
            return key(a.second) > key(b.second);
        });
        // Cut before the records are built, so JSON is made only for the instruments returned.
        if (pool.size() > count) pool.resize(count);
        std::vector<json> items;
        for (const auto& [in, snap] : pool) {
            json q = quote_record(*in, in->symbol, snap);
            json item = json::object();
            for (const char* field :
                 {"symbol", "shortName", "longName", "exchange", "currency", "regularMarketPrice",
                  "regularMarketChange", "regularMarketChangePercent", "regularMarketVolume",
                  "averageDailyVolume3Month", "marketCap"}) {
                // Optional fields such as `marketCap` may be missing. Indexing a non-const json
                // object with a missing key would insert a null, which the item would then carry.
                if (q.contains(field)) item[field] = q[field];
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    std::vector<json> news(std::string_view query, std::size_t limit) const override {
        const std::string q = to_lower(trim(query));
        // Tested before the symbol lookup, so this phrase gives general news. Any other query must
        // name an instrument or the answer is empty.
        if (q == "stock market") return news_.market_news(now(), limit);
        if (const Instrument* in = universe_.find(trim(query))) {
            return news_.instrument_news(*in, now(), limit);
        }
        return {};
    }

    std::optional<json> article(std::string_view uuid) const override {
        return news_.article(uuid, now());
    }

  private:
    // An empty clock means system time. Whole seconds are what the kept quote texts are matched
    // on.
    std::int64_t now() const {
        const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    // The figures computed for `stamp`, from the cache when it holds that stamp's.
    template <class Figures, class Compute>
    Figures cached(std::unordered_map<const Instrument*, Figures>& cache, const Instrument& in,
                   std::int64_t stamp, Compute compute) const {
        {
            // Released before `compute` runs, so a slow computation does not hold up other
            // instruments. Two threads that miss together both compute, and the later store
            // replaces the earlier.
            std::lock_guard lock(cache_mutex_);
            auto it = cache.find(&in);
            if (it != cache.end() && it->second.stamp == stamp) return it->second;
        }
        Figures f = compute();
        f.stamp = stamp;
        std::lock_guard lock(cache_mutex_);
        // Replaces the older stamp's figures, so each cache holds at most one entry per
        // instrument. Callers get copies, since another thread may overwrite the entry at any
        // time.
        cache[&in] = f;
        return f;
    }

    // At 100000 the slot is 99900 and the first of the 288 samples is 287 steps earlier, at 13800.
    // The previous close is one step before that, at 13500, exactly 24 hours before the slot.
    DayFigures day_figures(const Instrument& in, std::int64_t now) const {
        const std::int64_t slot = floor_to(now, kDayStep);
        return cached(day_cache_, in, slot, [&] {
            DayFigures f;
            const std::int64_t first = slot - (kDaySamples - 1) * kDayStep;
            f.open = price_at(in, first);
            f.previous_close = price_at(in, first - kDayStep);
            for (std::int64_t t = first; t <= slot; t += kDayStep) f.range.add(price_at(in, t));
            return f;
        });
    }

    // Samples one price per UTC midnight, going back from today's and stopping at the listing. An
    // instrument listed since that midnight gets an empty, still infinite range, which `snapshot`
    // fills with the day's figures.
    YearFigures year_figures(const Instrument& in, std::int64_t now) const {
        const std::int64_t day = floor_to(now, kDay);
        return cached(year_cache_, in, day, [&] {
            YearFigures f;
            std::vector<double> closes;  // newest first
            for (std::int64_t i = 0; i < kYearSamples; ++i) {
                const std::int64_t t = day - i * kDay;
                if (t < in.listed) break;
                closes.push_back(price_at(in, t));
                f.range.add(closes.back());
            }
            auto average = [&](std::size_t n) -> std::optional<double> {
                if (closes.size() < n) return std::nullopt;
                double sum = 0;
                // Relies on `closes` being newest first: the first `n` entries are the latest `n`
                // days.
                for (std::size_t i = 0; i < n; ++i) sum += closes[i];
                return round_to(sum / static_cast<double>(n), in.decimals);
            };
            f.average_50 = average(50);
            f.average_200 = average(200);
            return f;
        });
    }

    Snapshot snapshot(const Instrument& in, std::int64_t now) const {
        const DayFigures day = day_figures(in, now);
        const YearFigures year = year_figures(in, now);
        Snapshot s;
        s.time = now;
        s.price = price_at(in, now);
        s.open = day.open;
        s.previous_close = day.previous_close;
        s.change = round_to(s.price - s.previous_close, in.decimals + 2);
        // Worked from the rounded change, so the percentage agrees with the change shown beside
        // it: 1.5 on a previous close of 100 gives 1.5.
        s.change_percent = round_to(s.change / s.previous_close * 100.0, 4);
        Range today = day.range;
        // The cached samples end at the slot, up to 299 seconds ago, so the live price may lie
        // outside them. Adding it to a copy leaves the cached range alone and keeps the price
        // between the day's low and high.
        today.add(s.price);
        s.day_low = today.low;
        s.day_high = today.high;
        Range year_range = year.range;
        // The year's samples are midnight prices only. Adding the day's extremes keeps the yearly
        // range at least as wide as the daily one.
        year_range.add(today.low);
        year_range.add(today.high);
        s.year_low = year_range.low;
        s.year_high = year_range.high;
        s.average_50 = year.average_50;
        s.average_200 = year.average_200;
        if (in.average_volume > 0) {
            const auto hour = static_cast<std::uint64_t>(floor_to(now, kHour) / kHour);
            // Keyed by the hour, so the volume holds still within an hour and is redrawn at the
            // next. A draw of 0.5 gives 0.55 + 0.45, exactly the average.
            s.volume = std::round(in.average_volume * (0.55 + 0.9 * unit_draw(in.seed, hour)));
            const auto day_index = static_cast<std::uint64_t>(floor_to(now, kDay) / kDay);
            // The inverted seed keeps these daily draws apart from the hourly ones above.
            s.volume_10_days =
                std::round(in.average_volume * (0.85 + 0.3 * unit_draw(~in.seed, day_index)));
        }
        const Fundamentals& f = in.fundamentals;
        // Converts a price in minor units first: 500 pence at 100 units per pound, times 1,000,000
        // shares, is 5,000,000 pounds.
        if (in.shares) s.market_cap = std::round(s.price / in.units_per_financial * *in.shares);
        // Left absent for zero or negative earnings, which would divide by zero or give a negative
        // ratio.
        if (f.eps && *f.eps > 0) s.trailing_pe = round_to(s.price / *f.eps, 4);
        if (f.forward_eps && *f.forward_eps > 0)
            s.forward_pe = round_to(s.price / *f.forward_eps, 4);
        if (f.dividend_rate) s.dividend_yield = round_to(*f.dividend_rate / s.price, 4);
        // Comes last so that a fund's stated yield replaces one worked out from a dividend rate.
        if (in.fund_yield) s.dividend_yield = in.fund_yield;
        return s;
    }

    // Single quotes, batches and movers all build on this record, so a field changed here changes
    // in each. Figures without a value are omitted rather than sent as null.
    json quote_record(const Instrument& in, std::string_view requested, const Snapshot& s) const {
        json q{{"symbol", std::string(requested)},
               {"shortName", in.short_name},
               {"longName", in.long_name},
               {"quoteType", in.quote_type},
               {"exchange", in.exchange},
               {"fullExchangeName", in.exchange_name},
               {"currency", in.currency},
               {"marketState", "REGULAR"},
               {"priceHint", in.decimals},
               {"regularMarketTime", s.time},
               {"regularMarketPrice", s.price},
               {"regularMarketChange", s.change},
               {"regularMarketChangePercent", s.change_percent},
               {"regularMarketOpen", s.open},
               {"regularMarketPreviousClose", s.previous_close},
               {"regularMarketDayLow", s.day_low},
               {"regularMarketDayHigh", s.day_high},
               {"fiftyTwoWeekLow", s.year_low},
               {"fiftyTwoWeekHigh", s.year_high},
               {"regularMarketVolume", json_number(s.volume)},
               {"averageDailyVolume3Month", json_number(in.average_volume)},
               {"averageDailyVolume10Day", json_number(s.volume_10_days)}};
        if (in.quote_type == "EQUITY") q["financialCurrency"] = in.financial_currency;
        if (s.average_50) q["fiftyDayAverage"] = *s.average_50;
        if (s.average_200) q["twoHundredDayAverage"] = *s.average_200;
        if (s.market_cap) q["marketCap"] = json_number(*s.market_cap);
        if (s.trailing_pe) q["trailingPE"] = *s.trailing_pe;
        if (s.forward_pe) q["forwardPE"] = *s.forward_pe;
        if (s.dividend_yield) q["dividendYield"] = *s.dividend_yield;
        if (in.fundamentals.eps) q["epsTrailingTwelveMonths"] = *in.fundamentals.eps;
        if (in.shares) q["sharesOutstanding"] = json_number(*in.shares);
        return q;
    }

    // Held by reference, and the caches are keyed by the addresses of its instruments, so the
    // universe must outlive this object and stay unchanged.
    const Universe& universe_;
    Clock clock_;
    NewsDesk news_;
    // Guards both `day_cache_` and `year_cache_`.
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<const Instrument*, DayFigures> day_cache_;
    mutable std::unordered_map<const Instrument*, YearFigures> year_cache_;
    // Shared, since every batch reads the texts at once and each changes only once a second.
    mutable std::shared_mutex quote_texts_mutex_;
    // Sized once in the constructor and never resized; slot i belongs to instrument i.
    mutable std::vector<QuoteText> quote_texts_;
};

}  // namespace

// Each call makes a provider with its own caches over the one bundled universe. Passing a clock
// fixes the time its answers are computed for.
std::shared_ptr<const MarketProvider> make_simulated_provider(Clock clock) {
    return std::make_shared<SimulatedMarket>(bundled_universe(), std::move(clock));
}

}  // namespace tarnvale::service::market
