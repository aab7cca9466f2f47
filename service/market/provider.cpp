#include "market/provider.hpp"

#include "api.hpp"

namespace tarnvale::service::market {

std::optional<ChartRange> parse_chart_range(std::string_view text) {
    static constexpr std::pair<std::string_view, ChartRange> kRanges[] = {
        {"1d", ChartRange::OneDay},     {"5d", ChartRange::FiveDays}, {"1mo", ChartRange::OneMonth},
        {"6mo", ChartRange::SixMonths}, {"1y", ChartRange::OneYear},  {"5y", ChartRange::FiveYears},
        {"max", ChartRange::Max}};
    for (const auto& [name, range] : kRanges) {
        if (name == text) return range;
    }
    return std::nullopt;
}

std::optional<MoverType> parse_mover_type(std::string_view text) {
    if (text == "day_gainers") return MoverType::DayGainers;
    if (text == "day_losers") return MoverType::DayLosers;
    if (text == "most_actives") return MoverType::MostActives;
    return std::nullopt;
}

std::vector<nlohmann::json> MarketProvider::quotes(const std::vector<std::string>& symbols) const {
    std::vector<nlohmann::json> out;
    out.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        if (auto q = quote(symbol)) out.push_back(std::move(*q));
    }
    return out;
}

void MarketProvider::append_quotes_text(std::string& out,
                                        const std::vector<std::string>& symbols) const {
    out += serialise_json(quotes(symbols));
}

void MarketProvider::append_search_text(std::string& out, std::string_view text,
                                        std::size_t limit) const {
    out += serialise_json(search(text, limit));
}

}  // namespace tarnvale::service::market
