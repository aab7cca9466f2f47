#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "http/api.hpp"
#include "market/provider.hpp"
#include "market/simulated/bars.hpp"
#include "market/simulated/news_desk.hpp"
#include "market/simulated/price_path.hpp"
#include "market/simulated/search.hpp"
#include "market/simulated/snapshot.hpp"
#include "market/simulated/summary_modules.hpp"
#include "market/simulated/universe.hpp"
#include "market/wrapped_number.hpp"
#include "text.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// The day's figures and its chart sample the session every five minutes.
constexpr std::int64_t kDayStep = 5 * kMinute;

// Intraday ranges sample the sessions at a step; the longer ones take one close per trading
// day, week or month.
enum class Bars { Intraday, Daily, Weekly, Monthly };
struct Sampling {
    Bars bars;
    std::int64_t step = 0;  // intraday
    int sessions = 0;       // intraday: this many sessions, else those of the span
    std::int64_t span = 0;  // seconds back from now; 0 from the first trading day on
};

Sampling sampling_of(ChartRange range) {
    switch (range) {
        case ChartRange::OneDay:
            return {Bars::Intraday, kDayStep, 1, 0};
        case ChartRange::FiveDays:
            return {Bars::Intraday, 30 * kMinute, 5, 0};
        case ChartRange::OneMonth:
            return {Bars::Intraday, kHour, 0, 30 * kDay};
        case ChartRange::SixMonths:
            return {Bars::Daily, 0, 0, 183 * kDay};
        case ChartRange::OneYear:
            return {Bars::Daily, 0, 0, 365 * kDay};
        case ChartRange::FiveYears:
            return {Bars::Weekly, 0, 0, 5 * 365 * kDay + 2 * kDay};
        case ChartRange::Max:
            return {Bars::Monthly, 0, 0, 0};
    }
    return {Bars::Daily, 0, 0, 365 * kDay};
}

// A session's sample times up to `until`: every `step` from the open, none in the midday break,
// and the session's last moment up to `until`.
void session_times(const Session& s, std::int64_t step, std::int64_t until,
                   std::vector<std::int64_t>& times) {
    const std::int64_t end = std::min(s.close, until);
    for (std::int64_t t = s.open; t < end; t += step) {
        if (t >= s.break_start && t < s.break_end) continue;
        // Back-to-back sessions share a moment: one's close is the next one's open.
        if (!times.empty() && t <= times.back()) continue;
        times.push_back(t);
    }
    if (end >= s.open && (times.empty() || times.back() < end)) times.push_back(end);
}

// The sessions of trade dates from `first_day` up to the day's, oldest first.
std::vector<Session> sessions_since(const Calendar& cal, std::int64_t first_day,
                                    const Session& today) {
    std::vector<Session> out{today};
    while (true) {
        Session before = cal.session_before(out.back().day);
        if (before.day < first_day) break;
        out.push_back(before);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::int64_t day_of(std::int64_t t) { return t >= 0 ? t / kDay : (t - kDay + 1) / kDay; }

// Weeks are Monday to Sunday; months are calendar months.
std::int64_t bar_key(Bars bars, std::int64_t day) {
    if (bars == Bars::Weekly) return (day + 3) / 7;
    if (bars == Bars::Monthly) {
        const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
        return static_cast<int>(ymd.year()) * 12 + static_cast<int>(unsigned(ymd.month()));
    }
    return day;
}

// The first trade date of a daily, weekly or monthly range at `now`.
std::int64_t range_first_day(const Instrument& in, const Sampling& s, std::int64_t now) {
    const std::int64_t listed_day = day_of(in.listed);
    return s.span > 0 ? std::max(listed_day, day_of(now - s.span) + 1) : listed_day;
}

// The samples of a daily, weekly or monthly range from `first_day` up to the day's session,
// oldest first: a function of the two trade dates alone.
std::vector<std::int64_t> closes_before(const Instrument& in, Bars bars, std::int64_t first_day,
                                        const Session& today) {
    const Calendar& cal = *in.calendar;
    std::vector<std::int64_t> times;
    if (bars == Bars::Monthly) {
        // Decades of sessions: only each month's last trading day is looked for.
        using namespace std::chrono;
        const year_month_day first{sys_days{days{first_day}}};
        const year_month_day last{sys_days{days{today.day}}};
        for (year_month m{first.year(), first.month()}; m < year_month{last.year(), last.month()};
             m += months{1}) {
            std::int64_t day = sys_days{m / std::chrono::last}.time_since_epoch().count();
            while (day >= first_day && !cal.is_trading_day(day)) --day;
            if (day >= first_day) times.push_back(cal.session_on(day)->close);
        }
        return times;
    }
    const auto sessions = sessions_since(cal, first_day, today);
    for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
        if (bar_key(bars, sessions[i].day) == bar_key(bars, sessions[i + 1].day)) continue;
        const std::int64_t t = sessions[i].close;
        // Back-to-back sessions: the day that has just opened closes the one before.
        if (!times.empty() && times.back() >= t) times.pop_back();
        times.push_back(t);
    }
    return times;
}

// The day's sample after the closes before it: the latest moment of regular trading.
void add_day_sample(Bars bars, std::int64_t until, std::vector<std::int64_t>& times) {
    if (bars == Bars::Monthly) {
        if (times.empty() || times.back() < until) times.push_back(until);
        return;
    }
    if (!times.empty() && times.back() >= until) times.pop_back();
    times.push_back(until);
}

// Sample times of a range at `now`, oldest first, never before the first trading day; the last
// is the latest moment of regular trading.
std::vector<std::int64_t> sample_times(const Instrument& in, ChartRange range, std::int64_t now) {
    const Calendar& cal = *in.calendar;
    const Sampling s = sampling_of(range);
    const Session today = cal.day_at(now);
    const std::int64_t until = cal.regular_moment(now);
    if (s.bars == Bars::Intraday) {
        std::vector<std::int64_t> times;
        const std::int64_t listed_day = day_of(in.listed);
        std::vector<Session> sessions{today};
        while (s.sessions > 0 ? static_cast<int>(sessions.size()) < s.sessions
                              : sessions.back().open > now - s.span) {
            sessions.push_back(cal.session_before(sessions.back().day));
        }
        if (s.sessions == 0 && sessions.size() > 1) sessions.pop_back();
        std::reverse(sessions.begin(), sessions.end());
        for (const Session& session : sessions) {
            if (session.day < listed_day) continue;
            session_times(session, s.step, until, times);
        }
        return times;
    }
    auto times = closes_before(in, s.bars, range_first_day(in, s, now), today);
    add_day_sample(s.bars, until, times);
    return times;
}

struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void add(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// Figures of the past that change only when a new sample is due: cached per instrument.
struct DayFigures {
    std::int64_t stamp = std::numeric_limits<std::int64_t>::min();  // the last sample's time
    double open = 0, previous_close = 0;
    Range range;
};
struct YearFigures {
    std::int64_t stamp = std::numeric_limits<std::int64_t>::min();  // the day's trade date
    Range range;
    std::optional<double> average_50, average_200;
    double volume_10_days = 0;
};

// The same figures to the bit: -0 and 0 are written apart, and a NaN is never the same.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// Whether two snapshots of one instrument give the same quote text, as they hold the same figures.
bool same_figures(const Snapshot& a, const Snapshot& b) {
    const auto same_extended = [](const std::optional<Snapshot::Extended>& x,
                                  const std::optional<Snapshot::Extended>& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x ||
               (x->pre == y->pre && x->time == y->time && same_bits(x->price, y->price) &&
                same_bits(x->change, y->change) && same_bits(x->change_percent, y->change_percent));
    };
    return a.time == b.time && a.market_state == b.market_state && same_bits(a.price, b.price) &&
           same_bits(a.change, b.change) && same_bits(a.change_percent, b.change_percent) &&
           same_bits(a.open, b.open) && same_bits(a.previous_close, b.previous_close) &&
           same_bits(a.day_low, b.day_low) && same_bits(a.day_high, b.day_high) &&
           same_bits(a.year_low, b.year_low) && same_bits(a.year_high, b.year_high) &&
           same_bits(a.average_50, b.average_50) && same_bits(a.average_200, b.average_200) &&
           same_bits(a.volume, b.volume) && same_bits(a.volume_10_days, b.volume_10_days) &&
           same_bits(a.market_cap, b.market_cap) && same_bits(a.trailing_pe, b.trailing_pe) &&
           same_bits(a.forward_pe, b.forward_pe) && same_bits(a.dividend_yield, b.dividend_yield) &&
           same_extended(a.extended, b.extended) && a.earnings == b.earnings;
}

// One instrument's quote, serialised, for the second it shows, with the figures it was written
// from: while its market is shut they stay the same from one second to the next, and so does
// the text, which then need not be written again.
struct QuoteText {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
    Snapshot figures;
};
// The text of an instrument's last summary, of the modules asked (a bit for each) and the figures.
struct SummaryText {
    std::mutex mutex;
    unsigned modules = 0;
    Snapshot figures;
    std::shared_ptr<const std::string> text;
};

// A quote text made for the rest of its second, for the instrument at `index`.
struct MadeQuote {
    std::size_t index;
    QuoteText quote;
};

// About the length of one quote's text, so that a batch is written without regrowing.
constexpr std::size_t kQuoteTextBytes = 700;

json point_record(const Bar& bar) {
    json point{{"t", bar.t}, {"o", bar.open}, {"h", bar.high}, {"l", bar.low}, {"c", bar.close}};
    if (bar.volume) point["v"] = json_number(*bar.volume);
    return point;
}

// One chart's points serialised, bar by bar, with the span of each: a bar is a function of its
// span alone, so the text of one span is good for every chart that holds that span.
struct ChartText {
    std::vector<std::int64_t> from, to;
    std::vector<std::size_t> ends;  // where each bar's point ends in `text`
    std::string text;               // the points, comma-separated, without the brackets

    std::size_t bytes() const {
        return text.capacity() + (from.capacity() + to.capacity()) * sizeof(std::int64_t) +
               ends.capacity() * sizeof(std::size_t);
    }

    // Whether these are the bars ending at `times`.
    bool holds(const Instrument& in, const std::vector<std::int64_t>& times) const {
        if (times != to) return false;
        return times.empty() || from.front() == bar_start(in, times, 0);
    }

    // The index of the bar spanning `from_t` to `to_t`, if this text holds it.
    std::optional<std::size_t> find(std::int64_t from_t, std::int64_t to_t) const {
        const auto at = std::lower_bound(to.begin(), to.end(), to_t);
        if (at == to.end() || *at != to_t) return std::nullopt;
        const auto i = static_cast<std::size_t>(at - to.begin());
        if (from[i] != from_t) return std::nullopt;
        return i;
    }
    std::string_view point(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends[i - 1] + 1;
        return std::string_view(text).substr(start, ends[i] - start);
    }

    // The bars ending at `times`, taking the text of every span `kept` holds from it.
    static ChartText make(const Instrument& in, const std::vector<std::int64_t>& times,
                          const ChartText* kept) {
        ChartText out;
        out.from.reserve(times.size());
        out.to = times;
        out.ends.reserve(times.size());
        std::size_t i = 0;
        if (kept) {
            out.text.reserve(kept->text.size() + 128);
            // A bar starts where the one before ends, so the bars of the times both charts begin
            // with are the same ones: taken in one piece, as the live bar is all that moves
            // from one second of a session to the next.
            i = static_cast<std::size_t>(
                std::mismatch(times.begin(), times.end(), kept->to.begin(), kept->to.end()).first -
                times.begin());
            if (i > 0) {
                out.text.assign(kept->text, 0, kept->ends[i - 1]);
                out.from.assign(kept->from.begin(), kept->from.begin() + static_cast<long>(i));
                out.ends.assign(kept->ends.begin(), kept->ends.begin() + static_cast<long>(i));
            }
        }
        for (; i < times.size(); ++i) {
            const std::int64_t from = bar_start(in, times, i);
            if (i > 0) out.text += ',';
            const auto same = kept ? kept->find(from, times[i]) : std::nullopt;
            if (same) {
                out.text += kept->point(*same);
            } else {
                out.text += serialise_json(point_record(bar_between(in, from, times[i])));
            }
            out.from.push_back(from);
            out.ends.push_back(out.text.size());
        }
        return out;
    }
};

// A chart's kept text, swapped whole so that a reader never waits for one being made, and for the
// daily, weekly and monthly ranges the closes before the day's session, which walking the
// calendar back a year or five for every reply made the dearest part of one: kept for the two
// trade dates they depend on, they take under 2 MB for the whole universe.
struct ChartSlot {
    std::mutex mutex;
    std::shared_ptr<const ChartText> text;
    std::int64_t closes_first_day = 0, closes_today = 0;
    std::shared_ptr<const std::vector<std::int64_t>> closes;
};

constexpr std::size_t kChartRanges = 7;
// What the kept chart texts may take together: every range of every instrument of the bundled
// universe takes some 23 MB, 17 MB of text and the spans of its 236,000 bars.
constexpr std::size_t kChartTextBudget = 40 << 20;

class SimulatedMarket final : public MarketProvider {
  public:
    SimulatedMarket(const Universe& universe, Clock clock)
        : universe_(universe),
          clock_(std::move(clock)),
          news_(universe),
          search_(universe),
          quote_texts_(universe.instruments().size()),
          chart_slots_(universe.instruments().size() * kChartRanges),
          summary_texts_(universe.instruments().size()) {}

    Lookup<json> quote(std::string_view symbol) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return no_such_thing();
        return quote_record(*in, symbol, snapshot(*in, now()));
    }

    Result<Unit, NoRecord> append_quote_text(std::string& out,
                                             const AskedSymbol& symbol) const override {
        const Instrument* in = universe_.find(symbol.key);
        if (!in) return no_such_thing();
        const std::int64_t t = now();
        std::vector<MadeQuote> made;
        {
            std::shared_lock lock(quote_texts_mutex_);
            append_quote_of(out, *in, symbol.asked, t, made);
        }
        keep_quote_texts(made);
        return Unit{};
    }

    // A quote is a function of the instrument and the second alone, so each instrument's text is
    // made once per second and copied into every batch and quote reply asked for within it.
    Result<Unit, NoRecord> append_quotes_text(
        std::string& out, const std::vector<AskedSymbol>& symbols) const override {
        const std::int64_t t = now();
        std::vector<MadeQuote> made;  // to keep for the rest of `t`
        // Room for one quote per symbol, but never more than the universe holds: a long list of
        // unknown symbols must not reserve megabytes it will never fill.
        const std::size_t expected = std::min(symbols.size(), universe_.instruments().size());
        out.reserve(out.size() + 2 + expected * kQuoteTextBytes);
        out += '[';
        bool first = true;
        {
            std::shared_lock lock(quote_texts_mutex_);
            for (const auto& symbol : symbols) {
                const Instrument* in = universe_.find(symbol.key);
                if (!in) continue;
                if (!first) out += ',';
                first = false;
                append_quote_of(out, *in, symbol.asked, t, made);
            }
        }
        out += ']';
        keep_quote_texts(made);
        return Unit{};
    }

    Lookup<std::vector<json>> chart(std::string_view symbol, ChartRange range) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return no_such_thing();
        std::vector<json> points;
        for (const Bar& bar : bars_at(*in, sample_times(*in, range, now())))
            points.push_back(point_record(bar));
        return points;
    }

    // The bars a chart held the last time it was asked are kept serialised, and of the bars it
    // holds now only those are made whose span they do not share: the live one at the end, and
    // those a range has gained since.
    Result<Unit, NoRecord> append_chart_text(std::string& out, std::string_view symbol,
                                             ChartRange range) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return no_such_thing();
        ChartSlot& slot =
            chart_slots_[static_cast<std::size_t>(in - universe_.instruments().data()) *
                             kChartRanges +
                         static_cast<std::size_t>(range)];
        const auto times = kept_sample_times(*in, range, now(), slot);
        std::shared_ptr<const ChartText> kept;
        {
            std::lock_guard lock(slot.mutex);
            kept = slot.text;
        }
        if (kept && kept->holds(*in, times)) {
            out += '[';
            out += kept->text;
            out += ']';
            return Unit{};
        }
        auto made = std::make_shared<ChartText>(ChartText::make(*in, times, kept.get()));
        out += '[';
        out += made->text;
        out += ']';
        std::lock_guard lock(slot.mutex);
        const std::size_t before = slot.text ? slot.text->bytes() : 0;
        const std::size_t after = made->bytes();
        // Within the budget a chart's new text replaces its old; past it, the text kept stays,
        // and the charts without one are made afresh each time they are asked.
        std::size_t total = chart_bytes_.load();
        do {
            if (after > before && total + (after - before) > kChartTextBudget) return Unit{};
        } while (!chart_bytes_.compare_exchange_weak(total, total + after - before));
        slot.text = std::move(made);
        return Unit{};
    }

    Lookup<json> summary(std::string_view symbol,
                         const std::vector<std::string>& modules) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return no_such_thing();
        return summary_of(*in, modules, snapshot(*in, now()));
    }

    // A summary is a function of the instrument, the modules asked and the figures alone, which
    // stay while its market is shut: the text of the last one asked is kept with its figures.
    Result<Unit, NoRecord> append_summary_text(
        std::string& out, std::string_view symbol,
        const std::vector<std::string>& modules) const override {
        const Instrument* in = universe_.find(symbol);
        if (!in) return no_such_thing();
        const Snapshot figures = snapshot(*in, now());
        unsigned modules_asked = 0;
        for (const auto& m : modules) {
            const auto at = std::find(std::begin(kSummaryModules), std::end(kSummaryModules), m);
            modules_asked |= 1u << (at - std::begin(kSummaryModules));
        }
        SummaryText& kept =
            summary_texts_[static_cast<std::size_t>(in - universe_.instruments().data())];
        {
            std::lock_guard lock(kept.mutex);
            if (kept.text && kept.modules == modules_asked && same_figures(kept.figures, figures)) {
                out += *kept.text;
                return Unit{};
            }
        }
        auto text = kept_text(
            std::make_shared<const std::string>(serialise_json(summary_of(*in, modules, figures))));
        out += *text;
        std::lock_guard lock(kept.mutex);
        kept.modules = modules_asked;
        kept.figures = figures;
        kept.text = std::move(text);
        return Unit{};
    }

    std::vector<json> search(std::string_view text, std::size_t limit) const override {
        return search_.results(text, limit);
    }

    void append_search_text(std::string& out, std::string_view text,
                            std::size_t limit) const override {
        search_.append_results_text(out, text, limit);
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
        const std::string_view trimmed = trim_ascii_whitespace(query);
        if (lower_ascii(trimmed) == "stock market") return news_.market_news(now(), limit);
        if (const Instrument* in = universe_.find(trimmed)) {
            return news_.instrument_news(*in, now(), limit);
        }
        return {};
    }

    std::optional<json> article(std::string_view uuid) const override {
        return news_.article(uuid, now());
    }

    std::optional<std::int64_t> answer_moment() const override { return now(); }
    // The index is of names and symbols, ranked by figures of the data file: it answers the same
    // at every moment.
    std::optional<std::int64_t> search_moment() const override { return 0; }

  private:
    // The modules asked that apply to the instrument, written from its figures.
    json summary_of(const Instrument& in, const std::vector<std::string>& modules,
                    const Snapshot& snap) const {
        const bool company = in.quote_type == "EQUITY";
        json out = json::object();
        for (const auto& module : modules) {
            if (module == "summaryDetail") {
                out[module] = summary_detail(in, snap);
            } else if (module == "assetProfile" && (company || in.quote_type == "ETF")) {
                out[module] = asset_profile(in);
            } else if (module == "financialData" && company) {
                out[module] = financial_data(in, snap);
            } else if (module == "defaultKeyStatistics" && (company || in.quote_type == "ETF")) {
                out[module] = key_statistics(in, snap);
            } else if (module == "recommendationTrend" && company && in.fundamentals.analysts) {
                out[module] = recommendation_trend(*in.fundamentals.analysts);
            }
        }
        return out;
    }

    // The quote of `in` at `t` carrying the symbol as asked, with the lock of the kept texts held
    // shared. Only the data file's own spelling, the one pages send, is kept serialised: a text
    // made for it goes to `made`, to keep for the rest of the second.
    void append_quote_of(std::string& out, const Instrument& in, std::string_view asked,
                         std::int64_t t, std::vector<MadeQuote>& made) const {
        if (asked != in.symbol) {
            out += serialise_json(quote_record(in, asked, snapshot(in, t)));
            return;
        }
        const auto index = static_cast<std::size_t>(&in - universe_.instruments().data());
        const QuoteText& kept = quote_texts_[index];
        if (kept.second == t) {
            out += kept.text;
            return;
        }
        Snapshot figures = snapshot(in, t);
        std::string text = kept.second != std::numeric_limits<std::int64_t>::min() &&
                                   same_figures(kept.figures, figures)
                               ? kept.text
                               : serialise_json(quote_record(in, in.symbol, figures));
        made.push_back({index, {t, std::move(text), figures}});
        out += made.back().quote.text;
    }

    void keep_quote_texts(std::vector<MadeQuote>& made) const {
        if (made.empty()) return;
        std::unique_lock lock(quote_texts_mutex_);
        for (auto& [index, quote] : made) quote_texts_[index] = std::move(quote);
    }

    // sample_times, with the closes before the day's session taken from the slot while its two
    // trade dates are those it was kept for.
    std::vector<std::int64_t> kept_sample_times(const Instrument& in, ChartRange range,
                                                std::int64_t now, ChartSlot& slot) const {
        const Sampling s = sampling_of(range);
        if (s.bars == Bars::Intraday) return sample_times(in, range, now);
        const Calendar& cal = *in.calendar;
        const Session today = cal.day_at(now);
        const std::int64_t first_day = range_first_day(in, s, now);
        std::shared_ptr<const std::vector<std::int64_t>> closes;
        {
            std::lock_guard lock(slot.mutex);
            if (slot.closes && slot.closes_first_day == first_day && slot.closes_today == today.day)
                closes = slot.closes;
        }
        if (!closes) {
            closes = std::make_shared<const std::vector<std::int64_t>>(
                closes_before(in, s.bars, first_day, today));
            std::lock_guard lock(slot.mutex);
            slot.closes_first_day = first_day;
            slot.closes_today = today.day;
            slot.closes = closes;
        }
        std::vector<std::int64_t> times;
        times.reserve(closes->size() + 1);
        times = *closes;
        add_day_sample(s.bars, cal.regular_moment(now), times);
        return times;
    }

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

    // Open, previous close and range of the day's session from its five-minute samples so far.
    DayFigures day_figures(const Instrument& in, const Session& day, std::int64_t until) const {
        std::vector<std::int64_t> times;
        session_times(day, kDayStep, until, times);
        if (times.size() > 1 && times.back() % kDayStep != (day.open % kDayStep)) times.pop_back();
        const std::int64_t stamp = times.empty() ? day.open : times.back();
        return cached(day_cache_, in, stamp, [&] {
            DayFigures f;
            f.open = price_at(in, day.open);
            f.previous_close = price_at(in, in.calendar->session_before(day.day).close);
            for (std::int64_t t : times) f.range.add(price_at(in, t));
            return f;
        });
    }

    // The closes of the sessions before the day's: the 52-week range, the moving averages and
    // the ten-day volume.
    YearFigures year_figures(const Instrument& in, const Session& day) const {
        return cached(year_cache_, in, day.day, [&] {
            YearFigures f;
            const Calendar& cal = *in.calendar;
            std::vector<double> closes;  // newest first
            double volume_factors = 0;
            Session s = day;
            for (int i = 0; i < 400; ++i) {
                s = cal.session_before(s.day);
                if (s.open < in.listed) break;
                const bool in_year = s.close > day.open - 365 * kDay;
                if (!in_year && closes.size() >= 200) break;
                closes.push_back(price_at(in, s.close));
                if (in_year) f.range.add(closes.back());
                if (i < 10) volume_factors += volume_factor(in, s.day);
            }
            auto average = [&](std::size_t n) -> std::optional<double> {
                if (closes.size() < n) return std::nullopt;
                double sum = 0;
                for (std::size_t i = 0; i < n; ++i) sum += closes[i];
                return round_to(sum / static_cast<double>(n), in.decimals);
            };
            f.average_50 = average(50);
            f.average_200 = average(200);
            f.volume_10_days = std::round(in.average_volume * volume_factors / 10);
            return f;
        });
    }

    // Outside the regular session of an exchange with extended hours: the pre-market's figures
    // while it trades, else those of the latest post-market.
    std::optional<Snapshot::Extended> extended_figures(const Instrument& in, const Session& day,
                                                       std::int64_t now, double price) const {
        if (in.quote_type != "EQUITY" && in.quote_type != "ETF") return std::nullopt;
        if (day.post_end == day.close || now < day.close) return std::nullopt;
        Snapshot::Extended e;
        const Session next = in.calendar->session_after(day.day);
        e.pre = now >= next.pre_start;
        e.time = e.pre ? now : std::min(now, day.post_end);
        e.price = path_price(in, e.time);
        e.change = round_to(e.price - price, in.decimals + 2);
        e.change_percent = round_to(e.change / price * 100.0, 4);
        return e;
    }

    // Quarterly, on a trading day of a quarter's day fixed by the symbol: the first at or after
    // the trade date, before the open or after the close.
    std::int64_t next_earnings(const Instrument& in, const Session& day) const {
        constexpr std::int64_t kQuarter = 91;
        const auto offset = static_cast<std::int64_t>((in.seed >> 8) % kQuarter);
        std::int64_t date = (day.day - offset + kQuarter - 1) / kQuarter * kQuarter + offset;
        const Calendar& cal = *in.calendar;
        while (!cal.is_trading_day(date)) ++date;
        const Session report = *cal.session_on(date);
        return (in.seed >> 20) % 2 ? report.open - kHour : report.close + 5 * kMinute;
    }

    Snapshot snapshot(const Instrument& in, std::int64_t now) const {
        const Calendar& cal = *in.calendar;
        const Session day = cal.day_at(now);
        Snapshot s;
        s.time = cal.regular_moment(now);
        s.market_state = market_state_name(cal.state_at(now));
        const DayFigures figures = day_figures(in, day, s.time);
        const YearFigures year = year_figures(in, day);
        s.price = price_at(in, now);
        s.open = figures.open;
        s.previous_close = figures.previous_close;
        s.change = round_to(s.price - s.previous_close, in.decimals + 2);
        s.change_percent = round_to(s.change / s.previous_close * 100.0, 4);
        Range today = figures.range;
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
            s.volume = std::round(session_volume_by(in, day, s.time));
            s.volume_10_days = year.volume_10_days;
        }
        const Fundamentals& f = in.fundamentals;
        if (in.shares) s.market_cap = std::round(s.price / in.units_per_financial * *in.shares);
        if (f.eps && *f.eps > 0) s.trailing_pe = round_to(s.price / *f.eps, 4);
        if (f.forward_eps && *f.forward_eps > 0)
            s.forward_pe = round_to(s.price / *f.forward_eps, 4);
        if (f.dividend_rate) s.dividend_yield = round_to(*f.dividend_rate / s.price, 4);
        if (in.fund_yield) s.dividend_yield = in.fund_yield;
        s.extended = extended_figures(in, day, now, s.price);
        if (in.quote_type == "EQUITY") s.earnings = next_earnings(in, day);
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
               {"marketState", s.market_state},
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
        q["exchangeTimezoneName"] = in.calendar->zone_name;
        q["gmtOffSetMilliseconds"] = in.calendar->zone().offset_at(s.time) * 1000;
        if (s.extended) {
            const std::string field = s.extended->pre ? "preMarket" : "postMarket";
            q[field + "Price"] = s.extended->price;
            q[field + "Change"] = s.extended->change;
            q[field + "ChangePercent"] = s.extended->change_percent;
            q[field + "Time"] = s.extended->time;
        }
        if (s.earnings) q["earningsTimestamp"] = *s.earnings;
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

    const Universe& universe_;
    Clock clock_;
    NewsDesk news_;
    SearchIndex search_;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<const Instrument*, DayFigures> day_cache_;
    mutable std::unordered_map<const Instrument*, YearFigures> year_cache_;
    // Shared, since every batch reads the texts at once and each changes only once a second.
    mutable std::shared_mutex quote_texts_mutex_;
    mutable std::vector<QuoteText> quote_texts_;
    mutable std::vector<ChartSlot> chart_slots_;
    mutable std::vector<SummaryText> summary_texts_;
    mutable std::atomic<std::size_t> chart_bytes_ = 0;
};

}  // namespace

std::shared_ptr<const MarketProvider> make_simulated_provider(Clock clock) {
    return std::make_shared<SimulatedMarket>(bundled_universe(), std::move(clock));
}

}  // namespace tarnvale::service::market
