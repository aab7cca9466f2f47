/*
 * Finds instruments in the universe for typed text and returns them as JSON records, best match
 * first. An instrument gets one rank from its symbol or, failing that, from its names; the hits
 * are then sorted by rank and cut to the limit. Symbols are compared in upper case with
 * punctuation kept, names as lower-case alphanumeric words, so the query is prepared in both forms
 * before the loop.
 */
#include "market/search.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarnvale::service::market {

using nlohmann::json;

namespace {

std::string type_display(const std::string& quote_type) {
    if (quote_type == "EQUITY") return "Equity";
    if (quote_type == "ETF") return "ETF";
    if (quote_type == "INDEX") return "Index";
    if (quote_type == "FUTURE") return "Futures";
    if (quote_type == "CURRENCY") return "Currency";
    if (quote_type == "CRYPTOCURRENCY") return "Cryptocurrency";
    return quote_type;
}

// Whatever is not alphanumeric ends a word and is dropped: "S&P 500" gives "s", "p" and "500". The
// byte is read as unsigned char because std::isalnum is undefined for negative values other than
// EOF. clear() follows the move because a moved-from string has unspecified content.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            current.push_back(static_cast<char>(std::tolower(c)));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// substr stops at the end of a shorter text, which then compares unequal, so no length check is
// needed.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool name_matches(const Instrument& in, const std::vector<std::string>& query_words) {
    // all_of is true for an empty list, so without this a query of punctuation alone, such as "^",
    // would match every name.
    if (query_words.empty()) return false;
    auto name_words = words_of(in.long_name);
    for (auto& w : words_of(in.short_name)) name_words.push_back(std::move(w));
    return std::all_of(query_words.begin(), query_words.end(), [&](const std::string& q) {
        return std::any_of(name_words.begin(), name_words.end(),
                           [&](const std::string& w) { return starts_with(w, q); });
    });
}

}  // namespace

std::vector<json> search_universe(const Universe& universe, std::string_view text,
                                  std::size_t limit) {
    const std::string query = trim(text);
    if (query.empty()) return {};
    const std::string upper_query = to_upper(query);
    const auto query_words = words_of(query);
    std::vector<std::pair<int, const Instrument*>> hits;
    for (const auto& in : universe.instruments()) {
        const std::string upper_symbol = to_upper(in.symbol);
        int rank = -1;
        if (upper_symbol == upper_query) {
            rank = 0;
        } else if (starts_with(upper_symbol, upper_query)) {
            rank = 1;
        } else if (name_matches(in, query_words)) {
            rank = 2;
        }
        if (rank >= 0) hits.emplace_back(rank, &in);
    }
    // Within a rank the most traded come first, as the feeds' own search ranks by interest.
    auto turnover = [](const Instrument* in) { return in->average_volume * in->price_level; };
    // std::sort is not stable, so the symbol settles equal turnover and keeps the order the same
    // from call to call.
    std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        if (turnover(a.second) != turnover(b.second))
            return turnover(a.second) > turnover(b.second);
        return a.second->symbol < b.second->symbol;
    });
    std::vector<json> results;
    for (const auto& [rank, in] : hits) {
        if (results.size() >= limit) break;
        results.push_back(json{{"symbol", in->symbol},
                               {"shortname", in->short_name},
                               {"longname", in->long_name},
                               {"quoteType", in->quote_type},
                               {"typeDisp", type_display(in->quote_type)},
                               {"exchange", in->exchange},
                               {"exchDisp", in->exchange_name}});
        // Sector and industry are left out of the record when empty, not sent as empty strings.
        if (!in->sector.empty()) results.back()["sector"] = in->sector;
        if (!in->industry.empty()) results.back()["industry"] = in->industry;
    }
    return results;
}

}  // namespace tarnvale::service::market
