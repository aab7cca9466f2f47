#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "market/news_desk.hpp"
#include "market/price_path.hpp"
#include "market/provider.hpp"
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
constexpr std::int64_t kYearSamples = 365;

struct Sampling {
    std::int64_t step;
    std::int64_t samples;  // 0: from the first trading day on
};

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
    return {kDay, kYearSamples};
}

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
    if (first < in.listed) first += ((in.listed - first + s.step - 1) / s.step) * s.step;
    std::vector<std::int64_t> times;
    for (std::int64_t t = first; t <= last; t += s.step) times.push_back(t);
    if (times.empty() || times.back() != now) times.push_back(now);
    return times;
}

double unit_draw(std::uint64_t seed, std::uint64_t key) {
    std::uint64_t x = seed ^ (key * 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 31)) * 0x7fb5d329728ea185ULL;
    x = (x ^ (x >> 27)) * 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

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
    std::optional<double> average_50, average_200;
};

struct Snapshot {
    std::int64_t time = 0;
    double price = 0, change = 0, change_percent = 0;
    double open = 0, previous_close = 0;
    double day_low = 0, day_high = 0, year_low = 0, year_high = 0;
    std::optional<double> average_50, average_200;
    double volume = 0, volume_10_days = 0;
    std::optional<double> market_cap, trailing_pe, forward_pe, dividend_yield;
};

std::string type_display(const std::string& quote_type) {
    if (quote_type == "EQUITY") return "Equity";
    if (quote_type == "ETF") return "ETF";
    if (quote_type == "INDEX") return "Index";
    if (quote_type == "FUTURE") return "Futures";
    if (quote_type == "CURRENCY") return "Currency";
    if (quote_type == "CRYPTOCURRENCY") return "Cryptocurrency";
    return quote_type;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            current.push_back(static_cast<char>(std::tolower(c)));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool name_matches(const Instrument& in, const std::vector<std::string>& query_words) {
    if (query_words.empty()) return false;
    auto name_words = words_of(in.long_name);
    for (auto& w : words_of(in.short_name)) name_words.push_back(std::move(w));
    return std::all_of(query_words.begin(), query_words.end(), [&](const std::string& q) {
        return std::any_of(name_words.begin(), name_words.end(),
                           [&](const std::string& w) { return starts_with(w, q); });
    });
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Spreads an analyst count over the five ratings around their mean, so the breakdown and the
// mean agree.
std::array<int, 5> rating_breakdown(const AnalystView& view) {
    std::array<double, 5> weights{};
    double total = 0;
    for (int i = 0; i < 5; ++i) {
        const double d = (i + 1) - view.mean_rating;
        weights[i] = std::exp(-d * d / 0.9);
        total += weights[i];
    }
    std::array<int, 5> counts{};
    std::array<std::pair<double, int>, 5> remainders{};
    int assigned = 0;
    for (int i = 0; i < 5; ++i) {
        const double share = weights[i] / total * view.count;
        counts[i] = static_cast<int>(std::floor(share));
        assigned += counts[i];
        remainders[i] = {share - counts[i], i};
    }
    std::sort(remainders.begin(), remainders.end(), std::greater<>());
    for (int k = 0; assigned < view.count; ++k, ++assigned) ++counts[remainders[k % 5].second];
    return counts;
}

class SimulatedMarket final : public MarketProvider {
  public:
    SimulatedMarket(const Universe& universe, Clock clock)
        : universe_(universe), clock_(std::move(clock)), news_(universe) {}

    std::optional<json> quote(std::string_view symbol) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return std::nullopt;
        return quote_record(*in, symbol, snapshot(*in, now()));
    }

    std::optional<std::vector<json>> chart(std::string_view symbol,
                                           ChartRange range) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return std::nullopt;
        std::vector<json> points;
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
        const std::string query = trim(text);
        if (query.empty()) return {};
        const std::string upper_query = to_upper(query);
        const auto query_words = words_of(query);
        std::vector<std::pair<int, const Instrument*>> hits;
        for (const auto& in : universe_.instruments()) {
            const std::string upper_symbol = to_upper(in.symbol);
            int rank = -1;
            if (upper_symbol == upper_query) {
                rank = 0;
            } else if (starts_with(upper_symbol, upper_query)) {
                rank = 1;
            } else if (name_matches(in, query_words)) {
                rank = 2;
            }
            if (rank >= 0) hits.emplace_back(rank, &in);
        }
        // Within a rank the most traded come first, as the feeds' own search ranks by interest.
        auto turnover = [](const Instrument* in) { return in->average_volume * in->price_level; };
        std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            if (turnover(a.second) != turnover(b.second))
                return turnover(a.second) > turnover(b.second);
            return a.second->symbol < b.second->symbol;
        });
        std::vector<json> results;
        for (const auto& [rank, in] : hits) {
            if (results.size() >= limit) break;
            results.push_back(json{{"symbol", in->symbol},
                                   {"shortname", in->short_name},
                                   {"longname", in->long_name},
                                   {"quoteType", in->quote_type},
                                   {"typeDisp", type_display(in->quote_type)},
                                   {"exchange", in->exchange},
                                   {"exchDisp", in->exchange_name}});
            if (!in->sector.empty()) results.back()["sector"] = in->sector;
            if (!in->industry.empty()) results.back()["industry"] = in->industry;
        }
        return results;
    }

    std::vector<json> movers(MoverType type, std::size_t count) const override {
        const std::int64_t t = now();
        std::vector<std::pair<const Instrument*, Snapshot>> pool;
        for (const auto& in : universe_.instruments()) {
            // The movers screens are of US-listed companies, priced in dollars.
            if (in.quote_type != "EQUITY" || in.currency != "USD") continue;
            Snapshot snap = snapshot(in, t);
            const bool wanted = type == MoverType::DayGainers  ? snap.change_percent > 0
                                : type == MoverType::DayLosers ? snap.change_percent < 0
                                                               : true;
            if (wanted) pool.emplace_back(&in, snap);
        }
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
        std::stable_sort(pool.begin(), pool.end(), [&](const auto& a, const auto& b) {
            return key(a.second) > key(b.second);
        });
        if (pool.size() > count) pool.resize(count);
        std::vector<json> items;
        for (const auto& [in, snap] : pool) {
            json q = quote_record(*in, in->symbol, snap);
            json item = json::object();
            for (const char* field :
                 {"symbol", "shortName", "longName", "exchange", "currency", "regularMarketPrice",
                  "regularMarketChange", "regularMarketChangePercent", "regularMarketVolume",
                  "averageDailyVolume3Month", "marketCap"}) {
                if (q.contains(field)) item[field] = q[field];
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    std::vector<json> news(std::string_view query, std::size_t limit) const override {
        const std::string q = to_lower(trim(query));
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
    std::int64_t now() const {
        const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    // The figures computed for `stamp`, from the cache when it holds that stamp's.
    template <class Figures, class Compute>
    Figures cached(std::unordered_map<const Instrument*, Figures>& cache, const Instrument& in,
                   std::int64_t stamp, Compute compute) const {
        {
            std::lock_guard lock(cache_mutex_);
            auto it = cache.find(&in);
            if (it != cache.end() && it->second.stamp == stamp) return it->second;
        }
        Figures f = compute();
        f.stamp = stamp;
        std::lock_guard lock(cache_mutex_);
        cache[&in] = f;
        return f;
    }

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
        s.change_percent = round_to(s.change / s.previous_close * 100.0, 4);
        Range today = day.range;
        today.add(s.price);
        s.day_low = today.low;
        s.day_high = today.high;
        Range year_range = year.range;
        year_range.add(today.low);
        year_range.add(today.high);
        s.year_low = year_range.low;
        s.year_high = year_range.high;
        s.average_50 = year.average_50;
        s.average_200 = year.average_200;
        if (in.average_volume > 0) {
            const auto hour = static_cast<std::uint64_t>(floor_to(now, kHour) / kHour);
            s.volume = std::round(in.average_volume * (0.55 + 0.9 * unit_draw(in.seed, hour)));
            const auto day_index = static_cast<std::uint64_t>(floor_to(now, kDay) / kDay);
            s.volume_10_days =
                std::round(in.average_volume * (0.85 + 0.3 * unit_draw(~in.seed, day_index)));
        }
        const Fundamentals& f = in.fundamentals;
        if (in.shares) s.market_cap = std::round(s.price * *in.shares);
        if (f.eps && *f.eps > 0) s.trailing_pe = round_to(s.price / *f.eps, 4);
        if (f.forward_eps && *f.forward_eps > 0)
            s.forward_pe = round_to(s.price / *f.forward_eps, 4);
        if (f.dividend_rate) s.dividend_yield = round_to(*f.dividend_rate / s.price, 4);
        if (in.fund_yield) s.dividend_yield = in.fund_yield;
        return s;
    }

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

    json summary_detail(const Instrument& in, const Snapshot& s) const {
        const Fundamentals& f = in.fundamentals;
        json d{{"maxAge", 1},
               {"currency", in.currency},
               {"previousClose", wrap_number(s.previous_close, NumberKind::Price)},
               {"open", wrap_number(s.open, NumberKind::Price)},
               {"dayLow", wrap_number(s.day_low, NumberKind::Price)},
               {"dayHigh", wrap_number(s.day_high, NumberKind::Price)},
               {"fiftyTwoWeekLow", wrap_number(s.year_low, NumberKind::Price)},
               {"fiftyTwoWeekHigh", wrap_number(s.year_high, NumberKind::Price)},
               {"volume", wrap_number(s.volume, NumberKind::Count)},
               {"averageVolume", wrap_number(in.average_volume, NumberKind::Count)},
               {"averageVolume10days", wrap_number(s.volume_10_days, NumberKind::Count)},
               {"fiftyDayAverage", wrap_number(s.average_50, NumberKind::Price)},
               {"twoHundredDayAverage", wrap_number(s.average_200, NumberKind::Price)},
               {"marketCap", wrap_number(s.market_cap, NumberKind::Large)},
               {"trailingPE", wrap_number(s.trailing_pe, NumberKind::Ratio)},
               {"forwardPE", wrap_number(s.forward_pe, NumberKind::Ratio)},
               {"beta", wrap_number(f.beta, NumberKind::Ratio)}};
        if (f.revenue && s.market_cap && *f.revenue > 0) {
            d["priceToSalesTrailing12Months"] =
                wrap_number(round_to(*s.market_cap / *f.revenue, 4), NumberKind::Ratio);
        }
        if (s.dividend_yield) {
            d["dividendYield"] = wrap_number(s.dividend_yield, NumberKind::Fraction);
            d["yield"] = wrap_number(s.dividend_yield, NumberKind::Fraction);
        }
        if (f.dividend_rate && *f.dividend_rate > 0) {
            d["dividendRate"] = wrap_number(f.dividend_rate, NumberKind::Price);
            if (f.eps && *f.eps > 0) {
                d["payoutRatio"] =
                    wrap_number(round_to(*f.dividend_rate / *f.eps, 4), NumberKind::Fraction);
            }
            // The five-year average is given in percent, unlike the yield itself.
            d["fiveYearAvgDividendYield"] = wrap_number(
                round_to(*f.dividend_rate / in.price_level * 100.0 * 0.92, 2), NumberKind::Percent);
            d["exDividendDate"] =
                wrap_number(static_cast<double>(ex_dividend_date(in, s.time)), NumberKind::Date);
        }
        return d;
    }

    // Quarterly, on a day of the quarter fixed by the symbol: the latest one not after today.
    static std::int64_t ex_dividend_date(const Instrument& in, std::int64_t now) {
        constexpr std::int64_t kQuarter = 91 * kDay;
        const std::int64_t offset = static_cast<std::int64_t>(in.seed % 91) * kDay;
        return floor_to(now - offset, kQuarter) + offset;
    }

    static json asset_profile(const Instrument& in) {
        json p = json::object();
        if (!in.business_summary.empty()) p["longBusinessSummary"] = in.business_summary;
        if (!in.sector.empty()) p["sector"] = in.sector;
        if (!in.industry.empty()) p["industry"] = in.industry;
        if (!in.website.empty()) p["website"] = in.website;
        // Feeds send the head count bare, unlike most summary numbers.
        if (in.fundamentals.employees)
            p["fullTimeEmployees"] = static_cast<std::int64_t>(*in.fundamentals.employees);
        p["maxAge"] = 86400;
        return p;
    }

    static double ebitda_of(const Fundamentals& f) {
        return *f.revenue * (f.operating_margin.value_or(0.1) + 0.06);
    }

    json financial_data(const Instrument& in, const Snapshot& s) const {
        const Fundamentals& f = in.fundamentals;
        json d{{"maxAge", 86400},
               {"financialCurrency", in.currency},
               {"currentPrice", wrap_number(s.price, NumberKind::Price)},
               {"totalRevenue", wrap_number(f.revenue, NumberKind::Large)},
               {"grossMargins", wrap_number(f.gross_margin, NumberKind::Fraction)},
               {"operatingMargins", wrap_number(f.operating_margin, NumberKind::Fraction)},
               {"profitMargins", wrap_number(f.profit_margin, NumberKind::Fraction)},
               {"returnOnAssets", wrap_number(f.return_on_assets, NumberKind::Fraction)},
               {"returnOnEquity", wrap_number(f.return_on_equity, NumberKind::Fraction)},
               {"revenueGrowth", wrap_number(f.revenue_growth, NumberKind::Fraction)},
               {"earningsGrowth", wrap_number(f.earnings_growth, NumberKind::Fraction)}};
        if (f.revenue) d["ebitda"] = wrap_number(std::round(ebitda_of(f)), NumberKind::Large);
        if (f.analysts) {
            const AnalystView& a = *f.analysts;
            const auto counts = rating_breakdown(a);
            double weighted = 0;
            for (int i = 0; i < 5; ++i) weighted += (i + 1) * counts[i];
            const double mean = round_to(weighted / a.count, 2);
            const double spread = 0.18 + 0.12 * unit_draw(in.seed, 7);
            // Analysts move their targets with the business, not with every swing of the price.
            const double target = round_to(a.target_price * trend_factor(in, s.time), 2);
            d["recommendationMean"] = wrap_number(mean, NumberKind::Ratio);
            d["recommendationKey"] = mean < 1.5   ? "strong_buy"
                                     : mean < 2.5 ? "buy"
                                     : mean < 3.5 ? "hold"
                                     : mean < 4.5 ? "sell"
                                                  : "strong_sell";
            d["numberOfAnalystOpinions"] = wrap_number(a.count, NumberKind::Count);
            d["targetMeanPrice"] = wrap_number(target, NumberKind::Price);
            d["targetHighPrice"] =
                wrap_number(round_to(target * (1 + spread), 2), NumberKind::Price);
            d["targetLowPrice"] =
                wrap_number(round_to(target * (1 - spread), 2), NumberKind::Price);
        }
        return d;
    }

    json key_statistics(const Instrument& in, const Snapshot& s) const {
        const Fundamentals& f = in.fundamentals;
        json d{
            {"maxAge", 1},
            {"sharesOutstanding", wrap_number(in.shares, NumberKind::Large)},
            {"beta", wrap_number(f.beta, NumberKind::Ratio)},
            {"profitMargins", wrap_number(f.profit_margin, NumberKind::Fraction)},
            {"trailingEps", wrap_number(f.eps, NumberKind::Price)},
            {"forwardEps", wrap_number(f.forward_eps, NumberKind::Price)},
            {"heldPercentInsiders", wrap_number(f.held_by_insiders, NumberKind::Fraction)},
            {"heldPercentInstitutions", wrap_number(f.held_by_institutions, NumberKind::Fraction)},
            {"shortPercentOfFloat", wrap_number(f.short_of_float, NumberKind::Fraction)}};
        if (in.shares) {
            const double float_shares =
                std::round(*in.shares * (1.0 - f.held_by_insiders.value_or(0.0)));
            d["floatShares"] = wrap_number(float_shares, NumberKind::Large);
            if (f.short_of_float && in.average_volume > 0) {
                d["shortRatio"] =
                    wrap_number(round_to(*f.short_of_float * float_shares / in.average_volume, 2),
                                NumberKind::Ratio);
            }
        }
        if (f.book_value && *f.book_value > 0) {
            d["bookValue"] = wrap_number(f.book_value, NumberKind::Price);
            d["priceToBook"] = wrap_number(round_to(s.price / *f.book_value, 4), NumberKind::Ratio);
        }
        if (s.trailing_pe && f.earnings_growth && *f.earnings_growth > 0) {
            d["pegRatio"] = wrap_number(round_to(*s.trailing_pe / (*f.earnings_growth * 100.0), 2),
                                        NumberKind::Ratio);
        }
        if (s.market_cap && f.revenue && *f.revenue > 0) {
            const double enterprise = std::round(*s.market_cap + 0.1 * *f.revenue);
            d["enterpriseValue"] = wrap_number(enterprise, NumberKind::Large);
            d["enterpriseToRevenue"] =
                wrap_number(round_to(enterprise / *f.revenue, 3), NumberKind::Ratio);
            const double ebitda = ebitda_of(f);
            if (ebitda > 0)
                d["enterpriseToEbitda"] =
                    wrap_number(round_to(enterprise / ebitda, 3), NumberKind::Ratio);
        }
        return d;
    }

    static json recommendation_trend(const AnalystView& view) {
        json rows = json::array();
        for (int month = 0; month < 4; ++month) {
            // Earlier months lean a little more cautious, as coverage tends to drift.
            AnalystView then = view;
            then.mean_rating = std::min(5.0, view.mean_rating + 0.05 * month);
            then.count = std::max(1, view.count - month);
            const auto c = rating_breakdown(then);
            // Feeds send these counts bare.
            rows.push_back(json{{"period", month == 0 ? "0m" : "-" + std::to_string(month) + "m"},
                                {"strongBuy", c[0]},
                                {"buy", c[1]},
                                {"hold", c[2]},
                                {"sell", c[3]},
                                {"strongSell", c[4]}});
        }
        return json{{"trend", rows}, {"maxAge", 86400}};
    }

    const Universe& universe_;
    Clock clock_;
    NewsDesk news_;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<const Instrument*, DayFigures> day_cache_;
    mutable std::unordered_map<const Instrument*, YearFigures> year_cache_;
};

}  // namespace

std::shared_ptr<const MarketProvider> make_simulated_provider(Clock clock) {
    return std::make_shared<SimulatedMarket>(bundled_universe(), std::move(clock));
}

}  // namespace tarnvale::service::market
