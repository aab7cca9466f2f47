#include "market/routes.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "market/reply_cache.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSearchResults = 10;
constexpr int kMaxCount = 100;

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A whole number in [1, kMaxCount]; the fallback when the parameter is missing.
std::optional<std::size_t> count_parameter(const ApiRequest& request, std::string_view name,
                                           int fallback) {
    const auto text = request.query_value(name);
    if (!text) return static_cast<std::size_t>(fallback);
    int value = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || ptr != end || value < 1 || value > kMaxCount) return std::nullopt;
    return static_cast<std::size_t>(value);
}

std::string count_error(std::string_view name) {
    return "Parameter " + std::string(name) + " must be a whole number from 1 to " +
           std::to_string(kMaxCount);
}

// The reply for a lookup that found nothing: an unknown symbol, or a source that cannot be asked
// now, which a client must not take for the symbol's not existing.
ApiResponse no_record(const NoRecord& why, const std::string& symbol) {
    if (!why.unavailable) return error_reply(404, "Unknown symbol: " + symbol);
    ApiResponse reply = error_reply(503, "The market feed is unavailable; try again");
    if (why.retry_after) {
        reply.headers.emplace_back("Retry-After",
                                   std::to_string(std::max<long>(why.retry_after->count(), 1)));
    }
    return reply;
}

// The symbol of a path, in its normal form, or the 400 reply that refuses it before any
// provider or store sees it.
Checked<std::string> path_symbol(const ApiRequest& request) {
    auto key = normalise_symbol(request.params.at("symbol"));
    if (!key) {
        return refuse(400, "Invalid symbol: a symbol is 1 to " + std::to_string(kMaxSymbolLength) +
                               " printable ASCII characters without spaces or commas");
    }
    return std::move(*key);
}

// What each endpoint's kept texts may take at most. Every range of every instrument of the bundled
// universe comes to some 17 MB of charts: within a smaller budget the charts asked at random push
// each other out, and every request for one is made again.
constexpr std::size_t kChartCacheBytes = 32 << 20;
constexpr std::size_t kReplyCacheBytes = 4 << 20;

// Every client asks the same few questions again and again, and between two moments of the market
// their answers cannot change. A successful reply is kept for the moment it was made at, and only
// when that moment did not pass while it was being made, so a kept text is always the one the
// provider gives for it. Failures are not kept: what they are asked with is open-ended.
// `current` gives the moment the answers are made for: the provider's answer_moment, or for
// search its search_moment.
template <class Moment, class Make, class Worth>
ApiResponse kept_reply(Moment current, ReplyCache& cache, std::string key, Make make,
                       Worth worth_keeping) {
    const auto moment = current();
    if (!moment) return make();
    if (auto text = cache.find(key, *moment)) return text_reply(std::move(text));
    ApiResponse reply = make();
    if (reply.status != 200 || !worth_keeping(reply)) return reply;
    auto text = reply.text ? std::move(reply.text)
                           : std::make_shared<const std::string>(serialise_json(reply.body));
    if (current() == moment) cache.keep(std::move(key), *moment, kept_text(text));
    return text_reply(std::move(text));
}

template <class Make, class Worth>
ApiResponse kept_reply(const MarketProvider& provider, ReplyCache& cache, std::string key,
                       Make make, Worth worth_keeping) {
    return kept_reply([&] { return provider.answer_moment(); }, cache, std::move(key), make,
                      worth_keeping);
}

template <class Make>
ApiResponse kept_reply(const MarketProvider& provider, ReplyCache& cache, std::string key,
                       Make make) {
    return kept_reply(provider, cache, std::move(key), make,
                      [](const ApiResponse&) { return true; });
}

// The summary modules asked for as a set, in one character: a summary holds each module once
// whatever the order or repetition of the names asked.
char module_set(const std::vector<std::string>& modules) {
    unsigned bits = 0;
    for (const auto& m : modules) {
        const auto at = std::find(std::begin(kSummaryModules), std::end(kSummaryModules), m);
        bits |= 1u << (at - std::begin(kSummaryModules));
    }
    return static_cast<char>('A' + bits);
}

json to_array(std::vector<json> records) {
    json out = json::array();
    for (auto& r : records) out.push_back(std::move(r));
    return out;
}

}  // namespace

void register_market_routes(Router& router, std::shared_ptr<const MarketProvider> provider) {
    const Pace quote_pace = provider->answers_from_memory() ? Pace::Quick : Pace::MayWait;
    // Before /api/quote/{symbol}, which would otherwise take "batch" for a symbol.
    router.add(
        "GET", "/api/quote/batch",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto symbols = request.query_value("symbols");
            if (!symbols) return error_reply(400, "Parameter symbols is required");
            // Pages ask for all their symbols at once, however many; the transport's limit on the
            // request line is the only bound. Each page asks for its own list every few seconds.
            // A symbol that breaks the rule is left out, as one without data is.
            return kept_reply(*provider, *cache, *symbols, [&] {
                std::string body = R"({"quotes":)";
                const auto answered =
                    provider->append_quotes_text(body, asked_symbols(split_list(*symbols)));
                if (!answered) return no_record(answered.error(), *symbols);
                body += '}';
                return text_reply(std::move(body));
            });
        },
        quote_pace);

    router.add(
        "GET", "/api/quote/{symbol}",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto& symbol = request.params.at("symbol");
            const auto key = path_symbol(request);
            if (!key) return key.error();
            return kept_reply(*provider, *cache, symbol, [&] {
                // The one member a JSON object of one holds.
                std::string body = R"({"quote":)";
                const auto answered = provider->append_quote_text(body, {symbol, *key});
                if (!answered) return no_record(answered.error(), *key);
                body += '}';
                return text_reply(std::move(body));
            });
        },
        quote_pace);

    // Keys start with the parts taken from a closed set, so that no two questions share one.
    router.add(
        "GET", "/api/quote/{symbol}/chart",
        [provider,
         cache = std::make_shared<ReplyCache>(kChartCacheBytes)](const ApiRequest& request) {
            const auto& symbol = request.params.at("symbol");
            const auto key = path_symbol(request);
            if (!key) return key.error();
            const auto range_text = request.query_value("range");
            if (!range_text) return error_reply(400, "Parameter range is required");
            const auto range = parse_chart_range(*range_text);
            if (!range)
                return error_reply(
                    400, "Unknown range: " + *range_text + " (use " + chart_range_choices() + ")");
            return kept_reply(*provider, *cache, *range_text + '\n' + symbol, [&] {
                // The members in the order a JSON object writes them, sorted by name.
                std::string body = R"({"points":)";
                const auto answered = provider->append_chart_text(body, *key, *range);
                if (!answered) return no_record(answered.error(), *key);
                body += R"(,"range":)";
                body += serialise_json(*range_text);
                body += R"(,"symbol":)";
                body += serialise_json(symbol);
                body += '}';
                return text_reply(std::move(body));
            });
        },
        quote_pace);

    router.add(
        "GET", "/api/quote/{symbol}/summary",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto& symbol = request.params.at("symbol");
            const auto key = path_symbol(request);
            if (!key) return key.error();
            std::vector<std::string> modules(std::begin(kSummaryModules),
                                             std::end(kSummaryModules));
            if (const auto asked = request.query_value("modules")) {
                modules = split_list(*asked);
                for (const auto& m : modules) {
                    if (std::find(std::begin(kSummaryModules), std::end(kSummaryModules), m) ==
                        std::end(kSummaryModules)) {
                        return error_reply(400, "Unknown summary module: " + m);
                    }
                }
            }
            return kept_reply(*provider, *cache, module_set(modules) + symbol, [&] {
                std::string body = R"({"summary":)";
                const auto answered = provider->append_summary_text(body, *key, modules);
                if (!answered) return no_record(answered.error(), *key);
                body += '}';
                return text_reply(std::move(body));
            });
        },
        quote_pace);

    router.add(
        "GET", "/api/search",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto q = request.query_value("q");
            if (!q) return error_reply(400, "Parameter q is required");
            // Any text may be typed: what finds nothing is not kept, the budget bounds the rest.
            return kept_reply(
                [&] { return provider->search_moment(); }, *cache, *q,
                [&] {
                    std::string body = R"({"results":)";
                    provider->append_search_text(body, *q, kMaxSearchResults);
                    body += '}';
                    return text_reply(std::move(body));
                },
                [](const ApiResponse& reply) { return *reply.text != R"({"results":[]})"; });
        },
        quote_pace);

    router.add(
        "GET", "/api/movers",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto type_text = request.query_value("type");
            if (!type_text) return error_reply(400, "Parameter type is required");
            const auto type = parse_mover_type(*type_text);
            if (!type)
                return error_reply(
                    400, "Unknown type: " + *type_text + " (use " + mover_type_choices() + ")");
            const auto count = count_parameter(request, "count", 10);
            if (!count) return error_reply(400, count_error("count"));
            return kept_reply(*provider, *cache, *type_text + '\n' + std::to_string(*count), [&] {
                return json_reply(json{{"type", *type_text},
                                       {"items", to_array(provider->movers(*type, *count))}});
            });
        },
        quote_pace);

    router.add(
        "GET", "/api/news",
        [provider,
         cache = std::make_shared<ReplyCache>(kReplyCacheBytes)](const ApiRequest& request) {
            const auto q = request.query_value("q");
            if (!q) return error_reply(400, "Parameter q is required");
            const auto limit = count_parameter(request, "limit", 10);
            if (!limit) return error_reply(400, count_error("limit"));
            // Any text may be asked; only what names news (the market, a symbol) is kept.
            return kept_reply(
                *provider, *cache, std::to_string(*limit) + '\n' + *q,
                [&] {
                    return json_reply(json{{"items", to_array(provider->news(*q, *limit))}});
                },
                [](const ApiResponse& reply) { return !reply.body.at("items").empty(); });
        },
        quote_pace);

    router.add(
        "GET", "/api/news/article/{uuid}",
        [provider](const ApiRequest& request) {
            const auto& uuid = request.params.at("uuid");
            auto payload = provider->article(uuid);
            if (!payload) return error_reply(404, "Article not found");
            return json_reply(std::move(*payload));
        },
        quote_pace);
}

void register_status_route(Router& router, std::string_view market, std::string_view version) {
    const std::string body =
        serialise_json(json{{"market", std::string(market)}, {"version", std::string(version)}});
    router.add(
        "GET", "/api/status", [body](const ApiRequest&) { return text_reply(body); }, Pace::Quick);
}

}  // namespace tarnvale::service::market
