#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "market/simulated/sessions.hpp"

namespace tarnvale::service::market {

// One source of moves shared by the instruments that load on it (the world's markets, a region,
// a sector, a currency, a commodity), or one instrument's own: a seeded path on the clock of the
// calendar named for it.
struct Loading {
    std::string factor;
    std::uint64_t seed = 0;
    const Calendar* clock = nullptr;  // null: time itself
    double weight = 0;                // the yearly volatility it adds to the log price
};

// What analysts say of a company: their number, mean rating (1 strong buy … 5 strong sell) and
// mean price target.
struct AnalystView {
    int count = 0;
    double mean_rating = 3.0;
    double target_price = 0.0;
};

// A company's reported figures; each is absent where the data file gives none.
struct Fundamentals {
    std::optional<double> revenue, gross_margin, operating_margin, profit_margin;
    std::optional<double> return_on_assets, return_on_equity, revenue_growth, earnings_growth;
    std::optional<double> eps, forward_eps, dividend_rate, beta, book_value;
    std::optional<double> held_by_insiders, held_by_institutions, short_of_float;
    std::optional<double> employees;
    std::optional<AnalystView> analysts;
};

struct Instrument {
    std::string symbol;
    std::string long_name;
    std::string short_name;
    std::string common_name;  // as headlines name it: "Charles Schwab", "Nasdaq"
    std::string quote_type;   // EQUITY, ETF, INDEX, FUTURE, CURRENCY, CRYPTOCURRENCY
    std::string exchange;
    std::string exchange_name;
    std::string currency;  // of prices; "GBp" for pence
    // Of totals (market cap, revenue): the major unit when prices are quoted in a minor one.
    std::string financial_currency;
    double units_per_financial = 1.0;  // price units in one unit of the financial currency
    std::string sector, industry, website, business_summary;
    double price_level = 1.0;  // the trend line's price at the path's anchor date
    double volatility = 0.3;   // yearly, of the log price: all loadings together
    double drift = 0.0;        // yearly, of the log price
    int decimals = 2;
    std::int64_t listed = 0;  // epoch seconds of the first trading day
    double average_volume = 0.0;
    std::optional<double> shares;      // shares outstanding, or coins in circulation
    std::optional<double> fund_yield;  // funds' distribution yield, a fraction
    Fundamentals fundamentals;
    std::uint64_t seed = 0;
    const Calendar* calendar = nullptr;  // null: trades always
    std::vector<Loading> loadings;       // empty: one of its own with `volatility`
    // Of the minute-to-minute wiggle: a fund's is that of what it tracks.
    std::uint64_t wiggle_seed = 0;
};

// The instruments the simulated market trades, read from the bundled data file.
class Universe {
  public:
    // Instruments point into the universe's own calendars: it moves, but is never copied.
    Universe(Universe&&) = default;
    Universe(const Universe&) = delete;
    Universe& operator=(const Universe&) = delete;

    // Fails with a readable message on a malformed file or one that names an unknown calendar.
    static Universe parse(std::string_view json_text, Sessions sessions);

    const std::vector<Instrument>& instruments() const { return instruments_; }
    // Case-insensitive; "BRK.B" also finds the "BRK-B" listing.
    const Instrument* find(std::string_view symbol) const;

    const Sessions& sessions() const { return sessions_; }

  private:
    Universe() = default;
    Sessions sessions_;
    std::vector<Instrument> instruments_;
    std::unordered_map<std::string, std::size_t> by_upper_symbol_;
};

// The universe compiled into the program, parsed on first use.
const Universe& bundled_universe();

std::uint64_t hash_text(std::string_view text);

}  // namespace tarnvale::service::market
