// The simulated market through the real binary at chosen moments (--market-time): sessions,
// a coherent market over a simulated year, and figures that depend on the symbol and the moment
// alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "market/simulated/sessions.hpp"
#include "market/simulated/universe.hpp"
#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using market::days_from_civil;
using nlohmann::json;

// Turns a UTC date and time into Unix seconds: whole days since 1970 times 86400, plus the time of
// day. For 4 March 2026 at 15:30 that is 20516 * 86400 + 55800 = 1772638200.
std::int64_t utc(int y, unsigned m, unsigned d, int hour, int minute = 0) {
    return days_from_civil(y, m, d) * 86400 + hour * 3600 + minute * 60;
}

// Each call starts another service instance, fixed at moment t by its command line. The caller
// owns it through the returned pointer and has to keep that pointer for as long as it sends
// requests.
std::unique_ptr<ServiceProcess> market_at(std::int64_t t) {
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--market-time", std::to_string(t)});
}

// The symbols go into the URL as given, so the caller must already have escaped them, as in
// "%5EGSPC". The map is keyed by the symbol in the reply, which is the plain "^GSPC". A symbol the
// service does not know is simply missing from the map, so callers check its size.
std::map<std::string, json> quotes(const ServiceProcess& service, const std::string& symbols) {
    const auto reply = service.get("/api/quote/batch?symbols=" + symbols);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, json> out;
    // The parsed body needs a name: a range-for does not extend the life of a temporary that sits
    // behind a subscript.
    const json body = reply.json();
    for (const auto& q : body["quotes"]) out[q["symbol"]] = q;
    return out;
}

TEST(MarketSessions, ServiceSaysWhichMarketItServes) {
    const auto service = market_at(utc(2026, 3, 4, 15, 0));
    const auto reply = service->get("/api/status");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["market"], "simulated");
    EXPECT_TRUE(reply.json()["version"].is_string());
}

// The moments are picked so that no stock exchange in the list is in session. On Sunday 23:59 UTC
// is 08:59 on Monday in Tokyo, a minute before the open, and on Good Friday 08:00 UTC is 17:00
// there, after that day's close.
TEST(MarketSessions, ASundayAndAHolidayAreClosedWithPricesUnchangedAllDay) {
    const std::string stocks = "AAPL,%5EGSPC,SPY,SHEL.L,7203.T";
    struct Day {
        const char* name;
        std::vector<std::int64_t> moments;
        // New York closes at 16:00 local time, which is 21:00 UTC on 6 March but 20:00 UTC on 2
        // April, after the change to summer time.
        std::int64_t last_close;  // of the US session before
    } days[] = {
        {"Sunday",
         {utc(2026, 3, 8, 4, 0), utc(2026, 3, 8, 15, 0), utc(2026, 3, 8, 23, 59)},
         utc(2026, 3, 6, 21, 0)},
        {"Good Friday",
         {utc(2026, 4, 3, 8, 0), utc(2026, 4, 3, 15, 0), utc(2026, 4, 3, 23, 0)},
         utc(2026, 4, 2, 20, 0)},
    };
    for (const auto& day : days) {
        SCOPED_TRACE(day.name);
        std::map<std::string, json> first;
        // Starts at 0, which no real price equals, so the first moment passes the inequality
        // below. From then on it holds the price of the moment before.
        double bitcoin = 0;
        for (const std::int64_t t : day.moments) {
            const auto service = market_at(t);
            const auto q = quotes(*service, stocks + ",BTC-USD");
            // Five stocks and the coin. The loop below only sees quotes that arrived, so a missing
            // symbol would go unnoticed without this check.
            ASSERT_EQ(q.size(), 6u);
            for (const auto& [symbol, quote] : q) {
                if (symbol == "BTC-USD") continue;
                EXPECT_EQ(quote["marketState"], "CLOSED") << symbol << " at " << t;
                // The first moment of the day records each quote, and the later ones are compared
                // with that record field by field.
                if (first.count(symbol)) {
                    for (const char* field :
                         {"regularMarketPrice", "regularMarketOpen", "regularMarketDayHigh",
                          "regularMarketVolume", "regularMarketTime"})
                        EXPECT_EQ(quote[field], first[symbol][field]) << symbol << " " << field;
                } else {
                    first[symbol] = quote;
                }
            }
            EXPECT_EQ(q.at("AAPL")["regularMarketTime"], day.last_close);
            // Crypto trades through weekends and holidays.
            EXPECT_EQ(q.at("BTC-USD")["marketState"], "REGULAR");
            EXPECT_NE(q.at("BTC-USD")["regularMarketPrice"].get<double>(), bitcoin);
            bitcoin = q.at("BTC-USD")["regularMarketPrice"];
        }
    }
}

TEST(MarketSessions, ADaysChartIsItsSessionFromTheOpen) {
    {
        // Wednesday 10:30 in New York: an hour of today's session.
        const auto service = market_at(utc(2026, 3, 4, 15, 30));
        // The quote and the chart are two requests, but the instance stays at one moment, so their
        // prices can be compared for equality.
        const json q = service->get("/api/quote/AAPL").json()["quote"];
        const json points = service->get("/api/quote/AAPL/chart?range=1d").json()["points"];
        // An hour of five-minute steps with both ends counted: 60 / 5 + 1 = 13. The first point
        // stands at the open, 14:30 UTC, and carries the opening price.
        ASSERT_EQ(points.size(), 13u);
        EXPECT_EQ(points.front()["t"], utc(2026, 3, 4, 14, 30));
        EXPECT_EQ(points.front()["c"], q["regularMarketOpen"]);
        EXPECT_EQ(points.back()["c"], q["regularMarketPrice"]);
        EXPECT_EQ(q["marketState"], "REGULAR");
    }
    {
        // Thursday 07:00 in New York: pre-market; the day is still Wednesday's whole session.
        const auto service = market_at(utc(2026, 3, 5, 12, 0));
        const json q = service->get("/api/quote/AAPL").json()["quote"];
        const json points = service->get("/api/quote/AAPL/chart?range=1d").json()["points"];
        // A whole session lasts six and a half hours, so 390 / 5 + 1 = 79 points, from 14:30 to
        // 21:00 UTC.
        ASSERT_EQ(points.size(), 79u);
        EXPECT_EQ(points.front()["t"], utc(2026, 3, 4, 14, 30));
        EXPECT_EQ(points.back()["t"], utc(2026, 3, 4, 21, 0));
        EXPECT_EQ(q["marketState"], "PRE");
        EXPECT_TRUE(q["preMarketPrice"].is_number());
        // The pre-market change is measured from the last regular price, not from the open. The
        // tolerance only absorbs floating-point rounding.
        EXPECT_NEAR(q["preMarketChange"].get<double>(),
                    q["preMarketPrice"].get<double>() - q["regularMarketPrice"].get<double>(),
                    1e-6);
        // Volume is the whole session's, built up from an open and a close busier than midday.
        EXPECT_GT(q["regularMarketVolume"].get<double>(), 0);
    }
}

// Daily log returns from a one-year chart, by UTC date of each close.
std::map<std::int64_t, double> daily_returns(const ServiceProcess& service,
                                             const std::string& symbol) {
    const json points = service.get("/api/quote/" + symbol + "/chart?range=1y").json()["points"];
    std::map<std::int64_t, double> out;
    // Each return needs the point before it, so n points give n - 1 returns, and a chart with one
    // point or none gives an empty map. A close of 102 after 100 is stored as log(1.02), about
    // 0.0198.
    for (size_t i = 1; i < points.size(); ++i) {
        out[points[i]["t"].get<std::int64_t>() / 86400] =
            std::log(points[i]["c"].get<double>() / points[i - 1]["c"].get<double>());
    }
    return out;
}

double correlation(const std::map<std::int64_t, double>& a,
                   const std::map<std::int64_t, double>& b) {
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (const auto& [day, x] : a) {
        const auto it = b.find(day);
        // Calendars differ between markets, so a day that only one of them traded is left out and
        // not counted as a zero return.
        if (it == b.end()) continue;
        const double y = it->second;
        n += 1;
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    const double cov = sab / n - sa / n * sb / n;
    return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

// Escapes only ^ and =, the two characters in these symbols that the URLs here write as escapes:
// "^GSPC" becomes "%5EGSPC" and "DX-Y.NYB" stays as it is.
std::string escaped(const std::string& symbol) {
    std::string out;
    for (char c : symbol) out += c == '^' ? "%5E" : c == '=' ? "%3D" : std::string(1, c);
    return out;
}

TEST(MarketSessions, AYearOfDailyReturnsMovesTogetherAsRealMarketsDo) {
    // This is 17:00 in New York on a Friday, an hour after the close, so the last daily point is a
    // finished session.
    const auto service = market_at(utc(2026, 12, 18, 22, 0));
    // A negative range marks pairs that must move against each other. EURUSD=X falls when the
    // dollar rises, while USDJPY=X, which has the dollar on the other side, rises with it. Bond
    // prices likewise fall as yields rise.
    struct Pair {
        const char* a;
        const char* b;
        double low, high;  // the correlation's bounds
    } pairs[] = {
        {"^GSPC", "SPY", 0.95, 1},
        {"^IXIC", "QQQ", 0.95, 1},
        {"^DJI", "DIA", 0.95, 1},
        {"^RUT", "IWM", 0.95, 1},
        {"^GSPC", "^DJI", 0.8, 1},
        {"^GSPC", "^IXIC", 0.8, 1},
        {"GC=F", "GLD", 0.9, 1},
        {"CL=F", "BZ=F", 0.8, 1},
        {"^GSPC", "^VIX", -1, -0.6},
        {"DX-Y.NYB", "EURUSD=X", -1, -0.8},
        {"DX-Y.NYB", "GBPUSD=X", -1, -0.5},
        {"DX-Y.NYB", "USDJPY=X", 0.4, 1},
        {"^TNX", "TLT", -1, -0.8},
        {"BTC-USD", "ETH-USD", 0.5, 1},
        {"XLK", "MSFT", 0.4, 1},
        {"XLE", "XOM", 0.4, 1},
    };
    std::map<std::string, std::map<std::int64_t, double>> returns;
    // Fetches each symbol's chart once and keeps its returns, since several symbols occur in more
    // than one comparison. Handing out references works because inserting into a std::map leaves
    // references to its other elements valid, so the second call in correlation(of(a), of(b))
    // cannot spoil the first.
    auto of = [&](const std::string& symbol) -> const std::map<std::int64_t, double>& {
        if (!returns.count(symbol)) returns[symbol] = daily_returns(*service, escaped(symbol));
        return returns[symbol];
    };
    for (const auto& p : pairs) {
        const double r = correlation(of(p.a), of(p.b));
        std::printf("correlation %-9s %-9s %+.3f (wanted %+.2f to %+.2f)\n", p.a, p.b, r, p.low,
                    p.high);
        EXPECT_GE(r, p.low) << p.a << " " << p.b;
        EXPECT_LE(r, p.high) << p.a << " " << p.b;
    }
    // Each sector fund follows the average of its sector's companies.
    const std::map<std::string, std::string> funds = {
        {"Technology", "XLK"},         {"Financial Services", "XLF"},
        {"Healthcare", "XLV"},         {"Energy", "XLE"},
        {"Industrials", "XLI"},        {"Consumer Cyclical", "XLY"},
        {"Consumer Defensive", "XLP"}, {"Communication Services", "XLC"},
    };
    for (const auto& [sector, fund] : funds) {
        std::map<std::int64_t, double> basket;
        std::map<std::int64_t, int> members;
        for (const auto& in : market::bundled_universe().instruments()) {
            // Only companies quoted in dollars count towards a sector's average.
            if (in.sector != sector || in.currency != "USD") continue;
            for (const auto& [day, r] : of(in.symbol)) {
                basket[day] += r;
                ++members[day];
            }
        }
        // Sums and counts are written together, so each day in the basket has at least one member
        // and the division is never by zero. Members are counted per day because not every company
        // need have a return on each date. Returns of 0.01 and 0.03 on one day average to 0.02.
        for (auto& [day, sum] : basket) sum /= members[day];
        const double r = correlation(of(fund), basket);
        std::printf("correlation %-9s %-22s %+.3f (wanted above +0.80)\n", fund.c_str(),
                    sector.c_str(), r);
        EXPECT_GT(r, 0.8) << fund;
    }
}

TEST(MarketSessions, ExDividendAndEarningsDatesFallOnTradingDays) {
    // The test reads the bundled universe directly and uses each instrument's own calendar to
    // judge the dates that the running service reports.
    const auto& universe = market::bundled_universe();
    // One instance for every second month, from January to November, so that dates from all parts
    // of the year come up.
    for (unsigned month = 1; month <= 12; month += 2) {
        const auto service = market_at(utc(2026, month, 15, 12, 0));
        for (const auto& in : universe.instruments()) {
            if (in.quote_type != "EQUITY") continue;
            const json s =
                service->get("/api/quote/" + in.symbol + "/summary?modules=summaryDetail")
                    .json()["summary"]["summaryDetail"];
            // A company need not have an ex-dividend date, so its absence is accepted. The
            // earnings timestamp below is read unconditionally and has to be there.
            if (s.contains("exDividendDate")) {
                const auto day = s["exDividendDate"]["raw"].get<std::int64_t>() / 86400;
                EXPECT_TRUE(in.calendar->is_trading_day(day)) << in.symbol << " month " << month;
            }
            const json q = service->get("/api/quote/" + in.symbol).json()["quote"];
            const auto earnings = q["earningsTimestamp"].get<std::int64_t>();
            const auto session =
                in.calendar->session_on(in.calendar->trade_date_of(earnings + 7200));
            // Stops before an empty session is dereferenced. An empty one means that the
            // announcement was tied to a day without trading.
            ASSERT_TRUE(session) << in.symbol;
            // The announcement has to lie strictly outside the session: a timestamp equal to the
            // open or the close fails too.
            EXPECT_TRUE(earnings < session->open || earnings > session->close) << in.symbol;
        }
    }
}

TEST(MarketSessions, TheSameMomentGivesTheSameFiguresOnTwoInstancesAndAfterARestart) {
    const std::int64_t t = utc(2026, 6, 10, 14, 45);
    const std::vector<std::string> paths = {
        "/api/quote/batch?symbols=AAPL,%5EGSPC,EURUSD%3DX,BTC-USD,SHEL.L,7203.T",
        "/api/quote/MSFT/chart?range=1d",
        "/api/quote/MSFT/chart?range=5y",
        "/api/quote/NESN.SW/summary",
        "/api/movers?type=day_gainers&count=10",
        "/api/news?q=stock%20market&limit=20",
    };
    auto a = market_at(t);
    const auto b = market_at(t);
    std::vector<std::string> before;
    for (const auto& path : paths) {
        // Whole bodies are compared as raw text, so the order of keys and the formatting of
        // numbers have to repeat along with the values.
        before.push_back(a->get(path).body);
        EXPECT_EQ(before.back(), b->get(path).body) << path;
    }
    // The old instance is let go before its successor starts. Assigning directly would start the
    // new one first and leave both alive for a while.
    a.reset();
    a = market_at(t);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(a->get(paths[i]).body, before[i]) << paths[i];
}

}  // namespace
}  // namespace tarnvale::service::testing
