#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The feed's replies turned into the service's own records. The feed is inconsistent between
// endpoints and between fields of one reply (percent here, fraction there; pence for prices but
// pounds for earnings; seconds or milliseconds), so every figure is put into the unit the client
// reads here, and nothing past this point knows the feed's habits.
namespace tarnvale::service::market::upstream {

// A feed time in epoch seconds, whether it came in seconds or milliseconds.
std::int64_t epoch_seconds(double value);

// The Quote records of a /v7 quote reply, each with the feed's own spelling of its symbol.
std::vector<nlohmann::json> quote_records(const nlohmann::json& reply);

// The points {t, c} of a /v8 chart reply, with each bar's {o, h, l, v} where the feed has them,
// oldest first, one per time, prices rounded to the instrument's price precision; std::nullopt
// when the reply names no instrument.
std::optional<std::vector<nlohmann::json>> chart_points(const nlohmann::json& reply);

// Whether a /v8 chart reply is about `symbol`, as far as it says: one whose meta names another
// instrument is a wrong answer. Share classes count as one however they are written (BRK.B is
// BRK-B).
bool chart_is_of(const nlohmann::json& reply, std::string_view symbol);

// A QuoteSummary of the asked modules from a /v10 quoteSummary reply fetched with
// `formatted=false` (numbers bare) and the `price` module beside them, holding only the fields
// the client's records name; std::nullopt when the reply names no instrument.
std::optional<nlohmann::json> summary_record(const nlohmann::json& reply,
                                             const std::vector<std::string>& modules);

// SearchResults of a /v1 search reply: hits that are not the feed's own instruments, or that
// carry no symbol, are left out.
std::vector<nlohmann::json> search_results(const nlohmann::json& reply, std::size_t limit);

// NewsItems of a /v1 search reply's news.
std::vector<nlohmann::json> news_items(const nlohmann::json& reply, std::size_t limit);

// Movers of a /v1 predefined screener reply, in the screener's order.
std::vector<nlohmann::json> mover_items(const nlohmann::json& reply, std::size_t limit);

}  // namespace tarnvale::service::market::upstream
