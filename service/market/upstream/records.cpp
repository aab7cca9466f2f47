/*
 * Turns the feed's parsed JSON replies into the smaller records that are handed on. Each public
 * record function finds its list or object in a reply, walks it and copies named fields, so that
 * an optional field that is missing or mistyped is simply absent. number_at and text_at do that
 * checking, first_result finds the first entry under a reply's outer key, and epoch_seconds and
 * round_to bring times and prices to one form. quote_record serves both quotes and movers, while
 * summary_module works from the table in named_modules. Nothing here keeps state between calls
 * beyond constant tables.
 */
#include "market/upstream/records.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "market/wrapped_number.hpp"
#include "text.hpp"

namespace tarnvale::service::market::upstream {
namespace {

using nlohmann::json;

// Larger than any time in seconds until the year 33658, smaller than any in milliseconds
// after 2001.
constexpr double kMillisecondsFrom = 1e12;

// nlohmann's find gives end() for a value that is not an object, so a null or array record reads
// as having no such number. A number written as text is not converted.
std::optional<double> number_at(const json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_at(const json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// round_to(1.23456, 2) scales to 123.456, rounds to 123 and gives 1.23. The clamp turns negative
// decimals into whole units and stops at ten places, so a strange priceHint cannot make the scale
// extreme.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, std::clamp(decimals, 0, 10));
    return std::round(value * scale) / scale;
}

// London quotes its prices in pence ("GBp") and reports totals and earnings in pounds. The
// records keep prices in the quote's unit and totals in the financial currency, as the feed
// does, but give per-share earnings in the price's unit, so that price over earnings is the P/E.
struct MinorUnit {
    std::string_view feed_code;
    double per_major;
};
constexpr MinorUnit kMinorUnits[] = {{"GBp", 100}, {"GBX", 100}, {"ZAc", 100}, {"ILA", 100}};

// The match is exact in case: "GBp" is pence, while "GBP" finds no unit and leaves amounts
// unscaled. The pointer is into the constant table, so it stays valid, and null means no scaling.
const MinorUnit* minor_unit(const std::optional<std::string>& currency) {
    if (!currency) return nullptr;
    for (const auto& unit : kMinorUnits) {
        if (unit.feed_code == *currency) return &unit;
    }
    return nullptr;
}

// Two decimals are used when the record names none. A fraction is cut off, and the range is left
// for round_to to clamp.
int price_hint_of(const json& record) {
    const auto hint = number_at(record, "priceHint");
    return hint ? static_cast<int>(*hint) : 2;
}

// The quote's price fields, in the quote's currency.
constexpr std::string_view kQuotePrices[] = {"regularMarketPrice",
                                             "regularMarketChange",
                                             "regularMarketOpen",
                                             "regularMarketPreviousClose",
                                             "regularMarketDayLow",
                                             "regularMarketDayHigh",
                                             "fiftyTwoWeekLow",
                                             "fiftyTwoWeekHigh",
                                             "fiftyDayAverage",
                                             "twoHundredDayAverage",
                                             "preMarketPrice",
                                             "preMarketChange",
                                             "postMarketPrice",
                                             "postMarketChange",
                                             "bid",
                                             "ask"};

constexpr std::string_view kQuoteTexts[] = {
    "shortName",        "longName",    "quoteType",         "exchange",
    "fullExchangeName", "marketState", "financialCurrency", "exchangeTimezoneName"};

// Figures copied as they are: percents of the change are percentage points in /v7 already.
constexpr std::string_view kQuoteFigures[] = {"regularMarketChangePercent",
                                              "preMarketChangePercent",
                                              "postMarketChangePercent",
                                              "regularMarketVolume",
                                              "averageDailyVolume3Month",
                                              "averageDailyVolume10Day",
                                              "marketCap",
                                              "trailingPE",
                                              "forwardPE",
                                              "sharesOutstanding",
                                              "bidSize",
                                              "askSize",
                                              "gmtOffSetMilliseconds"};

constexpr std::string_view kQuoteTimes[] = {"regularMarketTime", "preMarketTime", "postMarketTime",
                                            "earningsTimestamp"};

// Without a non-empty symbol there is no record at all. The other fields are optional except
// priceHint, which is set even when the feed leaves it out. Prices keep the feed's unit, while
// earnings per share and the dividend yield are rescaled.
std::optional<json> quote_record(const json& raw) {
    const auto symbol = text_at(raw, "symbol");
    if (!symbol || symbol->empty()) return std::nullopt;
    json q = json::object();
    q["symbol"] = *symbol;
    for (const auto key : kQuoteTexts) {
        if (auto text = text_at(raw, key)) q[std::string(key)] = std::move(*text);
    }
    // A null currency stays absent: the client assumes dollars rather than showing a wrong code.
    if (auto currency = text_at(raw, "currency")) q["currency"] = std::move(*currency);
    q["priceHint"] = price_hint_of(raw);
    for (const auto key : kQuotePrices) {
        if (auto value = number_at(raw, key)) q[std::string(key)] = *value;
    }
    if (auto eps = number_at(raw, "epsTrailingTwelveMonths")) {
        const MinorUnit* minor = minor_unit(text_at(raw, "currency"));
        // Earnings of 1.25 pounds become 125 beside a price in pence. Rounding to six places
        // removes the tail that the multiplication may leave.
        q["epsTrailingTwelveMonths"] = minor ? round_to(*eps * minor->per_major, 6) : *eps;
    }
    for (const auto key : kQuoteFigures) {
        if (auto value = number_at(raw, key)) q[std::string(key)] = json_number(*value);
    }
    for (const auto key : kQuoteTimes) {
        if (auto value = number_at(raw, key)) q[std::string(key)] = epoch_seconds(*value);
    }
    // /v7 gives the dividend yield in percent (0.33 for 0.33 %), unlike its trailing yield and
    // unlike quoteSummary; the record holds a fraction.
    if (auto yield = number_at(raw, "dividendYield")) {
        q["dividendYield"] = round_to(*yield / 100.0, 8);
    }
    return q;
}

// Gives the first entry of the `result` array under `outer`, or a null value when some step of the
// way is missing or of another type. Callers tell the two apart with is_object(). The reference
// points into `reply` on success, so `reply` must outlive it.
const json& first_result(const json& reply, std::string_view outer) {
    static const json kNone;
    const auto o = reply.find(outer);
    if (o == reply.end() || !o->is_object()) return kNone;
    const auto r = o->find("result");
    if (r == o->end() || !r->is_array() || r->empty() || !(*r)[0].is_object()) return kNone;
    return (*r)[0];
}

// The fields of each module that the client's records name, with how each number is written
// beside its raw value (or that it is a text); every other field the feed sends (and it sends
// many, and new ones) is left out, so that nothing the program does not know passes through to
// the pages.
struct NamedField {
    std::string_view name;
    NumberKind kind = NumberKind::Ratio;
    bool text = false;
    // Counts the feed sends bare even when it wraps every other number, as the records have them.
    bool bare = false;
};
struct NamedModule {
    std::string_view name;
    std::vector<NamedField> fields;
};

constexpr NamedField text(std::string_view name) { return {name, NumberKind::Ratio, true}; }
// The kind is not used for a bare field: summary_module writes its number through json_number
// before it looks at the kind.
constexpr NamedField bare(std::string_view name) { return {name, NumberKind::Count, false, true}; }

// Both the list of what may pass and the formatting rules of the summary. A field added here
// starts to come through summary_module; one without a kind is written as a Ratio.
const std::vector<NamedModule>& named_modules() {
    using K = NumberKind;
    // Built once on first use and then unchanged, so the pointers named_field hands out stay valid
    // between calls.
    static const std::vector<NamedModule> kModules = {
        {"financialData",
         {{"targetMeanPrice", K::Price},
          {"targetHighPrice", K::Price},
          {"targetLowPrice", K::Price},
          {"recommendationMean"},
          {"numberOfAnalystOpinions", K::Count},
          {"totalRevenue", K::Large},
          {"ebitda", K::Large},
          {"grossMargins", K::Fraction},
          {"operatingMargins", K::Fraction},
          {"profitMargins", K::Fraction},
          {"returnOnAssets", K::Fraction},
          {"returnOnEquity", K::Fraction},
          {"revenueGrowth", K::Fraction},
          {"earningsGrowth", K::Fraction}}},
        {"assetProfile",
         {text("longBusinessSummary"), text("sector"), text("industry"), bare("fullTimeEmployees"),
          text("website")}},
        {"summaryDetail",
         {{"marketCap", K::Large},
          {"trailingPE"},
          {"forwardPE"},
          {"priceToSalesTrailing12Months"},
          {"dividendYield", K::Fraction},
          {"dividendRate", K::Price},
          {"payoutRatio", K::Fraction},
          // In percent, though it sits beside fractions in the same module.
          {"fiveYearAvgDividendYield", K::Percent},
          {"exDividendDate", K::Date},
          {"beta"},
          {"averageVolume", K::Count},
          {"averageVolume10days", K::Count},
          {"fiftyDayAverage", K::Price},
          {"twoHundredDayAverage", K::Price}}},
        {"defaultKeyStatistics",
         {{"enterpriseValue", K::Large},
          {"pegRatio"},
          {"priceToBook"},
          {"enterpriseToRevenue"},
          {"enterpriseToEbitda"},
          {"profitMargins", K::Fraction},
          {"trailingEps", K::Price},
          {"forwardEps", K::Price},
          {"floatShares", K::Large},
          {"sharesOutstanding", K::Large},
          {"heldPercentInsiders", K::Fraction},
          {"heldPercentInstitutions", K::Fraction},
          {"shortPercentOfFloat", K::Fraction},
          {"shortRatio"},
          {"beta"}}},
        // Its one field, `trend`, is a list of these rows.
        {"recommendationTrend", {}},
        {"trend", {bare("strongBuy"), bare("buy"), bare("hold"), bare("sell"), bare("strongSell")}},
    };
    return kModules;
}

// Null for an unknown module as well as for an unknown field, so that summary_module drops either.
// profitMargins and beta stand in two modules each, so the module must match first.
const NamedField* named_field(std::string_view module, std::string_view field) {
    for (const auto& m : named_modules()) {
        if (m.name != module) continue;
        const auto it = std::find_if(m.fields.begin(), m.fields.end(),
                                     [&](const NamedField& f) { return f.name == field; });
        return it == m.fields.end() ? nullptr : &*it;
    }
    return nullptr;
}

// Per-share figures the feed gives in the financial currency rather than the price's unit.
bool is_financial_per_share(std::string_view module, std::string_view field) {
    return module == "defaultKeyStatistics" && (field == "trailingEps" || field == "forwardEps");
}

// Copies the known fields of one module and skips the rest. The order of the tests matters: the
// trend list comes first, since the table of its own module does not name it; then texts; then
// bare counts, which must leave before a number is wrapped. `minor` is null when no scaling of
// per-share figures is needed.
json summary_module(std::string_view module, const json& raw, const MinorUnit* minor) {
    json out = json::object();
    for (const auto& [field, value] : raw.items()) {
        if (module == "recommendationTrend" && field == "trend" && value.is_array()) {
            json rows = json::array();
            for (const auto& row : value) {
                // The rows are read by the same function under the module name "trend", so it goes
                // one level deep and no further. They hold counts, so no unit is passed.
                if (row.is_object()) rows.push_back(summary_module("trend", row, nullptr));
            }
            out[field] = std::move(rows);
            continue;
        }
        const NamedField* named = named_field(module, field);
        if (!named) continue;
        if (named->text) {
            if (value.is_string()) out[field] = value;
            continue;
        }
        // Only a plain number is taken: a null or an object in its place leaves the field out.
        if (!value.is_number()) continue;
        double number = value.get<double>();
        if (!std::isfinite(number)) continue;
        if (named->bare) {
            out[field] = json_number(number);
            continue;
        }
        if (named->kind == NumberKind::Date) number = static_cast<double>(epoch_seconds(number));
        if (minor && is_financial_per_share(module, field)) {
            // Scaled before wrap_number, so that it works on the amount in the price's unit: a
            // trailingEps of 1.25 pounds goes in as 125.
            number = round_to(number * minor->per_major, 6);
        }
        out[field] = wrap_number(number, named->kind);
    }
    return out;
}

// at() throws when there is no uuid, so a caller has to check for one first, as news_items does.
json news_item(const json& raw) {
    json item = json::object();
    item["uuid"] = raw.at("uuid");
    for (const char* key : {"title", "publisher", "link", "type"}) {
        if (auto text = text_at(raw, key)) item[key] = std::move(*text);
    }
    if (auto published = number_at(raw, "providerPublishTime")) {
        item["providerPublishTime"] = epoch_seconds(*published);
    }
    if (const auto it = raw.find("thumbnail"); it != raw.end() && it->is_object()) {
        item["thumbnail"] = *it;
    }
    if (const auto it = raw.find("relatedTickers"); it != raw.end() && it->is_array()) {
        item["relatedTickers"] = *it;
    }
    return item;
}

}  // namespace

// 1,700,000,000,000 is taken for milliseconds and gives 1,700,000,000, while 1,700,000,000 stays
// as it is. The abs covers times before 1970, and floor rounds those down too: -0.5 gives -1. The
// value must be finite and fit 64 bits for the cast to be defined.
std::int64_t epoch_seconds(double value) {
    if (std::abs(value) >= kMillisecondsFrom) value /= 1000.0;
    return static_cast<std::int64_t>(std::floor(value));
}

// A reply of another shape gives an empty list, the same as one with no quotes, so a caller cannot
// tell the two apart from the result. Entries keep the feed's order.
std::vector<json> quote_records(const json& reply) {
    std::vector<json> out;
    const auto response = reply.find("quoteResponse");
    if (response == reply.end() || !response->is_object()) return out;
    const auto results = response->find("result");
    if (results == response->end() || !results->is_array()) return out;
    for (const auto& raw : *results) {
        if (!raw.is_object()) continue;
        if (auto q = quote_record(raw)) out.push_back(std::move(*q));
    }
    return out;
}

// Absent means that the reply holds no chart at all; an empty list means a chart without usable
// points, such as one with no timestamps or no closes. Timestamps and price columns are parallel
// arrays, joined by index.
std::optional<std::vector<json>> chart_points(const json& reply) {
    const json& result = first_result(reply, "chart");
    if (!result.is_object()) return std::nullopt;
    std::vector<json> points;
    const auto meta = result.value("meta", json::object());
    const int hint = price_hint_of(meta);
    const auto times = result.find("timestamp");
    if (times == result.end() || !times->is_array()) return points;
    const json* bar = nullptr;
    if (const auto ind = result.find("indicators"); ind != result.end() && ind->is_object()) {
        if (const auto q = ind->find("quote");
            q != ind->end() && q->is_array() && !q->empty() && (*q)[0].is_object()) {
            bar = &(*q)[0];
        }
    }
    const auto column = [bar](const char* name) -> const json* {
        if (!bar) return nullptr;
        const auto it = bar->find(name);
        return it != bar->end() && it->is_array() ? &*it : nullptr;
    };
    const json* closes = column("close");
    if (!closes) return points;
    // Open, high, low and volume follow the closes' rules: a null or a missing column leaves the
    // field out, prices are rounded as the closes are.
    const std::pair<const char*, const json*> others[] = {{"o", column("open")},
                                                          {"h", column("high")},
                                                          {"l", column("low")},
                                                          {"v", column("volume")}};
    auto finite_at = [](const json* values, std::size_t i) -> std::optional<double> {
        if (!values || i >= values->size() || !(*values)[i].is_number()) return std::nullopt;
        const double v = (*values)[i].get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    };
    // Sorts the points by time and keeps one per second: when two bars fall on the same time, the
    // later in the feed's arrays replaces the earlier whole.
    std::map<std::int64_t, json> by_time;
    // Stops at the shorter of the two arrays, so an uneven tail is dropped. The other columns may
    // be shorter still; finite_at checks the index for them.
    for (std::size_t i = 0; i < times->size() && i < closes->size(); ++i) {
        const json& t = (*times)[i];
        const auto close = finite_at(closes, i);
        // A bar with a null close is skipped whole, even if it has an open or a volume.
        if (!t.is_number() || !close) continue;
        const std::int64_t time = epoch_seconds(t.get<double>());
        json point{{"t", time}, {"c", round_to(*close, hint)}};
        for (const auto& [name, values] : others) {
            const auto v = finite_at(values, i);
            if (!v) continue;
            // The volume becomes a whole number; prices are rounded to the hint, so 101.23456 with
            // a hint of 2 gives 101.23.
            point[name] = name[0] == 'v' ? json(std::llround(*v)) : json(round_to(*v, hint));
        }
        by_time[time] = std::move(point);
    }
    points.reserve(by_time.size());
    for (auto& [t, point] : by_time) points.push_back(std::move(point));
    return points;
}

// Errs towards true: a reply that names no symbol is accepted, and false means that it names a
// different one.
bool chart_is_of(const json& reply, std::string_view symbol) {
    const json& result = first_result(reply, "chart");
    if (!result.is_object()) return true;
    const auto meta = result.find("meta");
    if (meta == result.end() || !meta->is_object()) return true;
    const auto named = text_at(*meta, "symbol");
    if (!named) return true;
    auto same_form = [](std::string_view text) {
        std::string out = upper_ascii(text);
        // Both ways of writing a share class compare equal: BRK.B becomes BRK-B.
        std::replace(out.begin(), out.end(), '.', '-');
        return out;
    };
    return same_form(*named) == same_form(symbol);
}

// Absent when the reply has no result object; a module asked for but not sent is left out. One
// that named_modules does not list comes out as an empty object.
std::optional<json> summary_record(const json& reply, const std::vector<std::string>& modules) {
    const json& result = first_result(reply, "quoteSummary");
    if (!result.is_object()) return std::nullopt;
    const MinorUnit* minor = nullptr;
    // The currency is read from `price` whether or not that module was asked for, because the
    // per-share figures of defaultKeyStatistics depend on it. Without it they are left unscaled.
    if (const auto price = result.find("price"); price != result.end() && price->is_object()) {
        minor = minor_unit(text_at(*price, "currency"));
    }
    json out = json::object();
    for (const auto& module : modules) {
        const auto it = result.find(module);
        if (it == result.end() || !it->is_object()) continue;
        out[module] = summary_module(module, *it, minor);
    }
    return out;
}

std::vector<json> search_results(const json& reply, std::size_t limit) {
    std::vector<json> out;
    const auto quotes = reply.find("quotes");
    if (quotes == reply.end() || !quotes->is_array()) return out;
    for (const auto& raw : *quotes) {
        // The limit counts hits kept, not entries seen, so skipped ones do not use it up.
        if (out.size() >= limit) break;
        // An entry without the flag counts as true and stays.
        if (!raw.is_object() || raw.value("isYahooFinance", true) != true) continue;
        const auto symbol = text_at(raw, "symbol");
        if (!symbol || symbol->empty()) continue;
        json hit{{"symbol", *symbol}};
        for (const char* key : {"shortname", "longname", "quoteType", "typeDisp", "exchange",
                                "exchDisp", "sector", "industry"}) {
            if (auto text = text_at(raw, key)) hit[key] = std::move(*text);
        }
        out.push_back(std::move(hit));
    }
    return out;
}

std::vector<json> news_items(const json& reply, std::size_t limit) {
    std::vector<json> out;
    const auto news = reply.find("news");
    if (news == reply.end() || !news->is_array()) return out;
    for (const auto& raw : *news) {
        if (out.size() >= limit) break;
        if (!raw.is_object()) continue;
        const auto uuid = text_at(raw, "uuid");
        if (!uuid || uuid->empty()) continue;
        out.push_back(news_item(raw));
    }
    return out;
}

// Movers go through quote_record first, so they get the same checks and conversions as quotes, and
// then a short list of fields is copied, with absent ones left absent.
std::vector<json> mover_items(const json& reply, std::size_t limit) {
    std::vector<json> out;
    const json& result = first_result(reply, "finance");
    if (!result.is_object()) return out;
    const auto quotes = result.find("quotes");
    if (quotes == result.end() || !quotes->is_array()) return out;
    for (const auto& raw : *quotes) {
        if (out.size() >= limit) break;
        if (!raw.is_object()) continue;
        auto q = quote_record(raw);
        if (!q) continue;
        json item = json::object();
        for (const char* field :
             {"symbol", "shortName", "longName", "exchange", "currency", "regularMarketPrice",
              "regularMarketChange", "regularMarketChangePercent", "regularMarketVolume",
              "averageDailyVolume3Month", "marketCap"}) {
            if (q->contains(field)) item[field] = (*q)[field];
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tarnvale::service::market::upstream
