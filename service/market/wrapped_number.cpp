/*
 * Turns doubles into display text and pairs that text with the raw value in a JSON object.
 * wrap_number picks the layout by kind and leaves the digits to the format functions, while
 * json_number decides whether a raw value goes out as an integer. An absent or non-finite number
 * stops at the first test and gives an empty object.
 */
#include "market/wrapped_number.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace tarnvale::service::market {

std::string format_fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string format_grouped(double value) {
    const bool negative = value < 0;
    std::string digits = format_fixed(std::fabs(std::round(value)), 0);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before index 1 (six left) and one before index 4 (three left), giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

std::string format_compact(double value) {
    static constexpr struct {
        double scale;
        const char* suffix;
    } kSteps[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "k"}};
    // The scales run from largest to smallest, so the first that fits wins: 1500 skips three steps
    // and becomes "1.50k". Below 1000 no suffix is added.
    for (const auto& step : kSteps) {
        if (std::fabs(value) >= step.scale)
            return format_fixed(value / step.scale, 2) + step.suffix;
    }
    return format_fixed(value, 2);
}

nlohmann::json json_number(double value) {
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    // The bound also keeps the cast within the range of int64; 2^53 itself already stays a double.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < kExactIntegers) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

namespace {

std::string format_date(double epoch_seconds) {
    using namespace std::chrono;
    // Rounds towards the past, so -1 falls on 1969-12-31 and not on 1970-01-01.
    const sys_days day =
        floor<days>(sys_seconds{seconds{static_cast<std::int64_t>(epoch_seconds)}});
    const year_month_day ymd{day};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buffer;
}

}  // namespace

nlohmann::json wrap_number(std::optional<double> value, NumberKind kind) {
    if (!value || !std::isfinite(*value)) return nlohmann::json::object();
    const double v = *value;
    // The other kinds keep a double as raw even when it is whole, so a price of 5 is written 5.0.
    const bool whole =
        kind == NumberKind::Count || kind == NumberKind::Large || kind == NumberKind::Date;
    nlohmann::json out{{"raw", whole ? json_number(v) : nlohmann::json(v)}};
    switch (kind) {
        case NumberKind::Price:
        case NumberKind::Ratio:
            out["fmt"] = format_fixed(v, 2);
            break;
        case NumberKind::Fraction:
            out["fmt"] = format_fixed(v * 100.0, 2) + "%";
            break;
        case NumberKind::Percent:
            out["fmt"] = format_fixed(v, 2) + "%";
            break;
        case NumberKind::Large:
            out["fmt"] = format_compact(v);
            out["longFmt"] = format_grouped(v);
            break;
        case NumberKind::Count:
            // 164000 gives "164,000" in both texts; 2500000 gives "2.50M" with "2,500,000" as the
            // long form.
            out["fmt"] = v >= 1e6 ? format_compact(v) : format_grouped(v);
            out["longFmt"] = format_grouped(v);
            break;
        case NumberKind::Date:
            out["fmt"] = format_date(v);
            break;
    }
    return out;
}

}  // namespace tarnvale::service::market
