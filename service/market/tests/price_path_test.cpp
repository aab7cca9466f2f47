/*
 * Checks the random path under the simulated prices, the prices themselves, and the records that
 * numbers are wrapped into. The path tests sample BrownianPath directly by minute, while the price
 * tests feed price_at a hand-built instrument, so they do not lean on the bundled data. Every
 * input is fixed, so a failure repeats on each run.
 */
#include "market/simulated/price_path.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "market/simulated/universe.hpp"
#include "market/wrapped_number.hpp"

namespace tarnvale::service::market {
namespace {

// Sample variance of the path's increments over `width` minutes at many places: a wrong
// midpoint scale in the construction shows up as a variance far from `width`.
double increment_variance(const BrownianPath& path, std::int64_t width) {
    double sum = 0, sum_sq = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        // The odd stride of 977 minutes visits every offset within blocks of up to 2,048 minutes,
        // so no alignment is favoured. At width 1000 neighbouring increments overlap by 23
        // minutes; at the narrower widths they do not.
        const double start = 29'000'000.0 + i * 977.0;
        const double d = path.at_minute(start + width) - path.at_minute(start);
        sum += d;
        sum_sq += d * d;
    }
    const double mean = sum / n;
    return sum_sq / n - mean * mean;
}

TEST(BrownianPath, IncrementsHaveTheVarianceOfTheirWidth) {
    const BrownianPath path(hash_text("AAPL"));
    for (std::int64_t width : {1, 7, 64, 1000}) {
        const double variance = increment_variance(path, width);
        // Dividing by the width lets one tolerance serve all: width 64 passes with a variance
        // between 54.4 and 73.6.
        EXPECT_NEAR(variance / static_cast<double>(width), 1.0, 0.15) << "width " << width;
    }
}

TEST(BrownianPath, SameSeedSamePathOtherSeedOtherPath) {
    const BrownianPath a(42), b(42), c(43);
    for (double minute : {1.0, 12345.0, 29'400'000.5, 60'000'000.25}) {
        EXPECT_EQ(a.at_minute(minute), b.at_minute(minute));
        EXPECT_NE(a.at_minute(minute), c.at_minute(minute));
    }
}

TEST(BrownianPath, IsContinuousBetweenWholeMinutes) {
    const BrownianPath path(7);
    const double at = path.at_minute(29'500'000.0), next = path.at_minute(29'500'001.0);
    const double half = path.at_minute(29'500'000.5);
    // Between whole minutes the path is a straight line, so the half minute is the mean of its
    // ends.
    EXPECT_DOUBLE_EQ(half, (at + next) / 2);
}

Instrument instrument(double level, double volatility) {
    Instrument in;
    in.symbol = "TEST";
    in.seed = hash_text("TEST");
    in.price_level = level;
    in.volatility = volatility;
    in.decimals = 4;
    return in;
}

TEST(PriceAt, StaysNearTheTrendLineOverDecades) {
    const Instrument rate = instrument(4.0, 0.2);
    for (std::int64_t year = 1990; year <= 2090; year += 5) {
        // A year is taken as 365.25 days. From 2040 on, t is 2,209,032,000 or more and no longer
        // fits 32 signed bits.
        const std::int64_t t = (year - 1970) * 31'557'600;
        const double p = price_at(rate, t);
        // The band is a factor of e either way, about 1.47 to 10.87 around the level of 4.
        EXPECT_GT(p, 4.0 * std::exp(-1.0)) << year;
        EXPECT_LT(p, 4.0 * std::exp(1.0)) << year;
    }
}

TEST(PriceAt, MovesWithinHalfAMinute) {
    const Instrument stock = instrument(100.0, 0.3);
    int moved = 0;
    for (int i = 0; i < 100; ++i) {
        // A step of an hour and seven seconds shifts the place within the hour from sample to
        // sample.
        const std::int64_t t = 1'772'000'000 + i * 3'607;
        if (price_at(stock, t) != price_at(stock, t + 30)) ++moved;
    }
    EXPECT_GE(moved, 95);
}

TEST(WrapNumber, WritesEachKindAsFeedsDo) {
    struct Case {
        const char* name;
        double value;
        NumberKind kind;
        const char* fmt;
    } cases[] = {
        {"price", 189.4321, NumberKind::Price, "189.43"},
        {"fraction as percent", 0.44312, NumberKind::Fraction, "44.31%"},
        {"percent kept", 0.6, NumberKind::Percent, "0.60%"},
        {"trillions", 2.93e12, NumberKind::Large, "2.93T"},
        {"billions", 45'600'000'000, NumberKind::Large, "45.60B"},
        {"negative millions", -12'340'000, NumberKind::Large, "-12.34M"},
        {"small count grouped", 164'000, NumberKind::Count, "164,000"},
        {"epoch date", 1'762'732'800, NumberKind::Date, "2025-11-10"},
    };
    for (const auto& c : cases) {
        const auto wrapped = wrap_number(c.value, c.kind);
        // The raw value is the input unrounded: 0.44312 stays so, though its text reads 44.31%.
        EXPECT_EQ(wrapped.at("raw").get<double>(), c.value) << c.name;
        EXPECT_EQ(wrapped.at("fmt").get<std::string>(), c.fmt) << c.name;
    }
    EXPECT_EQ(wrap_number(2.93e12, NumberKind::Large).at("longFmt"), "2,930,000,000,000");
}

TEST(WrapNumber, AbsentOrNonFiniteGivesAnEmptyRecord) {
    EXPECT_EQ(wrap_number(std::nullopt, NumberKind::Price), nlohmann::json::object());
    EXPECT_EQ(wrap_number(std::nan(""), NumberKind::Ratio), nlohmann::json::object());
}

}  // namespace
}  // namespace tarnvale::service::market
