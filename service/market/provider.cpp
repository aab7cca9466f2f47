/*
 * Translates the names clients use for chart ranges and mover types into enum values, and supplies
 * the default bodies of the provider's batch and text calls. Those defaults rest on the virtual
 * record calls: batch text goes through quotes(), which goes through quote(), so a provider that
 * overrides only the record calls gets matching text.
 */
#include "market/provider.hpp"

#include "http/api.hpp"

namespace tarnvale::service::market {

namespace {

// Table order is also the order in which the choices are listed to the client.
constexpr std::pair<std::string_view, ChartRange> kChartRanges[] = {
    {"1d", ChartRange::OneDay},     {"5d", ChartRange::FiveDays}, {"1mo", ChartRange::OneMonth},
    {"6mo", ChartRange::SixMonths}, {"1y", ChartRange::OneYear},  {"5y", ChartRange::FiveYears},
    {"max", ChartRange::Max}};

constexpr std::pair<std::string_view, MoverType> kMoverTypes[] = {
    {"day_gainers", MoverType::DayGainers},
    {"day_losers", MoverType::DayLosers},
    {"most_actives", MoverType::MostActives}};

// The match is exact and case-sensitive, so "1D" finds nothing.
template <typename Value, std::size_t N>
std::optional<Value> find_named(const std::pair<std::string_view, Value> (&names)[N],
                                std::string_view text) {
    for (const auto& [name, value] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// "a, b or c"
template <typename Value, std::size_t N>
std::string list_names(const std::pair<std::string_view, Value> (&names)[N]) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // With three names, i = 1 adds ", " and i = 2, the last, adds " or ": "day_gainers,
        // day_losers or most_actives".
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += names[i].first;
    }
    return out;
}

}  // namespace

std::optional<ChartRange> parse_chart_range(std::string_view text) {
    return find_named(kChartRanges, text);
}

std::string chart_range_choices() { return list_names(kChartRanges); }

std::optional<MoverType> parse_mover_type(std::string_view text) {
    return find_named(kMoverTypes, text);
}

std::string mover_type_choices() { return list_names(kMoverTypes); }

Lookup<std::vector<nlohmann::json>> MarketProvider::quotes(
    const std::vector<AskedSymbol>& symbols) const {
    std::vector<nlohmann::json> out;
    out.reserve(symbols.size());
    std::optional<NoRecord> unavailable;
    for (const auto& symbol : symbols) {
        auto q = quote(symbol.key);
        if (q) {
            out.push_back(std::move(*q));
            out.back()["symbol"] = symbol.asked;
        } else if (q.error().unavailable) {
            // A later unavailable symbol overwrites an earlier one, so the last one's retry_after
            // is reported. Unknown symbols leave no trace.
            unavailable = q.error();
        }
    }
    // One found quote is enough for success. An empty list, or one of unknown symbols only,
    // succeeds with an empty vector.
    if (out.empty() && unavailable) return fail(*unavailable);
    return out;
}

Result<Unit, NoRecord> MarketProvider::append_quote_text(std::string& out,
                                                         const AskedSymbol& symbol) const {
    auto record = quote(symbol.key);
    if (!record) return fail(record.error());
    // Unlike [] in quotes(), at() throws if the record has no symbol member.
    record->at("symbol") = symbol.asked;
    // Appended only after the lookup succeeded, since the caller may already have put the start of
    // its reply in `out`.
    out += serialise_json(*record);
    return Unit{};
}

Result<Unit, NoRecord> MarketProvider::append_quotes_text(
    std::string& out, const std::vector<AskedSymbol>& symbols) const {
    auto records = quotes(symbols);
    if (!records) return fail(records.error());
    out += serialise_json(*records);
    return Unit{};
}

Result<Unit, NoRecord> MarketProvider::append_summary_text(
    std::string& out, std::string_view symbol, const std::vector<std::string>& modules) const {
    auto record = summary(symbol, modules);
    if (!record) return fail(record.error());
    out += serialise_json(*record);
    return Unit{};
}

Result<Unit, NoRecord> MarketProvider::append_chart_text(std::string& out, std::string_view symbol,
                                                         ChartRange range) const {
    auto points = chart(symbol, range);
    if (!points) return fail(points.error());
    out += serialise_json(*points);
    return Unit{};
}

// Search has no failure to pass on: no matches is just an empty vector.
void MarketProvider::append_search_text(std::string& out, std::string_view text,
                                        std::size_t limit) const {
    out += serialise_json(search(text, limit));
}

}  // namespace tarnvale::service::market
