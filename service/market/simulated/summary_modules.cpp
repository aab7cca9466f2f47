/*
 * Builds the JSON modules of an instrument's summary from its fixed fundamentals and the figures
 * of one snapshot. The builders keep no state and may be called in any order; they agree with each
 * other because they share helpers. The same analyst breakdown gives both the published mean
 * rating and the current month of the trend, and one EBITDA estimate serves both the financial
 * data and the enterprise multiples. Several ratios are left out altogether when their divisor is
 * missing or not positive, so a reader must expect absent keys.
 */
#include "market/simulated/summary_modules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "market/simulated/price_path.hpp"
#include "market/wrapped_number.hpp"

namespace tarnvale::service::market {

using nlohmann::json;

namespace {

constexpr std::int64_t kDay = 86400;

// Spreads an analyst count over the five ratings around their mean, so the breakdown and the
// mean agree.
std::array<int, 5> rating_breakdown(const AnalystView& view) {
    // Each rating from 1 to 5 gets a bell-shaped weight by its distance from the mean. With a mean
    // of 2.0 the weights are about 0.33, 1, 0.33, 0.01 and 0, so of 10 analysts the exact shares
    // are about 1.97, 5.99, 1.97, 0.07 and 0.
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
    // Flooring gives 1, 5, 1, 0, 0 in that example, three short of 10. The largest remainders take
    // one more each, which gives 2, 6, 2, 0, 0, so the counts add up to view.count. Equal
    // remainders are settled by the higher index, the more negative rating first.
    std::sort(remainders.begin(), remainders.end(), std::greater<>());
    for (int k = 0; assigned < view.count; ++k, ++assigned) ++counts[remainders[k % 5].second];
    return counts;
}

// Quarterly, on a day of the quarter fixed by the symbol, moved back to the trading day before
// when the exchange is shut: the latest one not after today.
std::int64_t ex_dividend_date(const Instrument& in, std::int64_t now) {
    // A period is 91 days exactly, not a calendar quarter, so four of them make 364 days and the
    // date slips slightly earlier from year to year.
    constexpr std::int64_t kQuarter = 91 * kDay;
    const std::int64_t offset = static_cast<std::int64_t>(in.seed % 91) * kDay;
    // Rounds down to the last period start, counted from the offset, then turns seconds into a day
    // number. With an offset of 10 days and now on day 200, (200 - 10) / 91 is 2, so the result is
    // day 192. This relies on now being later than the offset, as integer division rounds toward
    // zero.
    std::int64_t day = ((now - offset) / kQuarter * kQuarter + offset) / kDay;
    if (in.calendar) {
        while (!in.calendar->is_trading_day(day)) --day;
    }
    return day * kDay;
}

// Adds 6 percent of revenue to the operating profit, taking a margin of 10 percent if none is
// given: revenue of 100 at a margin of 0.30 yields 36. Revenue is dereferenced unchecked, so
// callers must test it first.
double ebitda_of(const Fundamentals& f) {
    return *f.revenue * (f.operating_margin.value_or(0.1) + 0.06);
}

}  // namespace

json summary_detail(const Instrument& in, const Snapshot& s) {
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
    // Revenue is the divisor here, so zero has to be ruled out as well as absence.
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
        // A payout ratio has no meaning against a loss, so it needs positive earnings: a dividend
        // of 1 on earnings of 4 gives 0.25.
        if (f.eps && *f.eps > 0) {
            d["payoutRatio"] =
                wrap_number(round_to(*f.dividend_rate / *f.eps, 4), NumberKind::Fraction);
        }
        // The five-year average is given in percent, unlike the yield itself.
        d["fiveYearAvgDividendYield"] = wrap_number(
            round_to(*f.dividend_rate / in.price_level * 100.0 * 0.92, 2), NumberKind::Percent);
        // Counted from the snapshot's time rather than the clock, so the same snapshot gives the
        // same date.
        d["exDividendDate"] =
            wrap_number(static_cast<double>(ex_dividend_date(in, s.time)), NumberKind::Date);
    }
    return d;
}

json asset_profile(const Instrument& in) {
    json p = json::object();
    // Empty text means the record had none, and the key is then omitted instead of being sent
    // blank. The cast of the head count below matters too: it is held as a double, which would be
    // written with a decimal point.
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

json financial_data(const Instrument& in, const Snapshot& s) {
    const Fundamentals& f = in.fundamentals;
    json d{{"maxAge", 86400},
           {"financialCurrency", in.financial_currency},
           {"currentPrice", wrap_number(s.price, NumberKind::Price)},
           {"totalRevenue", wrap_number(f.revenue, NumberKind::Large)},
           {"grossMargins", wrap_number(f.gross_margin, NumberKind::Fraction)},
           {"operatingMargins", wrap_number(f.operating_margin, NumberKind::Fraction)},
           {"profitMargins", wrap_number(f.profit_margin, NumberKind::Fraction)},
           {"returnOnAssets", wrap_number(f.return_on_assets, NumberKind::Fraction)},
           {"returnOnEquity", wrap_number(f.return_on_equity, NumberKind::Fraction)},
           {"revenueGrowth", wrap_number(f.revenue_growth, NumberKind::Fraction)},
           {"earningsGrowth", wrap_number(f.earnings_growth, NumberKind::Fraction)}};
    // Tests revenue before calling ebitda_of, which dereferences it.
    if (f.revenue) d["ebitda"] = wrap_number(std::round(ebitda_of(f)), NumberKind::Large);
    if (f.analysts) {
        const AnalystView& a = *f.analysts;
        const auto counts = rating_breakdown(a);
        // The mean is worked out again from the whole-number counts, so it matches the breakdown
        // readers see. A single analyst with a mean of 2.4 lands entirely on rating 2, and 2.0 is
        // published. Division by a.count is sound because parse_fundamentals keeps a view only
        // when its count is above zero.
        double weighted = 0;
        for (int i = 0; i < 5; ++i) weighted += (i + 1) * counts[i];
        const double mean = round_to(weighted / a.count, 2);
        // Depends on the seed and not on the snapshot. A draw of 0.5 gives a spread of 0.24, which
        // puts a target of 200 between 152 and 248.
        const double spread = 0.18 + 0.12 * unit_draw(in.seed, 7);
        // Analysts move their targets with the business, not with every swing of the price.
        const double target = round_to(a.target_price * trend_factor(in, s.time), 2);
        d["recommendationMean"] = wrap_number(mean, NumberKind::Ratio);
        // Chosen from the rounded mean, so key and number cannot disagree. A mean on a boundary
        // takes the weaker rating: 2.5 is "hold".
        d["recommendationKey"] = mean < 1.5   ? "strong_buy"
                                 : mean < 2.5 ? "buy"
                                 : mean < 3.5 ? "hold"
                                 : mean < 4.5 ? "sell"
                                              : "strong_sell";
        d["numberOfAnalystOpinions"] = wrap_number(a.count, NumberKind::Count);
        d["targetMeanPrice"] = wrap_number(target, NumberKind::Price);
        d["targetHighPrice"] = wrap_number(round_to(target * (1 + spread), 2), NumberKind::Price);
        d["targetLowPrice"] = wrap_number(round_to(target * (1 - spread), 2), NumberKind::Price);
    }
    return d;
}

json key_statistics(const Instrument& in, const Snapshot& s) {
    const Fundamentals& f = in.fundamentals;
    json d{{"maxAge", 1},
           {"sharesOutstanding", wrap_number(in.shares, NumberKind::Large)},
           {"beta", wrap_number(f.beta, NumberKind::Ratio)},
           {"profitMargins", wrap_number(f.profit_margin, NumberKind::Fraction)},
           {"trailingEps", wrap_number(f.eps, NumberKind::Price)},
           {"forwardEps", wrap_number(f.forward_eps, NumberKind::Price)},
           {"heldPercentInsiders", wrap_number(f.held_by_insiders, NumberKind::Fraction)},
           {"heldPercentInstitutions", wrap_number(f.held_by_institutions, NumberKind::Fraction)},
           {"shortPercentOfFloat", wrap_number(f.short_of_float, NumberKind::Fraction)}};
    // Float is the shares not held by insiders, and an unknown insider share counts as none. The
    // short ratio is the number of average days' volume needed to buy back the shorted shares: 2
    // percent of 900 million over 6 million a day is 3.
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
    // Growth is stored as a fraction but the ratio wants percent, hence the factor of 100: a P/E
    // of 30 with growth of 0.15 gives 2.
    if (s.trailing_pe && f.earnings_growth && *f.earnings_growth > 0) {
        d["pegRatio"] = wrap_number(round_to(*s.trailing_pe / (*f.earnings_growth * 100.0), 2),
                                    NumberKind::Ratio);
    }
    if (s.market_cap && f.revenue && *f.revenue > 0) {
        // Enterprise value is estimated as market cap plus a tenth of revenue: 500 and 100 give
        // 510, or 5.1 times revenue.
        const double enterprise = std::round(*s.market_cap + 0.1 * *f.revenue);
        d["enterpriseValue"] = wrap_number(enterprise, NumberKind::Large);
        d["enterpriseToRevenue"] =
            wrap_number(round_to(enterprise / *f.revenue, 3), NumberKind::Ratio);
        const double ebitda = ebitda_of(f);
        // An operating margin of -0.06 or lower leaves no positive EBITDA, and the multiple is
        // then skipped.
        if (ebitda > 0)
            d["enterpriseToEbitda"] =
                wrap_number(round_to(enterprise / ebitda, 3), NumberKind::Ratio);
    }
    return d;
}

json recommendation_trend(const AnalystView& view) {
    json rows = json::array();
    for (int month = 0; month < 4; ++month) {
        // Earlier months lean a little more cautious, as coverage tends to drift.
        AnalystView then = view;
        // The shift is zero for month 0, so that row matches the mean in financial_data. Older
        // rows stay within the rating scale, with 4.9 reaching 5.0 and not 5.05 at month 3, and
        // keep at least one analyst: a count of 2 runs 2, 1, 1, 1.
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

}  // namespace tarnvale::service::market
