#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

// How much of the feed one answer may be. Each endpoint's bounds fit its largest honest answer a
// few times over; an answer past them is a failed one, never parsed, so that no answer can make
// an instance's memory grow by more than the bounds allow (the parsed tree of a JSON text can be
// twenty times the text).
namespace tarnvale::service::market::upstream {

struct AnswerLimits {
    std::size_t bytes;   // of the body as it arrives, before any parsing
    std::size_t values;  // every number, text, object, array, true, false and null counted
};

// A batch of 50 quotes is about 130 KB and 5,000 values.
inline constexpr AnswerLimits kQuoteLimits{512u << 10, 20000};
// Screeners of 25 quotes: about 60 KB and 2,500 values.
inline constexpr AnswerLimits kMoverLimits{512u << 10, 20000};
// A chart of the longest range, a century of months with open, high, low, close, volume and the
// adjusted close, and its dividends: about 150 KB and 12,000 values.
inline constexpr AnswerLimits kChartLimits{1u << 20, 32000};
// The summary's six modules: a few KB and a few hundred values.
inline constexpr AnswerLimits kSummaryLimits{256u << 10, 10000};
// Ten hits or twenty stories: about 20 KB and 600 values.
inline constexpr AnswerLimits kSearchLimits{256u << 10, 10000};

// The most points a chart of `range` (1d, 5d, 1mo, 6mo, 1y, 5y or max) keeps: as many as its
// interval gives over the range where trading never stops, rounded up (1d: 300 of 5 min, 5d: 500
// of 15 min, 1mo: 1,500 of 30 min, 6mo: 200 days, 1y: 400 days, 5y: 300 weeks, max: 1,500
// months). A longer chart is thinned to that many.
std::size_t chart_points_cap(std::string_view range);

// Whether `text` is one JSON value of at most `most_values` values nested at most 64 deep,
// judged without building it.
bool json_within(std::string_view text, std::size_t most_values);

// At most `most` of `points`, spread evenly over them, the first and the last kept.
std::vector<nlohmann::json> thinned(std::vector<nlohmann::json> points, std::size_t most);

}  // namespace tarnvale::service::market::upstream
