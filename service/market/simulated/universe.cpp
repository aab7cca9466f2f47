/*
 * Turns a JSON table of instruments into a searchable universe, giving each instrument its trading
 * calendar, seeds and a list of weighted loadings on shared and private factors. Factors are read
 * first, then the records in file order, since a record may track one that came before it. Each
 * record is parsed, given its calendar and only then its loadings, which depend on that calendar.
 * Bad data throws and ends the whole load, so no partly filled universe is returned. The bundled
 * universe is parsed once, on first use.
 */
#include "market/simulated/universe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "text.hpp"

namespace tarnvale::service::market {

std::string_view bundled_universe_json();
std::string_view bundled_sessions_json();

namespace {

using nlohmann::json;

// A missing key, a null and a value of the wrong type all read as absent. The library's own
// value(), used elsewhere here, is stricter: it falls back only on a missing key and throws on a
// wrong type.
std::optional<double> optional_number(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The fallback is for a missing or non-string value; an empty string in the record is kept as it
// is.
std::string text_or(const json& record, const char* key, std::string fallback = {}) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

std::int64_t parse_date(const std::string& date) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) {
        throw std::runtime_error("universe: bad date " + date);
    }
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)},
                             day{static_cast<unsigned>(d)}};
    // Catches dates that scan well but do not exist, such as 2023-02-30. The division below turns
    // whole days into a count of seconds at midnight UTC, so 1970-01-02 becomes 86400.
    if (!ymd.ok()) throw std::runtime_error("universe: bad date " + date);
    return sys_days{ymd}.time_since_epoch() / seconds{1};
}

Fundamentals parse_fundamentals(const json& r) {
    Fundamentals f;
    f.revenue = optional_number(r, "revenue");
    f.gross_margin = optional_number(r, "grossMargin");
    f.operating_margin = optional_number(r, "operatingMargin");
    f.profit_margin = optional_number(r, "profitMargin");
    f.return_on_assets = optional_number(r, "roa");
    f.return_on_equity = optional_number(r, "roe");
    f.revenue_growth = optional_number(r, "revenueGrowth");
    f.earnings_growth = optional_number(r, "earningsGrowth");
    f.eps = optional_number(r, "eps");
    f.forward_eps = optional_number(r, "forwardEps");
    f.dividend_rate = optional_number(r, "dividend");
    f.beta = optional_number(r, "beta");
    f.book_value = optional_number(r, "bookValue");
    f.held_by_insiders = optional_number(r, "insiders");
    f.held_by_institutions = optional_number(r, "institutions");
    f.short_of_float = optional_number(r, "shortFloat");
    f.employees = optional_number(r, "employees");
    if (auto it = r.find("analysts"); it != r.end() && it->is_object()) {
        AnalystView view;
        view.count = it->value("count", 0);
        view.mean_rating = it->value("mean", 3.0);
        view.target_price = it->value("target", 0.0);
        // Views without analysts are dropped here, which lets financial_data divide by the count
        // unchecked.
        if (view.count > 0) f.analysts = view;
    }
    return f;
}

// The type is tested before the price, so a currency pair gets 5 decimals even at 0.85, where a
// share would get 4.
int default_decimals(const std::string& quote_type, double price) {
    if (quote_type == "CURRENCY") return 5;
    if (price < 1.0) return 4;
    return 2;
}

// Feeds spell a currency's minor unit with a lower-case last letter ("GBp", "ZAc"): a hundredth of
// the major one, in which the company reports.
bool is_minor_unit(const std::string& currency) {
    // The length test comes first so that index 2 exists, and the cast is needed because islower
    // is undefined for negative char values.
    return currency.size() == 3 && std::islower(static_cast<unsigned char>(currency[2]));
}

// The members object picks companies in one of three ways: "all", a "sector", or a list of
// "calendars".
struct FactorSpec {
    std::string name;
    const Calendar* clock = nullptr;
    double member_weight = 0;  // what a company of beta 1 among its members takes from it
    json members;
};

bool is_member(const FactorSpec& f, const Instrument& in) {
    // A factor without a positive member weight takes in no company by itself, but a record can
    // still name it explicitly.
    if (f.member_weight <= 0 || !f.members.is_object()) return false;
    if (f.members.value("all", false)) return true;
    // A sector entry settles the matter alone; calendars are looked at only when there is none.
    if (auto it = f.members.find("sector"); it != f.members.end()) return *it == in.sector;
    if (auto it = f.members.find("calendars"); it != f.members.end() && in.calendar) {
        for (const auto& id : *it)
            if (id == in.calendar->id) return true;
    }
    return false;
}

// A company moves with the world's markets and its own region as far as its beta says, with its
// sector, and for the rest on its own.
std::vector<Loading> company_loadings(const Instrument& in, const std::vector<FactorSpec>& factors,
                                      double volatility) {
    // Weights combine as squares. With volatility 0.30, beta 1.2, a market weight of 0.15 and a
    // sector weight of 0.12, the loadings are 0.18 and 0.12, shared is 0.0468, and the company's
    // own part is the root of 0.09 - 0.0468, about 0.208. At volatility 0.15 the shared part is
    // already too large, so the floor of 0.05 applies and the total ends above the record's
    // figure.
    const double beta = in.fundamentals.beta.value_or(1.0);
    std::vector<Loading> loadings;
    double shared = 0;
    for (const auto& f : factors) {
        if (!is_member(f, in)) continue;
        const bool market = !f.members.contains("sector");
        const double weight = f.member_weight * (market ? beta : 1.0);
        // The seed comes from the factor's name alone, so all members of a factor share it. The
        // lower-case prefix keeps the hashed text distinct from any symbol's, which is upper-cased
        // first.
        loadings.push_back(Loading{f.name, hash_text("factor " + f.name), f.clock, weight});
        shared += weight * weight;
    }
    // A company never moves only with others: at least a third of its volatility is its own.
    const double own =
        std::sqrt(std::max(volatility * volatility - shared, volatility * volatility / 9));
    loadings.push_back(Loading{in.symbol, in.seed, in.calendar, own});
    return loadings;
}

std::vector<FactorSpec> parse_factors(const json& doc, const Sessions& sessions) {
    std::vector<FactorSpec> factors;
    // Kept in a local because items() refers to the object it walks, and a temporary would be gone
    // before the loop ran.
    const json table = doc.value("factors", json::object());
    for (const auto& [name, f] : table.items()) {
        FactorSpec spec;
        spec.name = name;
        spec.clock = sessions.calendar(f.at("clock").get<std::string>());
        if (!spec.clock) throw std::runtime_error("universe: factor " + name + ": unknown clock");
        spec.member_weight = f.value("memberVol", 0.0);
        spec.members = f.value("members", json::object());
        factors.push_back(std::move(spec));
    }
    return factors;
}

// The reference points into the vector, so it holds only while the vector is left unchanged. The
// symbol serves the error message.
const FactorSpec& factor_named(const std::vector<FactorSpec>& factors, const std::string& name,
                               const std::string& symbol) {
    for (const auto& f : factors)
        if (f.name == name) return f;
    throw std::runtime_error("universe: " + symbol + ": unknown factor " + name);
}

Instrument parse_instrument(const json& r, const json& exchanges) {
    Instrument in;
    in.symbol = text_or(r, "symbol");
    if (in.symbol.empty()) throw std::runtime_error("universe: instrument without symbol");
    in.long_name = text_or(r, "name");
    // Names fall back in a chain: the short name to the long one, the common name to the short
    // one.
    in.short_name = text_or(r, "short", in.long_name);
    in.common_name = text_or(r, "common", in.short_name);
    in.quote_type = text_or(r, "type", "EQUITY");
    in.exchange = text_or(r, "exchange");
    in.exchange_name =
        exchanges.is_object() ? exchanges.value(in.exchange, in.exchange) : in.exchange;
    in.currency = text_or(r, "currency", "USD");
    in.units_per_financial = is_minor_unit(in.currency) ? 100.0 : 1.0;
    // The reporting currency defaults to the major unit: "GBp" gives "GBP", with 100 units of the
    // price currency to one of it.
    in.financial_currency = text_or(r, "financialCurrency", upper_ascii(in.currency));
    in.sector = text_or(r, "sector");
    in.industry = text_or(r, "industry");
    in.website = text_or(r, "website");
    in.business_summary = text_or(r, "summary");
    in.price_level = r.value("price", 0.0);
    // A missing price reads as 0 and is refused, which matters because summary_detail divides by
    // the price level.
    if (!(in.price_level > 0.0))
        throw std::runtime_error("universe: " + in.symbol + " has no price");
    in.volatility = r.value("vol", 0.3);
    in.drift = r.value("drift", in.quote_type == "EQUITY" || in.quote_type == "ETF" ? 0.07 : 0.0);
    in.decimals = r.value("decimals", default_decimals(in.quote_type, in.price_level));
    in.listed = parse_date(text_or(r, "since", "1995-01-03"));
    in.average_volume = r.value("avgVolume", 0.0);
    in.shares = optional_number(r, "shares");
    in.fund_yield = optional_number(r, "yield");
    in.fundamentals = parse_fundamentals(r);
    // Hashed in upper case, as the lookup key is, so respelling a symbol's case leaves its seed
    // alone. The complement gives a second seed that always differs from the first.
    in.seed = hash_text(upper_ascii(in.symbol));
    in.wiggle_seed = ~in.seed;
    return in;
}

// Explicit loadings, those of a tracked instrument, or a company's derived ones; the volatility
// is then the loadings' together.
void load_factors(Instrument& in, const json& r, const std::vector<FactorSpec>& factors,
                  const Universe& so_far) {
    const double own = r.value("idio", 0.0);
    if (auto tracks = r.find("tracks"); tracks != r.end()) {
        // The search covers only instruments already added, so a tracker must stand after its
        // target in the table and cannot track itself.
        const Instrument* target = so_far.find(tracks->get<std::string>());
        if (!target || target->loadings.empty())
            throw std::runtime_error("universe: " + in.symbol + " tracks an unknown instrument");
        const double ratio = r.value("ratio", 1.0);
        // Every loading is copied, the target's private one included, so the tracker follows the
        // target's own moves too. A ratio of 2 doubles each weight and the drift; a negative one
        // reverses them.
        for (Loading l : target->loadings) {
            l.weight *= ratio;
            in.loadings.push_back(l);
        }
        in.drift = target->drift * ratio;
        in.wiggle_seed = target->wiggle_seed;
    }
    const json explicit_factors = r.value("factors", json::object());
    for (const auto& [name, weight] : explicit_factors.items()) {
        const FactorSpec& f = factor_named(factors, name, in.symbol);
        // The seed text must be built exactly as in company_loadings, or the same factor would
        // have different seeds for different instruments. These loadings are added to any that
        // were copied from a tracked instrument.
        in.loadings.push_back(
            Loading{name, hash_text("factor " + name), f.clock, weight.get<double>()});
    }
    // Derived loadings apply only if nothing was tracked or named. Equities then get theirs from
    // factor membership, and other types a single private loading at the record's volatility.
    if (!in.loadings.empty()) {
        if (own > 0) in.loadings.push_back(Loading{in.symbol, in.seed, in.calendar, own});
    } else if (in.quote_type == "EQUITY") {
        in.loadings = company_loadings(in, factors, in.volatility);
    } else {
        in.loadings.push_back(Loading{in.symbol, in.seed, in.calendar, in.volatility});
    }
    // Replaces the record's volatility with the root of the summed squares, treating loadings as
    // independent: 0.18, 0.12 and 0.208 give about 0.30.
    double variance = 0;
    for (const auto& l : in.loadings) variance += l.weight * l.weight;
    in.volatility = std::sqrt(variance);
}

}  // namespace

// FNV-1a: stable across compilers and runs, unlike std::hash, so seeds survive restarts.
std::uint64_t hash_text(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned keeps the hash equal for non-ASCII text whether or not plain char
    // is signed. The multiplication wraps at 64 bits by design.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

Universe Universe::parse(std::string_view json_text, Sessions sessions) {
    const json doc = json::parse(json_text);
    const json& list = doc.at("instruments");
    const json exchanges = doc.value("exchanges", json::object());
    Universe universe;
    // Must precede parse_factors, whose specs keep the calendar pointers they obtain from this
    // object.
    universe.sessions_ = std::move(sessions);
    const auto factors = parse_factors(doc, universe.sessions_);
    for (const auto& record : list) {
        Instrument in = parse_instrument(record, exchanges);
        // Set before load_factors, which needs it for calendar membership and for the private
        // loading's clock.
        in.calendar = universe.sessions_.for_exchange(in.exchange);
        if (!in.calendar)
            throw std::runtime_error("universe: " + in.symbol + ": no calendar for its exchange");
        load_factors(in, record, factors, universe);
        auto key = upper_ascii(in.symbol);
        // The size before push_back is the index the new instrument is about to get. Indices are
        // stored instead of pointers because a growing vector moves its elements.
        if (!universe.by_upper_symbol_.emplace(key, universe.instruments_.size()).second) {
            throw std::runtime_error("universe: duplicate symbol " + in.symbol);
        }
        universe.instruments_.push_back(std::move(in));
    }
    return universe;
}

const Instrument* Universe::find(std::string_view symbol) const {
    // The symbol is tried as written first, so one listed with a dot is still found. Only after a
    // miss are dots changed to dashes: "brk.b" becomes "BRK.B", then "BRK-B".
    auto key = upper_ascii(symbol);
    auto it = by_upper_symbol_.find(key);
    if (it == by_upper_symbol_.end()) {
        // Share classes are written "BRK.B" by many and "BRK-B" by the feed.
        std::replace(key.begin(), key.end(), '.', '-');
        it = by_upper_symbol_.find(key);
    }
    return it == by_upper_symbol_.end() ? nullptr : &instruments_[it->second];
}

const Universe& bundled_universe() {
    // Initialisation of a local static runs once even with several threads calling. If parsing
    // throws, the next call tries again.
    static const Universe universe =
        Universe::parse(bundled_universe_json(), Sessions::parse(bundled_sessions_json()));
    return universe;
}

}  // namespace tarnvale::service::market
