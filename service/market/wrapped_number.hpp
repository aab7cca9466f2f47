#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarnvale::service::market {

// How a summary number is written in the `fmt` beside its `raw` value, as feeds write them.
enum class NumberKind {
    Price,     // 2 decimals: "189.43"
    Ratio,     // 2 decimals: "28.41"
    Fraction,  // percent, 2 decimals: "44.31%"
    Percent,   // already in percent, 2 decimals: "0.60%"
    Large,     // compact, with `longFmt`: "2.93T"
    Count,     // grouped whole number, with `longFmt`: "164,000"
    Date,      // epoch seconds written as "2025-11-10"
};

// {raw, fmt} (and `longFmt` for large numbers and counts); absent values give an empty object,
// as feeds send them.
nlohmann::json wrap_number(std::optional<double> value, NumberKind kind);

// Whole numbers (counts, volumes, money in whole units) as JSON integers, the rest as they are.
nlohmann::json json_number(double value);

std::string format_fixed(double value, int decimals);
std::string format_grouped(double value);
std::string format_compact(double value);

}  // namespace tarnvale::service::market
