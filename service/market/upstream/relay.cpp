// The relay of the public feed behind the provider interface. Every answer comes from the cache
// when it is fresh; a stale one is served at once while a fresh one is fetched; a missing one is
// waited for, and concurrent requests for one key wait for one fetch. Fetches run on the relay's
// own worker threads, paced and held off by Politeness, so a slow or refusing feed costs the
// service no more than the waits of the requests that have nothing cached to answer with. With a
// shared store the instances of a deployment share answers, fetches and hold-offs: a key is
// fetched by the instance holding its lease, and the others take its answer from the store.
#include <algorithm>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "http/api.hpp"
#include "market/provider.hpp"
#include "market/upstream/article_extract.hpp"
#include "market/upstream/cache.hpp"
#include "market/upstream/http.hpp"
#include "market/upstream/limits.hpp"
#include "market/upstream/politeness.hpp"
#include "market/upstream/records.hpp"
#include "market/upstream/session.hpp"
#include "market/upstream/shared.hpp"
#include "text.hpp"
#include "worker_pool.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using upstream::Cache;
using upstream::CacheEntry;
using upstream::Flights;
using upstream::HttpClient;
using upstream::HttpReply;
using upstream::HttpRequest;
using upstream::SharedStore;
using upstream::SteadyClock;

// How long each kind of answer is fresh. Quotes move by the second but the feed's are delayed
// anyway; a chart's last point moves as often as its interval; company facts change rarely.
constexpr auto kQuoteFresh = 5s;
constexpr auto kSummaryFresh = 10min;
constexpr auto kSearchFresh = 1min;
constexpr auto kNewsFresh = 1min;
constexpr auto kMoversFresh = 1min;
constexpr auto kArticleFresh = 30min;
constexpr auto kUnreadableArticleFresh = 2min;

// How long a key answered before keeps its last good answer while the feed leaves it out.
constexpr auto kLeftOutKept = 10min;

constexpr std::size_t kCacheEntries = 20000;
constexpr std::size_t kCacheBytes = 64u << 20;
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kSymbolsPerQuoteRequest = 50;
constexpr std::size_t kNewsFetched = 20;
constexpr std::size_t kSearchFetched = 10;
constexpr std::size_t kMoversFetched = 25;
constexpr std::size_t kKnownStories = 5000;
// How long a story another instance listed stays known to all of them.
constexpr auto kStoryKept = 24h;

// A request that has nothing cached waits this long for the feed, then gets no data.
constexpr auto kLongestWait = 12s;
// How often an instance looks for the answer of a key another instance holds the lease of.
constexpr auto kLeasePoll = 50ms;
constexpr auto kFeedTimeout = 8s;
constexpr auto kArticleBudget = 10s;
constexpr int kArticleRedirects = 3;
constexpr std::size_t kArticleBytes = 2u << 20;

struct Sampling {
    const char* range;
    const char* interval;
    SteadyClock::duration fresh;
};

// Intervals that give each range about as many points as the simulated market draws: it trades
// around the clock, the feed's exchanges mostly for six and a half hours a day.
Sampling sampling_of(ChartRange range) {
    switch (range) {
        case ChartRange::OneDay:
            return {"1d", "5m", 1min};
        case ChartRange::FiveDays:
            return {"5d", "15m", 5min};
        case ChartRange::OneMonth:
            return {"1mo", "30m", 10min};
        case ChartRange::SixMonths:
            return {"6mo", "1d", 30min};
        case ChartRange::OneYear:
            return {"1y", "1d", 30min};
        case ChartRange::FiveYears:
            return {"5y", "1wk", 1h};
        case ChartRange::Max:
            return {"max", "1mo", 1h};
    }
    return {"1y", "1d", 30min};
}

std::string escaped(std::string_view text) {
    return upstream::form_encode({{"x", std::string(text)}}).substr(2);
}

// What one fetch brought: the feed's answer (absent when it says there is no such thing) and
// how long that answer stays fresh. A fetch that failed brings nothing at all.
struct Fetched {
    std::optional<json> value;
    SteadyClock::duration fresh;
    std::optional<SteadyClock::time_point> left_out_since = std::nullopt;
};
using Fetch = std::function<std::optional<Fetched>()>;
// The answers fetched for some keys, by key; keys whose fetch failed are left out.
using Answers = std::vector<std::pair<std::string, Fetched>>;
using FetchKeys = std::function<Answers(const std::vector<std::string>&)>;

json unreadable(const char* reason) { return json{{"ok", false}, {"reason", reason}}; }

class UpstreamMarket final : public MarketProvider {
  public:
    explicit UpstreamMarket(const UpstreamOptions& options)
        : UpstreamMarket(options, origins_of(options.base)) {}

    bool answers_from_memory() const override { return false; }

    Lookup<json> quote(std::string_view symbol) const override {
        const auto entries = obtain_quotes({std::string(symbol)});
        if (!entries[0]) return unavailable(true);
        if (!entries[0]->value) return no_such_thing();
        json q = *entries[0]->value;
        q["symbol"] = std::string(symbol);
        return q;
    }

    Lookup<std::vector<json>> quotes(const std::vector<AskedSymbol>& symbols) const override {
        const auto entries = obtain_quotes(keys_of(symbols));
        std::vector<json> out;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (!entries[i] || !entries[i]->value) continue;
            out.push_back(*entries[i]->value);
            out.back()["symbol"] = symbols[i].asked;
        }
        if (out.empty() && std::find(entries.begin(), entries.end(), nullptr) != entries.end()) {
            return unavailable(true);
        }
        return out;
    }

    Result<Unit, NoRecord> append_quotes_text(
        std::string& out, const std::vector<AskedSymbol>& symbols) const override {
        const auto entries = obtain_quotes(keys_of(symbols));
        const bool none = std::none_of(entries.begin(), entries.end(),
                                       [](const auto& e) { return e && e->value; });
        if (none && std::find(entries.begin(), entries.end(), nullptr) != entries.end()) {
            return unavailable(true);
        }
        std::size_t room = 2;
        for (const auto& e : entries) room += e ? e->text.size() + 1 : 0;
        out.reserve(out.size() + room);
        out += '[';
        bool first = true;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const auto& e = entries[i];
            if (!e || !e->value) continue;
            if (!first) out += ',';
            first = false;
            // The record carries the symbol as asked; the feed's own spelling is kept serialised.
            if (e->value->at("symbol").get_ref<const std::string&>() == symbols[i].asked) {
                out += e->text;
            } else {
                json q = *e->value;
                q["symbol"] = symbols[i].asked;
                out += serialise_json(q);
            }
        }
        out += ']';
        return Unit{};
    }

    Lookup<std::vector<json>> chart(std::string_view symbol, ChartRange range) const override {
        const Sampling s = sampling_of(range);
        const std::string sym(symbol);
        const auto entry = obtain("chart:" + std::string(s.range) + ":" + sym, [this, sym, s] {
            std::string path = "/v8/finance/chart/" + escaped(sym) + "?range=" + s.range +
                               "&interval=" + s.interval +
                               "&includePrePost=false&events=div%7Csplit";
            return parse_reply(
                feed_get(path, false, upstream::kChartLimits), s.fresh,
                [s](const json& reply) {
                    auto points = upstream::chart_points(reply);
                    if (!points) return std::optional<json>();
                    return std::optional<json>(json(upstream::thinned(
                        std::move(*points), upstream::chart_points_cap(s.range))));
                },
                [&sym](const json& reply) { return upstream::chart_is_of(reply, sym); });
        });
        if (!entry) return unavailable(false);
        if (!entry->value) return no_such_thing();
        return entry->value->get<std::vector<json>>();
    }

    Lookup<json> summary(std::string_view symbol,
                         const std::vector<std::string>& modules) const override {
        const std::string sym(symbol);
        // All modules in one request, whichever a page asked for: the quote page asks for all.
        const auto entry = obtain("summary:" + sym, [this, sym] {
            std::string list = "price";
            for (const auto m : kSummaryModules) list += "," + std::string(m);
            std::string path = "/v10/finance/quoteSummary/" + escaped(sym) +
                               "?formatted=false&modules=" + escaped(list);
            const std::vector<std::string> all(std::begin(kSummaryModules),
                                               std::end(kSummaryModules));
            return parse_reply(
                feed_get(path, true, upstream::kSummaryLimits), kSummaryFresh,
                [all](const json& reply) { return upstream::summary_record(reply, all); });
        });
        if (!entry) return unavailable(true);
        if (!entry->value) return no_such_thing();
        json out = json::object();
        for (const auto& m : modules) {
            if (const auto it = entry->value->find(m); it != entry->value->end()) out[m] = *it;
        }
        return out;
    }

    std::vector<json> search(std::string_view text, std::size_t limit) const override {
        const std::string q(trim_ascii_whitespace(text));
        if (q.empty()) return {};
        const auto entry = obtain("search:" + lower_ascii(q), [this, q] {
            std::string path = "/v1/finance/search?q=" + escaped(q) +
                               "&quotesCount=" + std::to_string(kSearchFetched) +
                               "&newsCount=0&enableFuzzyQuery=false&lang=en-US&region=US";
            return parse_reply(feed_get(path, false, upstream::kSearchLimits), kSearchFresh,
                               [](const json& reply) {
                                   return std::optional<json>(
                                       json(upstream::search_results(reply, kSearchFetched)));
                               });
        });
        return first_of(entry, limit);
    }

    std::vector<json> movers(MoverType type, std::size_t count) const override {
        const char* id = type == MoverType::DayGainers  ? "day_gainers"
                         : type == MoverType::DayLosers ? "day_losers"
                                                        : "most_actives";
        const std::size_t fetched = std::max(count, kMoversFetched);
        const auto entry = obtain(
            "movers:" + std::string(id) + ":" + std::to_string(fetched), [this, id, fetched] {
                std::string path =
                    "/v1/finance/screener/predefined/saved?scrIds=" + std::string(id) +
                    "&count=" + std::to_string(fetched) + "&lang=en-US&region=US";
                return parse_reply(
                    feed_get(path, true, upstream::kMoverLimits), kMoversFresh,
                    [fetched](const json& r) {
                        return std::optional<json>(json(upstream::mover_items(r, fetched)));
                    });
            });
        return first_of(entry, count);
    }

    std::vector<json> news(std::string_view query, std::size_t limit) const override {
        const std::string q(trim_ascii_whitespace(query));
        if (q.empty()) return {};
        const std::size_t fetched = std::max(limit, kNewsFetched);
        const auto entry =
            obtain("news:" + std::to_string(fetched) + ":" + lower_ascii(q), [this, q, fetched] {
                std::string path = "/v1/finance/search?q=" + escaped(q) +
                                   "&quotesCount=0&newsCount=" + std::to_string(fetched) +
                                   "&lang=en-US&region=US";
                return parse_reply(feed_get(path, false, upstream::kSearchLimits), kNewsFresh,
                                   [this, fetched](const json& r) {
                                       auto items = upstream::news_items(r, fetched);
                                       remember_stories(items);
                                       return std::optional<json>(json(std::move(items)));
                                   });
            });
        return first_of(entry, limit);
    }

    std::optional<json> article(std::string_view uuid) const override {
        const auto item = known_story(std::string(uuid));
        if (!item) return std::nullopt;
        const auto entry = obtain("article:" + std::string(uuid), [this, item] {
            json content = read_article(item->value("link", ""));
            const auto fresh = content["ok"] == true ? kArticleFresh : kUnreadableArticleFresh;
            return std::optional<Fetched>(
                Fetched{json{{"item", *item}, {"article", content}}, fresh});
        });
        if (!entry || !entry->value) {
            return json{{"item", *item}, {"article", unreadable("fetch")}};
        }
        return *entry->value;
    }

  private:
    struct Origins {
        std::string site, crumb, api;
        std::optional<std::string> base;
    };

    static Origins origins_of(std::string base) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) {
            return {"https://finance.yahoo.com", "https://query1.finance.yahoo.com",
                    "https://query2.finance.yahoo.com", std::nullopt};
        }
        return {base, base, base, upstream::origin_of(base)};
    }

    UpstreamMarket(const UpstreamOptions& options, const Origins& origins)
        : api_(origins.api),
          api_key_(upstream::api_key(upstream::http_host_of(origins.api).value_or(origins.api))),
          base_origin_(origins.base),
          publisher_origin_(options.publisher_base.empty()
                                ? std::nullopt
                                : upstream::origin_of(options.publisher_base)),
          shared_(options.shared_cache.empty()
                      ? nullptr
                      : std::make_unique<SharedStore>(options.shared_cache, log_sink(options.log))),
          politeness_(options.rate, random_source(), log_sink(options.log), shared_.get()),
          cache_(kCacheEntries, kCacheBytes),
          feed_http_(true),
          page_http_(false),
          session_(feed_http_, politeness_, origins.site, origins.crumb, origins.base,
                   kFeedTimeout),
          workers_(kWorkers) {}

    static std::function<double()> random_source() {
        return [engine = std::make_shared<std::mt19937_64>(std::random_device{}()),
                mutex = std::make_shared<std::mutex>()] {
            std::lock_guard lock(*mutex);
            return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
        };
    }

    static std::function<void(const std::string&)> log_sink(
        std::function<void(const std::string&)> log) {
        if (log) return log;
        return [](const std::string& line) { std::cerr << "tarnvale-service: " << line << '\n'; };
    }

    std::vector<json> first_of(const std::shared_ptr<const CacheEntry>& entry,
                               std::size_t limit) const {
        if (!entry || !entry->value || !entry->value->is_array()) return {};
        std::vector<json> out;
        for (const auto& record : *entry->value) {
            if (out.size() >= limit) break;
            out.push_back(record);
        }
        return out;
    }

    // A JSON reply turned into a record; a 404 is the feed saying it has no such thing, any
    // other failure brings nothing (the stale entry, if any, stays), and so does an answer that
    // `answers_it` finds is not about what was asked.
    template <class Convert>
    static std::optional<Fetched> parse_reply(
        const HttpReply& reply, SteadyClock::duration fresh, Convert convert,
        const std::function<bool(const json&)>& answers_it = {}) {
        if (reply.status == 404) return Fetched{std::nullopt, fresh};
        if (reply.status != 200) return std::nullopt;
        const json parsed = json::parse(reply.body, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        if (answers_it && !answers_it(parsed)) return std::nullopt;
        return Fetched{convert(parsed), fresh};
    }

    // Nothing cached and nothing from the feed: it refused, failed or did not answer in time,
    // and asks to be left alone for as long as the API (and, for an endpoint that wants a crumb,
    // the session's handshake) is held off, when it is.
    Failed<NoRecord> unavailable(bool with_crumb) const {
        NoRecord why{true, std::nullopt};
        auto left = politeness_.holding_off(api_key_);
        if (with_crumb) {
            if (const auto handshake = politeness_.holding_off(upstream::kHandshakeKey)) {
                left = std::max(left.value_or(SteadyClock::duration::zero()), *handshake);
            }
        }
        if (left) why.retry_after = std::chrono::ceil<std::chrono::seconds>(*left);
        return {why};
    }

    static std::vector<std::string> keys_of(const std::vector<AskedSymbol>& symbols) {
        std::vector<std::string> keys;
        keys.reserve(symbols.size());
        for (const auto& s : symbols) keys.push_back(s.key);
        return keys;
    }

    std::shared_ptr<const CacheEntry> obtain(const std::string& key, Fetch fetch) const {
        const auto now = SteadyClock::now();
        auto entry = cache_.find(key);
        if (entry && entry->fresh(now)) return entry;
        std::shared_ptr<Flights::Flight> started;
        std::vector<std::string> started_keys;
        const auto flights = flights_.join({key}, started, started_keys);
        if (started) {
            workers_.post([this, key, fetch = std::move(fetch), started] {
                refresh({key}, [&fetch](const std::vector<std::string>& keys) {
                    Answers answers;
                    if (auto got = fetch()) answers.emplace_back(keys[0], std::move(*got));
                    return answers;
                });
                flights_.land(started, {key});
            });
        }
        if (entry) return entry;
        Flights::wait(*flights[0], now + kLongestWait);
        return cache_.find(key);
    }

    std::vector<std::shared_ptr<const CacheEntry>> obtain_quotes(
        const std::vector<std::string>& symbols) const {
        const auto now = SteadyClock::now();
        std::vector<std::string> keys(symbols.size()), wanted;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (!symbols[i].empty()) keys[i] = "quote:" + symbols[i];
        }
        auto entries = cache_.find_all(keys);
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (keys[i].empty()) continue;
            if ((!entries[i] || !entries[i]->fresh(now)) &&
                std::find(wanted.begin(), wanted.end(), keys[i]) == wanted.end()) {
                wanted.push_back(keys[i]);
            }
        }
        if (wanted.empty()) return entries;
        std::shared_ptr<Flights::Flight> started;
        std::vector<std::string> started_keys;
        const auto flights = flights_.join(wanted, started, started_keys);
        if (started) {
            workers_.post([this, started, started_keys] {
                refresh(started_keys, [this](const std::vector<std::string>& keys) {
                    return fetch_quotes(keys);
                });
                flights_.land(started, started_keys);
            });
        }
        const auto deadline = now + kLongestWait;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (entries[i] || keys[i].empty()) continue;
            const auto at = std::find(wanted.begin(), wanted.end(), keys[i]) - wanted.begin();
            Flights::wait(*flights[static_cast<std::size_t>(at)], deadline);
            entries[i] = cache_.find(keys[i]);
        }
        return entries;
    }

    // Quotes for "quote:SYMBOL" keys, a chunk of symbols per request; symbols the feed leaves
    // out of a good reply are remembered as having no data.
    Answers fetch_quotes(const std::vector<std::string>& keys) const {
        Answers answers;
        for (std::size_t start = 0; start < keys.size(); start += kSymbolsPerQuoteRequest) {
            const auto end = std::min(keys.size(), start + kSymbolsPerQuoteRequest);
            std::string list;
            for (std::size_t i = start; i < end; ++i) {
                if (!list.empty()) list += ',';
                list += keys[i].substr(6);
            }
            const auto reply = feed_get("/v7/finance/quote?symbols=" + escaped(list), true,
                                        upstream::kQuoteLimits);
            if (reply.status != 200) continue;
            const json parsed = json::parse(reply.body, nullptr, false);
            if (parsed.is_discarded()) continue;
            std::unordered_map<std::string, json> found;
            for (auto& q : upstream::quote_records(parsed)) {
                found.emplace("quote:" + upper_ascii(q["symbol"].get<std::string>()), std::move(q));
            }
            for (std::size_t i = start; i < end; ++i) {
                const auto it = found.find(keys[i]);
                answers.emplace_back(
                    keys[i],
                    Fetched{it == found.end() ? std::nullopt : std::optional(std::move(it->second)),
                            kQuoteFresh});
            }
        }
        return answers;
    }

    // Fresh answers for `keys` into the cache: fetched here, or with a shared store fetched by
    // whichever instance takes each key's lease.
    void refresh(const std::vector<std::string>& keys, const FetchKeys& fetch) const {
        const FetchKeys bridged = [this, &fetch](const std::vector<std::string>& asked) {
            Answers answers = fetch(asked);
            for (auto& [key, got] : answers) {
                if (!got.value) bridge(key, got);
            }
            return answers;
        };
        if (shared_) {
            refresh_through_store(keys, bridged);
        } else {
            keep(bridged(keys));
        }
    }

    // An answer that there is no such thing keeps the key's last good value a while.
    void bridge(const std::string& key, Fetched& got) const {
        auto kept = upstream::bridge_gap(cache_.find(key).get(), SteadyClock::now(), kLeftOutKept);
        got.value = std::move(kept.value);
        got.left_out_since = kept.left_out_since;
    }

    void keep(Answers answers) const {
        for (auto& [key, got] : answers) {
            cache_.store(key, std::move(got.value), got.fresh, got.left_out_since);
        }
    }

    // A key whose lease another instance holds is looked for until its answer is in the store,
    // or its lease runs out and is taken here, or the wait is too long. Whatever is left when the
    // store cannot be reached is fetched here alone.
    void refresh_through_store(const std::vector<std::string>& keys, const FetchKeys& fetch) const {
        const auto deadline = SteadyClock::now() + kLongestWait;
        std::vector<std::string> left = keys;
        while (!left.empty()) {
            const auto found = shared_->find(left);
            if (!found) return keep(fetch(left));
            std::vector<std::string> missing;
            for (std::size_t i = 0; i < left.size(); ++i) {
                const auto& answer = (*found)[i];
                if (answer && adopt(left[i], *answer)) continue;
                missing.push_back(left[i]);
            }
            if (missing.empty()) return;
            const auto taken = shared_->take(missing);
            if (!taken) return keep(fetch(missing));
            if (!taken->empty()) {
                // A lease is free again once its holder has stored the answer: one taken
                // between another's find and its take may have an answer already.
                std::vector<std::string> unanswered;
                const auto again = shared_->find(*taken);
                for (std::size_t i = 0; i < taken->size(); ++i) {
                    if (!again || !(*again)[i] || !adopt((*taken)[i], *(*again)[i])) {
                        unanswered.push_back((*taken)[i]);
                    }
                }
                Answers answers = unanswered.empty() ? Answers{} : fetch(unanswered);
                shared_->store(shared_items(answers));
                shared_->release(*taken);
                keep(std::move(answers));
            }
            left.clear();
            for (const auto& key : missing) {
                if (std::find(taken->begin(), taken->end(), key) == taken->end()) {
                    left.push_back(key);
                }
            }
            if (left.empty() || SteadyClock::now() + kLeasePoll >= deadline) return;
            std::this_thread::sleep_for(kLeasePoll);
        }
    }

    // The answers as the store keeps them, with each story of a news list on its own, so that
    // an article asked of any instance is one it knows.
    static std::vector<upstream::SharedStoreItem> shared_items(const Answers& answers) {
        std::vector<upstream::SharedStoreItem> items;
        for (const auto& [key, got] : answers) {
            items.push_back({key,
                             got.value ? std::optional(serialise_json(*got.value)) : std::nullopt,
                             got.fresh});
            if (!key.starts_with("news:") || !got.value) continue;
            for (const auto& item : *got.value) {
                items.push_back(
                    {"story:" + item.value("uuid", ""), serialise_json(item), kStoryKept});
            }
        }
        return items;
    }

    // Takes another instance's answer into the cache: a fresh one as the answer, a stale one
    // only where there is nothing better to serve meanwhile. True for a fresh one.
    bool adopt(const std::string& key, const upstream::SharedAnswer& answer) const {
        const bool fresh = answer.fresh_for > SteadyClock::duration::zero();
        if (!fresh && cache_.find(key)) return false;
        Fetched got{std::nullopt, fresh ? answer.fresh_for : SteadyClock::duration{}};
        if (answer.text) {
            json parsed = json::parse(*answer.text, nullptr, false);
            if (parsed.is_discarded()) return false;
            got.value = std::move(parsed);
        } else {
            bridge(key, got);
        }
        cache_.store(key, std::move(got.value), got.fresh, got.left_out_since);
        return fresh;
    }

    // A GET of the feed's API, with the session's crumb when the endpoint wants one. A crumb the
    // feed refuses is forgotten, and the refusal holds the API off: the next request after the
    // hold-off makes a new one. An answer past the endpoint's limits is no answer.
    HttpReply feed_get(const std::string& path, bool with_crumb,
                       const upstream::AnswerLimits& limits) const {
        std::string url = api_ + path;
        std::string used;
        if (with_crumb) {
            const auto c = session_.crumb();
            if (!c) return {};
            used = *c;
            url += (url.find('?') == std::string::npos ? "?crumb=" : "&crumb=") + escaped(used);
        }
        if (!politeness_.admit(api_key_)) return {};
        HttpRequest request{url, std::nullopt, limits.bytes, kFeedTimeout,
                            !upstream::is_at_origin(url, base_origin_)};
        request.whole = true;
        HttpReply reply = feed_http_.fetch(request);
        politeness_.record(api_key_, reply.status, reply.retry_after);
        if (reply.status == 200 && !upstream::json_within(reply.body, limits.values)) return {};
        if (with_crumb && refuses_crumb(reply)) {
            session_.forget(used);
            return {};
        }
        return reply;
    }

    // The publisher's page of a story, hop by hop so that every redirect is checked again, and
    // never to a private address: not even the configured feed's, whose answers are the feed's
    // and not a page; only a test's publisher named as such, at exactly its origin.
    json read_article(const std::string& link) const {
        const auto deadline = SteadyClock::now() + kArticleBudget;
        std::string url = link;
        for (int hop = 0; hop <= kArticleRedirects; ++hop) {
            const auto host = upstream::http_host_of(url);
            if (!host) return unreadable("fetch");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            if (left <= 0ms || !politeness_.admit(upstream::publisher_key(*host))) {
                return unreadable("fetch");
            }
            const bool trusted = upstream::is_at_origin(url, publisher_origin_);
            const HttpReply reply =
                page_http_.fetch(HttpRequest{url, std::nullopt, kArticleBytes, left, !trusted});
            politeness_.record(upstream::publisher_key(*host), reply.status, reply.retry_after);
            if (reply.status >= 300 && reply.status < 400) {
                if (reply.location.empty()) return unreadable("fetch");
                url = reply.location;
                continue;
            }
            if (reply.status != 200) return unreadable("fetch");
            const std::string type = lower_ascii(reply.content_type);
            if (!type.empty() && type.find("html") == std::string::npos) {
                return unreadable("extract");
            }
            const auto body = extract_article(page_as_utf8(reply.body, reply.content_type), url);
            if (!body) return unreadable("extract");
            json content{
                {"ok", true}, {"contentHtml", body->content_html}, {"length", body->length}};
            if (!body->title.empty()) content["title"] = body->title;
            return content;
        }
        return unreadable("fetch");
    }

    void remember_stories(const std::vector<json>& items) const {
        std::lock_guard lock(stories_mutex_);
        for (const auto& item : items) {
            const std::string uuid = item["uuid"];
            if (stories_.emplace(uuid, item).second) story_order_.push_back(uuid);
        }
        while (story_order_.size() > kKnownStories) {
            stories_.erase(story_order_.front());
            story_order_.pop_front();
        }
    }

    std::optional<json> known_story(const std::string& uuid) const {
        {
            std::lock_guard lock(stories_mutex_);
            const auto it = stories_.find(uuid);
            if (it != stories_.end()) return it->second;
        }
        if (!shared_) return std::nullopt;
        const auto found = shared_->find({"story:" + uuid});
        if (!found || !(*found)[0] || !(*found)[0]->text) return std::nullopt;
        json item = json::parse(*(*found)[0]->text, nullptr, false);
        if (item.is_discarded()) return std::nullopt;
        remember_stories({item});
        return item;
    }

    std::string api_;
    std::string api_key_;
    std::optional<std::string> base_origin_;
    std::optional<std::string> publisher_origin_;
    const std::unique_ptr<SharedStore> shared_;
    mutable upstream::Politeness politeness_;
    mutable Cache cache_;
    mutable Flights flights_;
    HttpClient feed_http_;
    HttpClient page_http_;
    mutable upstream::FeedSession session_;
    mutable std::mutex stories_mutex_;
    mutable std::unordered_map<std::string, json> stories_;
    mutable std::deque<std::string> story_order_;
    // Last, so that the workers stop before anything they use goes away.
    mutable WorkerPool workers_;
};

}  // namespace

std::shared_ptr<const MarketProvider> make_upstream_provider(UpstreamOptions options) {
    return std::make_shared<UpstreamMarket>(options);
}

}  // namespace tarnvale::service::market
