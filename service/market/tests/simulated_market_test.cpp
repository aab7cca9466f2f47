/*
 * Checks the bundled universe's reference data and then the simulated provider built on it:
 * quotes, charts, summaries, movers, search and the batch text. Each provider takes its time from
 * the clock it is given, either fixed at one moment or settable through clock.now, so a test picks
 * the market state by picking the time. Few prices are expected as literal numbers; instead the
 * answers of different calls are compared with each other, with those of a second provider, and
 * with the sessions and instrument details of the universe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "http/api.hpp"
#include "market/provider.hpp"
#include "market/simulated/universe.hpp"
#include "test_clock.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;
using testing::fixed_clock;
using testing::kMoment;
using testing::SettableClock;

const std::vector<std::string> kAllModules(std::begin(kSummaryModules), std::end(kSummaryModules));

// The order matters to the refresh test, which matches quotes to this list by index. Quotes leave
// out unknown symbols, so an entry the universe lacks would shift all those after it.
const std::vector<std::string> kDashboardSymbols = {
    "^GSPC",    "^IXIC",    "^DJI",     "^RUT",     "^VIX", "^FTSE", "^N225",    "^HSI",
    "CL=F",     "BZ=F",     "NG=F",     "GC=F",     "SI=F", "HG=F",  "DX-Y.NYB", "EURUSD=X",
    "USDJPY=X", "GBPUSD=X", "USDCAD=X", "AUDUSD=X", "^IRX", "^FVX",  "^TNX",     "^TYX",
    "BTC-USD",  "ETH-USD",  "SOL-USD",  "DOGE-USD", "XLK",  "XLF",   "XLV",      "XLE",
    "XLI",      "XLY",      "XLP",      "XLU",      "XLB",  "XLRE",  "XLC"};

const ChartRange kRanges[] = {ChartRange::OneDay,    ChartRange::FiveDays, ChartRange::OneMonth,
                              ChartRange::SixMonths, ChartRange::OneYear,  ChartRange::FiveYears,
                              ChartRange::Max};

// Throws when the field is missing or not a number, which fails the test rather than comparing a
// default.
double raw(const json& wrapped) { return wrapped.at("raw").get<double>(); }

TEST(Universe, HoldsTheDashboardAndAHundredMoreWithRealDetails) {
    const Universe& u = bundled_universe();
    for (const auto& symbol : kDashboardSymbols) EXPECT_NE(u.find(symbol), nullptr) << symbol;
    const auto others =
        std::count_if(u.instruments().begin(), u.instruments().end(), [](const Instrument& in) {
            // Counts shares and funds outside the dashboard list, so indices, currencies and
            // futures do not help to reach the hundred.
            return std::find(kDashboardSymbols.begin(), kDashboardSymbols.end(), in.symbol) ==
                       kDashboardSymbols.end() &&
                   (in.quote_type == "EQUITY" || in.quote_type == "ETF");
        });
    EXPECT_GE(others, 100);
    std::set<std::string> currencies;
    for (const auto& in : u.instruments()) {
        currencies.insert(in.currency);
        EXPECT_FALSE(in.long_name.empty()) << in.symbol;
        // Pence are spelled GBp, so they pass the length check as well.
        EXPECT_EQ(in.currency.size(), 3u) << in.symbol;
        if (!in.website.empty()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(in.website.rfind("https://", 0), 0u) << in.symbol;
        }
        if (in.quote_type == "EQUITY") {
            EXPECT_FALSE(in.sector.empty()) << in.symbol;
            EXPECT_FALSE(in.industry.empty()) << in.symbol;
            EXPECT_TRUE(in.shares && in.fundamentals.employees && in.fundamentals.analysts)
                << in.symbol;
        }
    }
    // The comparison minds case: London shares add GBp, not GBP, so the pound must come from an
    // instrument quoted in pounds, such as ^FTSE.
    for (const char* c : {"EUR", "GBP", "JPY", "CHF"}) EXPECT_TRUE(currencies.count(c)) << c;
}

TEST(Universe, EveryCurrencyItQuotesInHasAPairWithTheDollar) {
    // A page that adds up holdings in several currencies converts each through its pair. The
    // feed names a pair base-then-quote and quotes it in the second currency: EURUSD=X in
    // dollars, USDJPY=X in yen.
    const Universe& u = bundled_universe();
    std::set<std::string> currencies;
    // Takes the reporting currency, not the quoting one, so pence count as GBP and no pair for GBp
    // is looked for.
    for (const auto& in : u.instruments()) currencies.insert(in.financial_currency);
    currencies.erase("USD");
    // Guards against a hollow pass: were the set empty, the loop below would check nothing.
    ASSERT_TRUE(currencies.count("KRW"));
    for (const auto& c : currencies) {
        // Either order of the pair will do, and the dollar-first one wins if both exist. For JPY
        // the first lookup is USDJPY=X, for EUR it is USDEUR=X and then EURUSD=X.
        const Instrument* dollar_first = u.find("USD" + c + "=X");
        const Instrument* dollar_second = u.find(c + "USD=X");
        ASSERT_TRUE(dollar_first || dollar_second) << c;
        const Instrument& pair = dollar_first ? *dollar_first : *dollar_second;
        EXPECT_EQ(pair.quote_type, "CURRENCY") << c;
        // The pair is priced in its second currency, which tells a converter whether to divide or
        // multiply: USDJPY=X must say JPY, EURUSD=X must say USD.
        EXPECT_EQ(pair.currency, dollar_first ? c : "USD") << c;
    }
}

TEST(Universe, LondonEquitiesQuoteInPenceAndReportInPounds) {
    const Universe& u = bundled_universe();
    int london = 0;
    for (const auto& in : u.instruments()) {
        // The index ^FTSE is quoted in GBP, so it must not carry this exchange code or the pence
        // check below would fail on it.
        if (in.exchange != "LSE") continue;
        ++london;
        EXPECT_EQ(in.currency, "GBp") << in.symbol;
        EXPECT_EQ(in.financial_currency, "GBP") << in.symbol;
        // A hundred price units make one reporting unit: 2,750 pence are 27.50 pounds.
        EXPECT_EQ(in.units_per_financial, 100.0) << in.symbol;
    }
    // Keeps the loop from passing because no instrument matched the exchange.
    EXPECT_GE(london, 4);
    EXPECT_EQ(u.find("AAPL")->financial_currency, "USD");
    EXPECT_EQ(u.find("AAPL")->units_per_financial, 1.0);
    EXPECT_EQ(u.find("^FTSE")->currency, "GBP");
}

TEST(Universe, CompanyFiguresLieInTheRangesOfTheirSectors) {
    // Trailing growth as companies of each sector report it in ordinary years: a consumer-staples
    // firm does not grow its earnings by 90 %, a chip maker may.
    struct Bounds {
        // All four are fractions, so 0.15 means 15 %, and both ends of a range are allowed.
        double earnings_low, earnings_high, revenue_low, revenue_high;
    };
    const std::map<std::string, Bounds> sectors = {
        {"Consumer Defensive", {-0.3, 0.3, -0.1, 0.15}},
        {"Utilities", {-0.3, 0.3, -0.1, 0.15}},
        {"Real Estate", {-0.5, 0.6, -0.1, 0.2}},
        {"Healthcare", {-0.9, 1.0, -0.2, 0.6}},
        {"Energy", {-0.6, 0.6, -0.3, 0.3}},
        {"Industrials", {-0.6, 0.6, -0.2, 0.35}},
        {"Basic Materials", {-0.5, 0.5, -0.2, 0.2}},
        {"Financial Services", {-0.5, 0.7, -0.2, 0.3}},
        {"Consumer Cyclical", {-0.7, 1.0, -0.2, 0.4}},
        {"Communication Services", {-0.9, 1.2, -0.2, 0.4}},
        {"Technology", {-0.9, 3.0, -0.3, 0.8}},
    };
    for (const auto& in : bundled_universe().instruments()) {
        if (in.quote_type != "EQUITY") continue;
        SCOPED_TRACE(in.symbol);
        // A sector without bounds stops the test here, before at() would throw; a new sector in
        // the data needs a row above.
        ASSERT_TRUE(sectors.count(in.sector)) << in.sector;
        const Bounds& b = sectors.at(in.sector);
        const Fundamentals& f = in.fundamentals;
        // Growth figures and margins are optional, and an absent one is skipped rather than read
        // as zero.
        if (f.earnings_growth) {
            EXPECT_GE(*f.earnings_growth, b.earnings_low);
            EXPECT_LE(*f.earnings_growth, b.earnings_high);
        }
        if (f.revenue_growth) {
            EXPECT_GE(*f.revenue_growth, b.revenue_low);
            EXPECT_LE(*f.revenue_growth, b.revenue_high);
        }
        // Operating and profit margin are each held against the gross margin but not against each
        // other, since income from outside operations can lift profit above the operating result.
        if (f.gross_margin && f.operating_margin) {
            EXPECT_LE(*f.operating_margin, *f.gross_margin);
        }
        if (f.gross_margin && f.profit_margin) {
            EXPECT_LE(*f.profit_margin, *f.gross_margin);
        }
    }
}

TEST(Universe, FindsSymbolsRegardlessOfCaseAndShareClassSpelling) {
    const Universe& u = bundled_universe();
    // Compares addresses: both spellings must lead to the same record, not to an equal copy.
    EXPECT_EQ(u.find("aapl"), u.find("AAPL"));
    EXPECT_EQ(u.find("brk.b"), u.find("BRK-B"));
    // Two failed lookups would also compare equal above, so one spelling is checked to exist.
    EXPECT_NE(u.find("BRK-B"), nullptr);
    EXPECT_EQ(u.find("NOSUCH"), nullptr);
    EXPECT_EQ(u.find(""), nullptr);
}

TEST(SimulatedMarket, SameMomentGivesSameFiguresAcrossInstances) {
    // A second instance stands for a restart: nothing may depend on process state.
    const auto a = make_simulated_provider(fixed_clock(kMoment));
    const auto b = make_simulated_provider(fixed_clock(kMoment));
    EXPECT_EQ(a->quotes(asked_symbols(kDashboardSymbols)),
              b->quotes(asked_symbols(kDashboardSymbols)));
    // A dollar share, a yield index and a Tokyo share, whose market is closed at this moment.
    for (const char* symbol : {"AAPL", "^TNX", "7203.T"}) {
        for (ChartRange range : kRanges)
            EXPECT_EQ(a->chart(symbol, range), b->chart(symbol, range)) << symbol;
        EXPECT_EQ(a->summary(symbol, kAllModules), b->summary(symbol, kAllModules)) << symbol;
    }
    EXPECT_EQ(a->movers(MoverType::MostActives, 10), b->movers(MoverType::MostActives, 10));
    EXPECT_EQ(a->news("stock market", 20), b->news("stock market", 20));
}

TEST(SimulatedMarket, FiguresDoNotDependOnWhatWasAskedBefore) {
    // The provider caches past samples: a clock that jumps ahead and back must not leak them.
    SettableClock clock;
    const auto moved = make_simulated_provider(clock.clock());
    const auto fresh = make_simulated_provider(fixed_clock(kMoment));
    *clock.now = kMoment + 3 * 86400 + 1234;
    // The answer is thrown away; the call is there to fill the cache with samples from three days
    // and 1,234 seconds ahead, which must not show once the clock is set back.
    moved->quote("AAPL");
    *clock.now = kMoment;
    EXPECT_EQ(moved->quote("AAPL"), fresh->quote("AAPL"));
    EXPECT_EQ(moved->summary("AAPL", kAllModules), fresh->summary("AAPL", kAllModules));
}

TEST(SimulatedMarket, PricesMoveBetweenDashboardRefreshesWhileTheirMarketsTrade) {
    // Prices move in whole ticks, so a quiet fund may sit still for one 30 s refresh, as on a
    // real feed; most move at every refresh, and none whose market trades stays put for five
    // minutes. On a Wednesday at 10:30 in New York, Tokyo and Hong Kong are closed: their prices
    // stand at the close.
    SettableClock clock;
    const auto provider = make_simulated_provider(clock.clock());
    auto previous = *provider->quotes(asked_symbols(kDashboardSymbols));
    // Counts each symbol's moves over the whole run, while the counter inside the loop counts
    // symbols per refresh.
    std::vector<int> moves(previous.size());
    // Ten refreshes of 30 seconds make up the five minutes within which every trading price has to
    // move.
    for (int refresh = 1; refresh <= 10; ++refresh) {
        *clock.now += 30;
        const auto current = *provider->quotes(asked_symbols(kDashboardSymbols));
        // The loop below indexes both lists together, so a differing size has to stop the test.
        ASSERT_EQ(current.size(), previous.size());
        int moved = 0;
        for (size_t i = 0; i < current.size(); ++i) {
            const bool trading = current[i]["marketState"] == "REGULAR";
            if (trading) {
                // While its market trades, a quote is stamped with the very second of the clock,
                // not with that of an earlier sample.
                EXPECT_EQ(current[i]["regularMarketTime"].get<std::int64_t>(), *clock.now);
            } else {
                // Outside the regular session the price stands still exactly, with no tolerance.
                EXPECT_EQ(current[i]["regularMarketPrice"], previous[i]["regularMarketPrice"]);
            }
            if (current[i]["regularMarketPrice"] != previous[i]["regularMarketPrice"]) {
                ++moved;
                ++moves[i];
            }
        }
        // Of the 39 symbols two are in closed Asian markets, so up to 7 of the other 37 may sit
        // out a single refresh.
        EXPECT_GE(moved, 30) << "refresh " << refresh;

        // Each refresh is compared with the one before it, so a price that moves away and back
        // counts as two moves.
        previous = current;
    }
    for (size_t i = 0; i < moves.size(); ++i) {
        const bool asia = kDashboardSymbols[i] == "^N225" || kDashboardSymbols[i] == "^HSI";
        // Works both ways: the two Asian indices must not have moved at all, and every other
        // symbol must have moved at least once.
        EXPECT_EQ(moves[i] > 0, !asia) << kDashboardSymbols[i];
    }
}

// Every instrument, at a moment on no sampling grid and at one on all of them.
class QuoteConsistency : public ::testing::TestWithParam<std::int64_t> {};

// Holds every figure that appears in more than one answer against its twins. The quote is the
// reference: the charts must end at its time and price, the day's bars must lie within its day
// range, and the summary must repeat its numbers exactly.
TEST_P(QuoteConsistency, QuoteChartRangesAndSummaryAgree) {
    const std::int64_t now = GetParam();
    const auto provider = make_simulated_provider(fixed_clock(now));
    for (const auto& in : bundled_universe().instruments()) {
        SCOPED_TRACE(in.symbol);
        const json q = *provider->quote(in.symbol);
        const double price = q["regularMarketPrice"];
        const double low = q["regularMarketDayLow"], high = q["regularMarketDayHigh"];
        EXPECT_LE(low, price);
        EXPECT_GE(high, price);
        // The ranges are nested: the 52-week range holds the day's range, which holds the price.
        // An intraday extreme beyond the year's closes therefore has to widen the 52-week figures
        // too.
        EXPECT_LE(q["fiftyTwoWeekLow"].get<double>(), low);
        EXPECT_GE(q["fiftyTwoWeekHigh"].get<double>(), high);
        EXPECT_NEAR(q["regularMarketChange"].get<double>(),
                    price - q["regularMarketPreviousClose"].get<double>(), 1e-6);
        // The figure is in percent, not a fraction, so a move from 100 to 102 gives 2; the
        // tolerance leaves room for rounding.
        EXPECT_NEAR(q["regularMarketChangePercent"].get<double>(),
                    q["regularMarketChange"].get<double>() /
                        q["regularMarketPreviousClose"].get<double>() * 100,
                    1e-3);

        for (ChartRange range : kRanges) {
            const auto points = *provider->chart(in.symbol, range);
            // A session that opens at the moment asked has its first point only.
            ASSERT_GE(points.size(), range == ChartRange::OneDay ? 1u : 2u);
            // The last point is the quote itself, so a page showing both never sees two different
            // current prices.
            EXPECT_EQ(points.back()["t"], q["regularMarketTime"]);
            EXPECT_EQ(points.back()["c"].get<double>(), price);
            for (size_t i = 1; i < points.size(); ++i) {
                // Strictly rising times also rule out a doubled last point when the moment asked
                // falls exactly on the sampling grid.
                ASSERT_LT(points[i - 1]["t"].get<std::int64_t>(),
                          points[i]["t"].get<std::int64_t>());
            }
            // An instrument listed within the range gets a shorter chart, not points from before
            // its listing.
            EXPECT_GE(points.front()["t"].get<std::int64_t>(), in.listed);
            // Bars hold their open and close; within a session one opens where the one before
            // closed.
            const Calendar& cal = *in.calendar;
            for (size_t i = 0; i < points.size(); ++i) {
                const json& p = points[i];
                const double o = p["o"], h = p["h"], l = p["l"], c = p["c"];
                ASSERT_GE(h, std::max(o, c)) << i;
                ASSERT_LE(l, std::min(o, c)) << i;
                const auto t = p["t"].get<std::int64_t>();
                // The points share a session if this one's session opened before the previous
                // point. The comparison is strict, so the bar right after a point at the open
                // itself is not checked; bars of different sessions may open with a gap.
                if (i > 0 && cal.day_at(t).open < points[i - 1]["t"].get<std::int64_t>()) {
                    ASSERT_EQ(o, points[i - 1]["c"].get<double>()) << i;
                }
                // Volume is there for all bars or for none: an instrument without an average
                // volume has no such key, rather than a zero.
                ASSERT_EQ(p.contains("v"), in.average_volume > 0);
                if (p.contains("v")) {
                    ASSERT_GE(p["v"].get<double>(), 0);
                }
            }
        }
        const auto day = *provider->chart(in.symbol, ChartRange::OneDay);
        double day_volume = 0;
        for (const auto& p : day) {
            // The day's range covers the wicks of the bars as well as their closes.
            EXPECT_GE(p["l"].get<double>(), low);
            EXPECT_LE(p["h"].get<double>(), high);
            // A bar without volume adds zero.
            day_volume += p.value("v", 0.0);
        }
        // Each bar's volume is rounded on its own.
        if (q.contains("regularMarketVolume")) {
            // The allowance grows with the bars: 14 separately rounded bars may differ from the
            // quote's total by up to 14.
            EXPECT_NEAR(day_volume, q["regularMarketVolume"].get<double>(),
                        static_cast<double>(day.size()));
        }
        // The first point stands at the session's open, so its close is the opening price.
        EXPECT_EQ(day.front()["c"], q["regularMarketOpen"]);
        const auto year = *provider->chart(in.symbol, ChartRange::OneYear);
        // The 52-week range is that of the daily closes; a bar's wick may reach past it.
        for (const auto& p : year) {
            EXPECT_GE(p["c"].get<double>(), q["fiftyTwoWeekLow"].get<double>());
            EXPECT_LE(p["c"].get<double>(), q["fiftyTwoWeekHigh"].get<double>());
        }

        const json s = *provider->summary(in.symbol, kAllModules);
        // Throws if the module is missing, so each instrument, index or currency pair included,
        // must have it.
        const json& detail = s.at("summaryDetail");
        EXPECT_EQ(raw(detail["dayLow"]), low);
        EXPECT_EQ(raw(detail["dayHigh"]), high);
        EXPECT_EQ(raw(detail["fiftyTwoWeekLow"]), q["fiftyTwoWeekLow"].get<double>());
        EXPECT_EQ(raw(detail["previousClose"]), q["regularMarketPreviousClose"].get<double>());
        // Market cap and trailing P/E are not given for every instrument; they are compared only
        // where the quote has them.
        if (q.contains("marketCap")) {
            EXPECT_EQ(raw(detail["marketCap"]), q["marketCap"].get<double>());
        }
        if (q.contains("trailingPE")) {
            EXPECT_EQ(raw(detail["trailingPE"]), q["trailingPE"].get<double>());
        }
        // Other kinds may lack this module, as the index does in the summary test further down.
        if (in.quote_type == "EQUITY") {
            EXPECT_EQ(raw(s["financialData"]["currentPrice"]), price);
        }
    }
}

// Each moment runs the whole check over every instrument. 1772582400 is 20,516 whole days, so it
// lies on every grid whose step divides a day, such as 5 minutes, 30 minutes or an hour. The
// weekend and pre-market moments cover quotes that stand at an earlier close.
INSTANTIATE_TEST_SUITE_P(
    Moments, QuoteConsistency,
    ::testing::Values(kMoment, std::int64_t{1772582400} /* midnight, Tokyo opens */,
                      std::int64_t{1772974800} /* Sunday noon in New York */,
                      std::int64_t{1772800200} /* Friday 07:30 in New York, pre-market */));

TEST(SimulatedMarket, ChartsHavePointsOnlyInSessionsAndBarsOnlyOnTradingDays) {
    // Wednesday 10:30 in New York: the day's session has run an hour.
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    const Calendar& us = *bundled_universe().find("MSFT")->calendar;
    const Session today = us.day_at(kMoment);
    // The intraday counts follow from the grid. An hour in 5-minute steps has 13 points, and the
    // present moment makes 14. A session of 6.5 hours has 14 half-hour points, so four give 56;
    // today adds three and the present moment, 60 in all. For the bars, 260 to 262 over five years
    // fits one a week, 5 * 52 = 260.
    struct Case {
        ChartRange range;
        std::int64_t step;  // between the points of one session; 0 for bars
        std::size_t min_points, max_points;
    } cases[] = {
        // Four whole sessions of 14 half hours and today's first hour.
        {ChartRange::OneDay, 300, 14, 14},
        {ChartRange::FiveDays, 1800, 60, 60},
        // Holidays are known from 2026 on; earlier years trade on every weekday.
        {ChartRange::OneMonth, 3600, 140, 165},
        {ChartRange::SixMonths, 0, 124, 132},
        {ChartRange::OneYear, 0, 249, 262},
        {ChartRange::FiveYears, 0, 260, 262},
        {ChartRange::Max, 0, 360, 500},
    };
    for (const auto& c : cases) {
        const auto points = *provider->chart("MSFT", c.range);
        // The range is printed as its number, as the streamed message needs a printable type.
        EXPECT_GE(points.size(), c.min_points) << static_cast<int>(c.range);
        EXPECT_LE(points.size(), c.max_points) << static_cast<int>(c.range);
        std::set<std::int64_t> days;
        for (size_t i = 0; i < points.size(); ++i) {
            const auto t = points[i]["t"].get<std::int64_t>();
            const Session s = us.day_at(t);
            // Both ends count: a point may stand exactly at the open or at the close.
            ASSERT_TRUE(t >= s.open && t <= s.close) << t;
            // A moment that regular_moment leaves as it is lies in trading time, so no point falls
            // into a pause or a closed stretch.
            ASSERT_EQ(us.regular_moment(t), t);
            // Points are counted from their own session's open, not from midnight. The last point
            // of each session is exempt, since today's stands at the present moment, which need
            // not lie on the grid.
            if (c.step > 0 && i + 1 < points.size() && us.day_at(points[i + 1]["t"]).day == s.day) {
                EXPECT_EQ((t - s.open) % c.step, 0) << t;
            }
            // insert reports false for a day already seen, so two bars ending in the same session
            // fail here.
            if (c.step == 0) {
                // One close per bar: daily bars at each session's close, save today's.
                EXPECT_TRUE(days.insert(s.day).second) << t;
                // The last bar is still running and ends at the present moment, so only the
                // earlier ones must stand at a close.
                if (i + 1 < points.size()) {
                    EXPECT_EQ(t, s.close);
                }
            }
        }
        if (c.range == ChartRange::OneDay) {
            EXPECT_EQ(points.front()["t"], today.open);
        }
    }
}

TEST(SimulatedMarket, VolumeBuildsUpThroughTheSessionBusiestAtTheOpenAndTheClose) {
    SettableClock clock;
    const auto provider = make_simulated_provider(clock.clock());
    const Session day = bundled_universe().find("AAPL")->calendar->day_at(kMoment);
    // Sets the shared clock and then asks, so each call stands alone and the calls below may come
    // in any order.
    auto volume_at = [&](std::int64_t t) {
        *clock.now = t;
        return provider->quote("AAPL")->at("regularMarketVolume").get<double>();
    };
    // The middle of a session from 09:30 to 16:00 is 12:45; the midday window reaches 900 seconds
    // to each side of it.
    const double half_hour = 1800, middle = (day.open + day.close) / 2;
    // The quoted volume is the running total since the open, so the trade of a half hour is the
    // difference between its two ends.
    const double first = volume_at(day.open + half_hour) - volume_at(day.open);
    const double midday = volume_at(middle + half_hour / 2) - volume_at(middle - half_hour / 2);
    const double last = volume_at(day.close) - volume_at(day.close - half_hour);
    // Both ends of the session must trade more than twice as much as an equally long stretch at
    // midday.
    EXPECT_GT(first, 2 * midday);
    EXPECT_GT(last, 2 * midday);
    // After the close the day's volume stands.
    EXPECT_EQ(volume_at(day.close + 3600), volume_at(day.close));
}

TEST(SimulatedMarket, QuotesCarrySymbolsAsRequestedAndLeaveOutUnknownOnes) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    // Five symbols are asked for and four come back: the unknown one leaves no gap or null, the
    // others keep their order, and the repeated one is answered twice.
    const auto quotes =
        *provider->quotes(asked_symbols({"aapl", "NOSUCH", "^GSPC", "BRK.B", "aapl"}));
    ASSERT_EQ(quotes.size(), 4u);
    // The record echoes the spelling of the request, so a page can match answers to what it asked
    // for.
    EXPECT_EQ(quotes[0]["symbol"], "aapl");
    EXPECT_EQ(quotes[1]["symbol"], "^GSPC");
    EXPECT_EQ(quotes[2]["symbol"], "BRK.B");
    EXPECT_EQ(quotes[3]["symbol"], "aapl");
    // Only the symbol follows the spelling; the price is that of the one instrument.
    EXPECT_EQ(quotes[0]["regularMarketPrice"], provider->quote("AAPL")->at("regularMarketPrice"));
    EXPECT_EQ(quotes[0]["longName"], "Apple Inc.");
    // An unknown symbol gives an empty result for a single quote, chart or summary alike, not a
    // record without figures.
    EXPECT_FALSE(provider->quote("NOSUCH"));
    EXPECT_FALSE(provider->chart("NOSUCH", ChartRange::OneDay));
    EXPECT_FALSE(provider->summary("NOSUCH", kAllModules));
}

TEST(SimulatedMarket, BatchTextReadsAsTheQuotesOfItsSecond) {
    // The batch is assembled from quotes serialised once a second: it must read byte for byte as
    // a fresh provider's records at that moment, whatever was cached before, for spellings kept
    // serialised and for those built afresh.
    const std::vector<std::vector<std::string>> lists = {
        kDashboardSymbols,
        {"AAPL", "aapl", "BRK.B", "BRK-B", "NOSUCH", "", "AAPL"},
        {},
    };
    SettableClock clock;
    const auto provider = make_simulated_provider(clock.clock());
    // The sequence visits each kind of reuse: the same second twice, the next second, a jump
    // ahead, a day back, and a return to a second served before. Text kept for another second
    // would differ from the fresh provider's.
    for (const std::int64_t t :
         {kMoment, kMoment, kMoment + 1, kMoment + 300, kMoment - 86400, kMoment + 1}) {
        *clock.now = t;
        const auto fresh = make_simulated_provider(fixed_clock(t));
        for (const auto& list : lists) {
            // The text starts non-empty to show that the call appends to it and leaves what is
            // already there.
            std::string text = "{";
            // Unknown and empty names in a list, and a list with no names at all, still count as
            // success.
            ASSERT_TRUE(provider->append_quotes_text(text, asked_symbols(list)));
            EXPECT_EQ(text, "{" + serialise_json(*fresh->quotes(asked_symbols(list))))
                << "at " << t << ", " << list.size() << " symbols";
        }
    }
}

TEST(SimulatedMarket, PencePricesGivePoundTotals) {
    // Shell trades at some 2,750 pence, a market cap of some £160 billion: per-share figures are
    // in the price's unit, so the ratios hold, and totals in pounds.
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    const Instrument& shell = *bundled_universe().find("SHEL.L");
    const json q = *provider->quote("SHEL.L");
    EXPECT_EQ(q["currency"], "GBp");
    EXPECT_EQ(q["financialCurrency"], "GBP");
    const double price = q["regularMarketPrice"];
    EXPECT_GT(price, 1000);
    // Pence are divided by 100 before multiplying by the shares: at 2,750 pence each share adds
    // 27.50 pounds.
    EXPECT_NEAR(q["marketCap"].get<double>(), price / 100 * *shell.shares, 1.0);
    // Earnings per share are in pence like the price, so no division by 100 belongs here.
    EXPECT_NEAR(q["trailingPE"].get<double>(), price / *shell.fundamentals.eps, 1e-3);
    EXPECT_EQ(provider->chart("SHEL.L", ChartRange::OneYear)->back()["c"], price);
    const json s = *provider->summary("SHEL.L", kAllModules);
    EXPECT_EQ(s["summaryDetail"]["currency"], "GBp");
    EXPECT_EQ(s["financialData"]["financialCurrency"], "GBP");
    EXPECT_EQ(raw(s["summaryDetail"]["marketCap"]), q["marketCap"].get<double>());
    // Market cap and revenue are both in pounds, so their ratio has no unit; a cap left in pence
    // would make it a hundred times too large.
    EXPECT_NEAR(raw(s["summaryDetail"]["priceToSalesTrailing12Months"]),
                q["marketCap"].get<double>() / *shell.fundamentals.revenue, 1e-3);
    // The dividend rate is per share and in pence, so the yield comes out as a plain fraction.
    EXPECT_NEAR(raw(s["summaryDetail"]["dividendYield"]), *shell.fundamentals.dividend_rate / price,
                1e-4);
    const double target = raw(s["financialData"]["targetMeanPrice"]);
    // The bounds are wide for a target but catch a mix-up of units, which would put the ratio near
    // 0.01 or 100.
    EXPECT_GT(target / price, 0.7);
    EXPECT_LT(target / price, 1.5);
}

TEST(SimulatedMarket, MoversAreSortedAsTheirNamesSay) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    auto percent = [](const json& m) { return m["regularMarketChangePercent"].get<double>(); };
    auto volume = [](const json& m) { return m["regularMarketVolume"].get<double>(); };

    const auto gainers = provider->movers(MoverType::DayGainers, 10);
    const auto losers = provider->movers(MoverType::DayLosers, 10);
    const auto actives = provider->movers(MoverType::MostActives, 10);
    // The loop below indexes all three lists up to 9, so a short list stops the test first.
    ASSERT_EQ(gainers.size(), 10u);
    ASSERT_EQ(losers.size(), 10u);
    ASSERT_EQ(actives.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // Strict signs: flat shares belong to neither list, even to fill it up to the count asked
        // for.
        EXPECT_GT(percent(gainers[i]), 0);
        EXPECT_LT(percent(losers[i]), 0);
        for (const auto* list : {&gainers, &losers, &actives})
            EXPECT_EQ((*list)[i]["currency"], "USD");
        if (i == 0) continue;
        // Equal neighbours are allowed, so ties may stand in either order. Losers run the other
        // way, with the deepest fall first.
        EXPECT_GE(percent(gainers[i - 1]), percent(gainers[i]));
        EXPECT_LE(percent(losers[i - 1]), percent(losers[i]));
        EXPECT_GE(volume(actives[i - 1]), volume(actives[i]));
    }
    // The top gainer is the best of all US equities, not just of some.
    for (const auto& in : bundled_universe().instruments()) {
        // The same choice the lists make: shares quoted in dollars, without funds, indices or
        // foreign listings.
        if (in.quote_type != "EQUITY" || in.currency != "USD") continue;
        EXPECT_LE(provider->quote(in.symbol)->at("regularMarketChangePercent").get<double>(),
                  percent(gainers[0]));
    }
    // The count cuts the list after sorting, so a shorter list has the same leader as the longer
    // one.
    EXPECT_EQ(provider->movers(MoverType::DayGainers, 3).size(), 3u);
    EXPECT_EQ(provider->movers(MoverType::DayGainers, 3)[0], gainers[0]);
}

std::vector<std::string> symbols_of(const std::vector<json>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r["symbol"]);
    return out;
}

TEST(SimulatedMarket, SearchMatchesSymbolPrefixesAndNameWords) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    // The queries cover a symbol's prefix, a leading blank, upper and lower case, a later word of
    // a name (cola), several words (bank of), and symbols with signs in them. Only the leading
    // results are fixed; more may follow them.
    struct Case {
        const char* query;
        std::vector<std::string> first;  // the leading results, in order
    } cases[] = {
        {"nvda", {"NVDA"}},        {"nv", {"NVDA"}},     {" nv", {"NVDA"}},
        {"apple", {"AAPL"}},       {"APPLE", {"AAPL"}},  {"cola", {"KO"}},
        {"coca-cola", {"KO"}},     {"bank of", {"BAC"}}, {"^gs", {"^GSPC"}},
        {"eurusd=", {"EURUSD=X"}}, {"brk", {"BRK-B"}},   {"toyota", {"7203.T"}},
    };
    for (const auto& c : cases) {
        const auto found = symbols_of(provider->search(c.query, 10));
        // Must come before the comparison, which reads as many results as expected, and before the
        // message, which reads the first.
        ASSERT_GE(found.size(), c.first.size()) << c.query;
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), found.begin()))
            << c.query << " gave " << found[0];
    }
    EXPECT_TRUE(provider->search("xyzzy", 10).empty());
    // A query of blanks finds nothing, though an empty prefix would match every name.
    EXPECT_TRUE(provider->search("   ", 10).empty());
    // A word must start with the typed text: "ple" is inside "Apple" but begins no word.
    EXPECT_EQ(symbols_of(provider->search("ple", 10)), std::vector<std::string>{});
    // Far more than four names could match one letter, so this checks that the limit is kept.
    EXPECT_EQ(provider->search("a", 4).size(), 4u);
}

TEST(SimulatedMarket, SearchResultsSpellTheirNameFieldsInLowerCase) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    const json hit = provider->search("AAPL", 1).at(0);
    EXPECT_EQ(hit["shortname"], "Apple Inc.");
    EXPECT_EQ(hit["longname"], "Apple Inc.");
    // Quotes spell the same field longName, so a record copied over from a quote unchanged would
    // fail here.
    EXPECT_FALSE(hit.contains("shortName"));
    EXPECT_FALSE(hit.contains("longName"));
    EXPECT_EQ(hit["quoteType"], "EQUITY");
    EXPECT_EQ(hit["exchange"], "NMS");
}

TEST(SimulatedMarket, SummaryModulesFitTheInstrument) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    const json stock = *provider->summary("MSFT", kAllModules);
    // A share has to fill every module there is, so a module added to kSummaryModules must be
    // built for shares too.
    for (const auto& m : kAllModules) EXPECT_TRUE(stock.contains(m)) << m;
    const json index = *provider->summary("^GSPC", kAllModules);
    EXPECT_TRUE(index.contains("summaryDetail"));
    // Modules that make no sense for an index are left out by key, not sent empty.
    EXPECT_FALSE(index.contains("financialData"));
    EXPECT_FALSE(index.contains("recommendationTrend"));
    const json only = *provider->summary("MSFT", {"assetProfile"});
    // Only the modules asked for come back, with nothing added beside them.
    EXPECT_EQ(only.size(), 1u);
    EXPECT_EQ(only["assetProfile"]["website"], "https://www.microsoft.com");
    EXPECT_EQ(only["assetProfile"]["sector"], "Technology");
}

TEST(SimulatedMarket, SummaryNumbersAreWrappedSaveTheOnesFeedsSendBare) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    const json s = *provider->summary("JNJ", kAllModules);
    for (const char* module : {"financialData", "summaryDetail", "defaultKeyStatistics"}) {
        for (const auto& [key, value] : s[module].items()) {
            // The age and the text fields are sent bare; all else in these modules has to be a
            // wrapped record.
            if (key == "maxAge" || value.is_string()) continue;
            // An absent figure must be left out altogether: wrap_number turns it into an empty
            // record, which has no raw to read below.
            ASSERT_TRUE(value.is_object()) << module << "." << key;
            EXPECT_TRUE(value["raw"].is_number()) << module << "." << key;
            EXPECT_TRUE(value["fmt"].is_string()) << module << "." << key;
        }
    }
    // A plain integer here, not a record with raw and fmt as in the modules above.
    EXPECT_TRUE(s["assetProfile"]["fullTimeEmployees"].is_number_integer());
    const json& row = s["recommendationTrend"]["trend"][0];
    int analysts = 0;
    for (const char* k : {"strongBuy", "buy", "hold", "sell", "strongSell"}) {
        ASSERT_TRUE(row[k].is_number_integer()) << k;
        analysts += row[k].get<int>();
    }
    // The five counts of the row must add up to the number of opinions reported in the other
    // module.
    EXPECT_EQ(analysts, raw(s["financialData"]["numberOfAnalystOpinions"]));
    const double mean = raw(s["financialData"]["recommendationMean"]);
    EXPECT_GE(mean, 1.0);
    EXPECT_LE(mean, 5.0);
    // Strict on both sides, so the low, mean and high targets may not fall together.
    EXPECT_LT(raw(s["financialData"]["targetLowPrice"]),
              raw(s["financialData"]["targetMeanPrice"]));
    EXPECT_GT(raw(s["financialData"]["targetHighPrice"]),
              raw(s["financialData"]["targetMeanPrice"]));
    // Fractions stay fractions; the five-year average yield alone is in percent.
    EXPECT_LT(raw(s["summaryDetail"]["dividendYield"]), 0.2);
    // A yield of 0.03 has to meet an average near 3.0. The allowance is one percentage point, as
    // the average need not equal today's yield.
    EXPECT_NEAR(raw(s["summaryDetail"]["fiveYearAvgDividendYield"]),
                raw(s["summaryDetail"]["dividendYield"]) * 100, 1.0);
}

}  // namespace
}  // namespace tarnvale::service::market
