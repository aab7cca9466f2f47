/*
 * Ranks instruments by traded value once, serialises their records once, and answers each query
 * with a single linear pass over that list. The constructor fixes the order, and hits() fills its
 * three rank lists in that order, so nothing is sorted per query. results() and
 * append_results_text() both go through hits() and differ only in copying the stored record or its
 * text. The pointers hits() returns lead into entries_, and both callers finish with them before
 * they return.
 */
#include "market/simulated/search.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "http/api.hpp"
#include "text.hpp"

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

// Names and queries are split by this same function, so punctuation in either cannot prevent a
// match: "S&P 500" becomes "s", "p", "500".
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const char c : text) {
        if (is_ascii_alnum(c)) {
            current.push_back(lower_ascii(c));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected in it.
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool name_matches(const std::vector<std::string>& name_words,
                  const std::vector<std::string>& query_words) {
    // all_of is true for an empty range, so without this a query of punctuation alone, such as
    // "&", would match every name.
    if (query_words.empty()) return false;
    return std::all_of(query_words.begin(), query_words.end(), [&](const std::string& q) {
        return std::any_of(name_words.begin(), name_words.end(),
                           [&](const std::string& w) { return starts_with(w, q); });
    });
}

json result_record(const Instrument& in) {
    json record{{"symbol", in.symbol},
                {"shortname", in.short_name},
                {"longname", in.long_name},
                {"quoteType", in.quote_type},
                {"typeDisp", type_display(in.quote_type)},
                {"exchange", in.exchange},
                {"exchDisp", in.exchange_name}};
    if (!in.sector.empty()) record["sector"] = in.sector;
    if (!in.industry.empty()) record["industry"] = in.industry;
    return record;
}

}  // namespace

SearchIndex::SearchIndex(const Universe& universe) {
    std::vector<const Instrument*> ordered;
    for (const auto& in : universe.instruments()) ordered.push_back(&in);
    auto turnover = [](const Instrument* in) { return in->average_volume * in->price_level; };
    std::sort(ordered.begin(), ordered.end(), [&](const Instrument* a, const Instrument* b) {
        // Equal turnovers fall back to the symbol, because std::sort does not keep the order of
        // equal elements.
        if (turnover(a) != turnover(b)) return turnover(a) > turnover(b);
        return a->symbol < b->symbol;
    });
    entries_.reserve(ordered.size());
    for (const Instrument* in : ordered) {
        auto words = words_of(in->long_name);
        for (auto& w : words_of(in->short_name)) words.push_back(std::move(w));
        json record = result_record(*in);
        // The text has to be made before the record is moved into the entry below.
        std::string text = serialise_json(record);
        entries_.push_back(
            Entry{upper_ascii(in->symbol), std::move(words), std::move(record), std::move(text)});
    }
}

std::vector<const SearchIndex::Entry*> SearchIndex::hits(std::string_view text,
                                                         std::size_t limit) const {
    const std::string query(trim_ascii_whitespace(text));
    if (query.empty()) return {};
    const std::string upper_query = upper_ascii(query);
    const auto query_words = words_of(query);
    // Hits by rank: the exact symbol, symbols it begins, names whose words it begins.
    std::vector<const Entry*> ranked[3];
    for (const Entry& e : entries_) {
        // The first test that holds decides the rank, so an instrument that matches by symbol and
        // by name is listed once.
        int rank = -1;
        if (e.upper_symbol == upper_query) {
            rank = 0;
        } else if (starts_with(e.upper_symbol, upper_query)) {
            rank = 1;
        } else if (name_matches(e.name_words, query_words)) {
            rank = 2;
        }
        // No rank needs more than `limit` entries, but the pass goes on when one is full: an exact
        // symbol may still come later among the less traded instruments.
        if (rank >= 0 && ranked[rank].size() < limit) ranked[rank].push_back(&e);
    }
    std::vector<const Entry*> out;
    for (const auto& hits : ranked) {
        for (const Entry* e : hits) {
            if (out.size() >= limit) return out;
            out.push_back(e);
        }
    }
    return out;
}

std::vector<json> SearchIndex::results(std::string_view text, std::size_t limit) const {
    std::vector<json> out;
    for (const Entry* e : hits(text, limit)) out.push_back(e->record);
    return out;
}

void SearchIndex::append_results_text(std::string& out, std::string_view text,
                                      std::size_t limit) const {
    out += '[';
    bool first = true;
    for (const Entry* e : hits(text, limit)) {
        if (!first) out += ',';
        first = false;
        out += e->text;
    }
    out += ']';
}

}  // namespace tarnvale::service::market
