#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/symbol.hpp"
#include "result.hpp"

namespace tarnvale::service::market {

// The chart ranges the client offers, each with its own sampling interval.
enum class ChartRange { OneDay, FiveDays, OneMonth, SixMonths, OneYear, FiveYears, Max };
std::optional<ChartRange> parse_chart_range(std::string_view text);
// "1d, 5d, … or max", for the error that names the ranges a client may ask for.
std::string chart_range_choices();

enum class MoverType { DayGainers, DayLosers, MostActives };
std::optional<MoverType> parse_mover_type(std::string_view text);
std::string mover_type_choices();

// The summary modules a provider knows; a summary request may ask for any subset.
inline constexpr std::string_view kSummaryModules[] = {"assetProfile", "financialData",
                                                       "summaryDetail", "defaultKeyStatistics",
                                                       "recommendationTrend"};

// Why a lookup has no record: the provider knows no such thing, or (a relay) the source it asks
// cannot be asked now and has nothing kept to answer with, in which case `retry_after` says when
// to ask again where that is known.
struct NoRecord {
    bool unavailable = false;
    std::optional<std::chrono::seconds> retry_after;
    bool operator==(const NoRecord&) const = default;
};
template <class T>
using Lookup = Result<T, NoRecord>;
inline Failed<NoRecord> no_such_thing() { return {NoRecord{}}; }

// Market data as the service's routes hand it out. Records are the JSON objects the client reads,
// so a relay of an upstream feed can pass the feed's records through with little reshaping.
// Symbols arrive in their normal form (normalise_symbol); the routes refuse the others before a
// provider sees them. Implementations are called from many server threads at once.
class MarketProvider {
  public:
    virtual ~MarketProvider() = default;

    // A Quote whose `symbol` is `symbol` as given.
    virtual Lookup<nlohmann::json> quote(std::string_view symbol) const = 0;
    // Appends the quote of `symbol.key` carrying `symbol.asked` to `out` as JSON text, or appends
    // nothing and fails as quote() does. The quote page asks for it again and again, as the
    // batch asks for the same records; by default it serialises quote().
    virtual Result<Unit, NoRecord> append_quote_text(std::string& out,
                                                     const AskedSymbol& symbol) const;
    // Quotes in the order asked, each carrying its symbol as asked, leaving out symbols without
    // data; it fails only when it has none of them because its source is unavailable.
    virtual Lookup<std::vector<nlohmann::json>> quotes(
        const std::vector<AskedSymbol>& symbols) const;
    // Appends the same quotes to `out` as one JSON array in text, as the batch quote sends them,
    // or appends nothing and fails as quotes() does. Every dashboard and watchlist asks for it
    // again and again, so a provider may answer from records it has serialised already; by
    // default it serialises quotes().
    virtual Result<Unit, NoRecord> append_quotes_text(
        std::string& out, const std::vector<AskedSymbol>& symbols) const;
    // ChartPoints {t, c} and, where known, the bar's {o, h, l, v}, oldest first, one per time;
    // the last close is the quote's price.
    virtual Lookup<std::vector<nlohmann::json>> chart(std::string_view symbol,
                                                      ChartRange range) const = 0;
    // Appends the same points to `out` as one JSON array in text, as the chart reply sends them, or
    // appends nothing and fails as chart() does. Long ranges hold hundreds of bars of which only
    // the last still moves, so a provider may keep the others serialised; by default it serialises
    // chart().
    virtual Result<Unit, NoRecord> append_chart_text(std::string& out, std::string_view symbol,
                                                     ChartRange range) const;
    // A QuoteSummary holding those of `modules` that apply to the instrument.
    virtual Lookup<nlohmann::json> summary(std::string_view symbol,
                                           const std::vector<std::string>& modules) const = 0;
    // Appends the same summary to `out` as JSON text, or appends nothing and fails as summary()
    // does. By default it serialises summary().
    virtual Result<Unit, NoRecord> append_summary_text(
        std::string& out, std::string_view symbol, const std::vector<std::string>& modules) const;
    // SearchResults for typed text (symbol prefix or words of the name), best first.
    virtual std::vector<nlohmann::json> search(std::string_view text, std::size_t limit) const = 0;
    // Appends the same results to `out` as one JSON array in text; by default it serialises
    // search().
    virtual void append_search_text(std::string& out, std::string_view text,
                                    std::size_t limit) const;
    // Movers sorted as their type says, at most `count`.
    virtual std::vector<nlohmann::json> movers(MoverType type, std::size_t count) const = 0;
    // NewsItems, newest first, at most `limit`: market news for "stock market", else the
    // headlines of the symbol named by `query`.
    virtual std::vector<nlohmann::json> news(std::string_view query, std::size_t limit) const = 0;
    // An ArticlePayload {item, article} for a story's uuid.
    virtual std::optional<nlohmann::json> article(std::string_view uuid) const = 0;
    // The moment of the market the answers are made for, in the steps their figures change by:
    // within one moment every question has one answer, so its reply text may be kept for that
    // moment. None when answers depend on more than the clock (a relay's feed).
    virtual std::optional<std::int64_t> answer_moment() const { return std::nullopt; }
    // The same for search answers, which may change less often than the rest.
    virtual std::optional<std::int64_t> search_moment() const { return answer_moment(); }
    // Whether every answer comes from memory at once. A provider that may have to ask another
    // server first is called only where waiting holds up no connection's event loop.
    virtual bool answers_from_memory() const { return true; }
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The market simulated from the bundled instrument universe. Every figure is a function of the
// symbol and the clock's time alone, so it is the same on every call and every restart.
// Without a clock the system clock is used.
std::shared_ptr<const MarketProvider> make_simulated_provider(Clock clock = {});

struct UpstreamOptions {
    // One origin standing in for all of the feed's hosts (a test's loopback server); empty for
    // the feed's own hosts. The feed's requests may reach exactly this origin (scheme, host and
    // port) though it is private; article links never may.
    std::string base;
    double rate = 5;  // upstream requests per second, all hosts together
    // Where the relay reports its hold-offs, one line each; standard error when empty.
    std::function<void(const std::string&)> log;
    // A postgresql:// URL of the store that the instances of one deployment share their answers,
    // fetches and hold-offs through; empty for an instance on its own.
    std::string shared_cache;
    // One origin of article pages (a test's loopback publisher) that article links and their
    // redirects may reach, at exactly this origin, though it is private; empty for none.
    std::string publisher_base;
};

// The relay of the public feed (Yahoo Finance): its answers normalised into the records above,
// cached per kind, shared between concurrent requests and fetched politely.
std::shared_ptr<const MarketProvider> make_upstream_provider(UpstreamOptions options);

}  // namespace tarnvale::service::market
