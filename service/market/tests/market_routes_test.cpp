/*
 * Sends requests through an in-process Router to the market routes and checks the status, the JSON
 * shape and the error text of what comes back. All tests but one share a fixture whose simulated
 * provider reads a fixed clock, so a quote and a chart fetched one after the other describe the
 * same moment and can be compared exactly. The remaining test builds two routers over one provider
 * and a clock it can move, one of them through a forwarding wrapper, and requires both to give the
 * same text at each moment.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "http/api.hpp"
#include "market/provider.hpp"
#include "market/routes.hpp"
#include "test_clock.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;

// GoogleTest constructs a new fixture for each test, so each one starts with newly registered
// routes and a provider of its own. Nothing a route keeps from one test can reach another.
class MarketRoutes : public ::testing::Test {
  protected:
    MarketRoutes() {
        register_market_routes(router_,
                               make_simulated_provider(testing::fixed_clock(testing::kMoment)));
    }

    // Path segments come raw, as on the wire; query values come decoded, as the server hands them.
    ApiResponse get(std::string path, std::map<std::string, std::string> query = {},
                    std::string method = "GET") const {
        ApiRequest request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.query = std::move(query);
        // The request is moved into dispatch and must not be read afterwards.
        ApiResponse reply = router_.dispatch(std::move(request));
        // Replies sent as text already are read back as the client would read them.
        if (reply.text) reply.body = json::parse(*reply.text);
        // Both kinds of reply leave here with body filled, so the tests read body and need not
        // know which form a route chose. Text that is not valid JSON makes json::parse throw,
        // which fails the test.
        return reply;
    }

    Router router_;
};

// Walks each endpoint once with good parameters. ASSERT guards the status of most replies, because
// indexing into an error body would only bury the real cause under later failures.
TEST_F(MarketRoutes, AnswerEveryEndpointWithTheRecordsTheClientReads) {
    const auto quote = get("/api/quote/AAPL");
    ASSERT_EQ(quote.status, 200);
    EXPECT_EQ(quote.body["quote"]["symbol"], "AAPL");
    EXPECT_TRUE(quote.body["quote"]["regularMarketPrice"].is_number());

    const auto chart = get("/api/quote/AAPL/chart", {{"range", "5d"}});
    ASSERT_EQ(chart.status, 200);
    // The last chart point has to carry the quoted price itself, compared exactly and without a
    // tolerance. It holds only because both replies come from the same fixed moment.
    EXPECT_EQ(chart.body["points"].back()["c"], quote.body["quote"]["regularMarketPrice"]);

    const auto summary = get("/api/quote/AAPL/summary");
    ASSERT_EQ(summary.status, 200);
    // With no modules parameter the summary must hold each module in kSummaryModules. With the
    // parameter it holds just those asked for, so the two named below give a size of 2.
    for (const auto& module : kSummaryModules)
        EXPECT_TRUE(summary.body["summary"].contains(module)) << module;
    const auto some = get("/api/quote/AAPL/summary", {{"modules", "financialData,assetProfile"}});
    EXPECT_EQ(some.body["summary"].size(), 2u);

    const auto search = get("/api/search", {{"q", "micro"}});
    ASSERT_EQ(search.status, 200);
    EXPECT_FALSE(search.body["results"].empty());
    // No limit is passed here, so 10 is the most the route returns by itself.
    EXPECT_LE(search.body["results"].size(), 10u);

    for (const char* type : {"day_gainers", "day_losers", "most_actives"}) {
        const auto movers = get("/api/movers", {{"type", type}, {"count", "7"}});
        ASSERT_EQ(movers.status, 200) << type;
        EXPECT_EQ(movers.body["items"].size(), 7u) << type;
    }

    // The limits stay strings because they go into the query as they are. std::stoul turns the
    // same string into the expected count, so "12" must give exactly 12 items.
    for (const char* limit : {"4", "8", "10", "12", "20"}) {
        const auto news = get("/api/news", {{"q", "stock market"}, {"limit", limit}});
        ASSERT_EQ(news.status, 200);
        EXPECT_EQ(news.body["items"].size(), std::stoul(limit));
    }
    // The article route needs an id that exists, so one is taken from a listing first.
    // get<std::string>() copies it out before the temporary reply is destroyed.
    const auto uuid = get("/api/news", {{"q", "AAPL"}, {"limit", "1"}})
                          .body["items"][0]["uuid"]
                          .get<std::string>();
    const auto article = get("/api/news/article/" + uuid);
    ASSERT_EQ(article.status, 200);
    EXPECT_EQ(article.body["item"]["uuid"], uuid);
    // Only the presence of "ok" is checked, since an article may be listed and still have no
    // readable body.
    EXPECT_TRUE(article.body["article"].contains("ok"));
}

// %5E stands for ^ and %3D for =, so "/api/quote/%5EGSPC" has to find "^GSPC". Dots and hyphens
// need no escape and must pass through as part of the symbol. The chart and summary routes are
// asked too, because there the symbol is followed by another segment.
TEST_F(MarketRoutes, DecodePercentEncodedSymbolsInPaths) {
    struct Case {
        const char* path;
        const char* symbol;
    } cases[] = {{"/api/quote/%5EGSPC", "^GSPC"},
                 {"/api/quote/EURUSD%3DX", "EURUSD=X"},
                 {"/api/quote/BRK.B", "BRK.B"},
                 {"/api/quote/DX-Y.NYB", "DX-Y.NYB"}};
    for (const auto& c : cases) {
        const auto reply = get(c.path);
        ASSERT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.body["quote"]["symbol"], c.symbol);
    }
    EXPECT_EQ(get("/api/quote/EURUSD%3DX/chart", {{"range", "1d"}}).status, 200);
    EXPECT_EQ(get("/api/quote/%5ETNX/summary").status, 200);
}

TEST_F(MarketRoutes, BatchKeepsEachSymbolAsRequestedAndLeavesOutUnknownOnes) {
    // Six entries go in: one is unknown and one, between the two commas, is empty, so four quotes
    // come back. They keep the order of the request, and "aapl" keeps its lower case instead of
    // turning into "AAPL".
    const auto reply = get("/api/quote/batch", {{"symbols", "^GSPC,CL=F,NOSUCH,aapl,,EURUSD=X"}});
    ASSERT_EQ(reply.status, 200);
    std::vector<std::string> symbols;
    for (const auto& q : reply.body["quotes"]) symbols.push_back(q["symbol"]);
    EXPECT_EQ(symbols, (std::vector<std::string>{"^GSPC", "CL=F", "aapl", "EURUSD=X"}));

    // The list has 301 entries, one unknown followed by 300 times the same symbol. Expecting
    // exactly 300 quotes shows that repeats are not merged and that the length is not capped at
    // that size.
    std::string long_list = "NOSUCH";
    for (int i = 0; i < 300; ++i) long_list += ",AAPL";
    EXPECT_EQ(get("/api/quote/batch", {{"symbols", long_list}}).body["quotes"].size(), 300u)
        << "a watchlist of any length gets its quotes in one request";

    // A symbols parameter that is present but empty gives an empty array, while leaving the
    // parameter out is a 400 in the table of the next test. "quotes" must be [] and not null or
    // absent.
    EXPECT_EQ(get("/api/quote/batch", {{"symbols", ""}}).body["quotes"], json::array());
    EXPECT_EQ(get("/api/quote/batch", {{"symbols", "NOSUCH"}}).body["quotes"], json::array());
}

TEST_F(MarketRoutes, RejectBadParametersAndUnknownThingsWithReadableErrors) {
    // Each row is one request that must fail. A well-formed request for something that does not
    // exist gives 404, and a missing or unusable parameter gives 400. The number rows cover zero,
    // a sign, words, trailing text as in "10x", one past a bound (101) and a value too big for 32
    // bits. In the last row %2F decodes to a slash, yet the id has to stay one segment and end as
    // a plain 404.
    struct Case {
        const char* name;
        std::string path;
        std::map<std::string, std::string> query;
        int status;
    } cases[] = {
        {"unknown quote", "/api/quote/NOSUCH", {}, 404},
        {"unknown chart", "/api/quote/NOSUCH/chart", {{"range", "1d"}}, 404},
        {"unknown summary", "/api/quote/NOSUCH/summary", {}, 404},
        {"chart without range", "/api/quote/AAPL/chart", {}, 400},
        {"chart with unknown range", "/api/quote/AAPL/chart", {{"range", "2y"}}, 400},
        {"chart range is case-sensitive", "/api/quote/AAPL/chart", {{"range", "1D"}}, 400},
        {"unknown summary module", "/api/quote/AAPL/summary", {{"modules", "price"}}, 400},
        {"batch without symbols", "/api/quote/batch", {}, 400},
        {"search without q", "/api/search", {}, 400},
        {"movers without type", "/api/movers", {{"count", "10"}}, 400},
        {"movers of unknown type", "/api/movers", {{"type", "day_winners"}, {"count", "10"}}, 400},
        {"movers count zero", "/api/movers", {{"type", "day_gainers"}, {"count", "0"}}, 400},
        {"movers count negative", "/api/movers", {{"type", "day_gainers"}, {"count", "-3"}}, 400},
        {"movers count not a number",
         "/api/movers",
         {{"type", "day_gainers"}, {"count", "ten"}},
         400},
        {"movers count with trailing text",
         "/api/movers",
         {{"type", "day_gainers"}, {"count", "10x"}},
         400},
        {"movers count too large", "/api/movers", {{"type", "day_gainers"}, {"count", "101"}}, 400},
        {"news without q", "/api/news", {{"limit", "10"}}, 400},
        {"news limit zero", "/api/news", {{"q", "stock market"}, {"limit", "0"}}, 400},
        {"news limit huge", "/api/news", {{"q", "stock market"}, {"limit", "99999999999"}}, 400},
        {"unknown article", "/api/news/article/00000000-0000-0000-0000-000000000000", {}, 404},
        {"malformed article id", "/api/news/article/..%2F..%2Fetc", {}, 404},
    };
    // EXPECT on the status lets the remaining rows run after a mismatch. ASSERT on "error" ends
    // the test instead, because the next line reads that string.
    for (const auto& c : cases) {
        const auto reply = get(c.path, c.query);
        EXPECT_EQ(reply.status, c.status) << c.name;
        ASSERT_TRUE(reply.body.contains("error")) << c.name;
        EXPECT_FALSE(reply.body["error"].get<std::string>().empty()) << c.name;
    }
    // The path is a known one, so the wrong method has to be told apart from an unknown path: 405,
    // not 404.
    EXPECT_EQ(get("/api/quote/AAPL", {}, "POST").status, 405);
    EXPECT_EQ(get("/api/movers", {{"type", "day_gainers"}}).body["items"].size(), 10u)
        << "count defaults to 10";
}

TEST_F(MarketRoutes, UnknownRangesAndMoverTypesAreToldTheChoices) {
    // The wording is compared in full. The message repeats the rejected value and lists the
    // accepted ones, so adding a range or a mover type means changing these strings too.
    EXPECT_EQ(get("/api/quote/AAPL/chart", {{"range", "2y"}}).body["error"],
              "Unknown range: 2y (use 1d, 5d, 1mo, 6mo, 1y, 5y or max)");
    EXPECT_EQ(get("/api/movers", {{"type", "day_winners"}, {"count", "10"}}).body["error"],
              "Unknown type: day_winners (use day_gainers, day_losers or most_actives)");
}

// The simulated market with nothing kept: every reply is made afresh from the provider.
class Unkept final : public MarketProvider {
  public:
    // Each override only forwards, so the routes see the same data through a different
    // MarketProvider type. A virtual method added to MarketProvider with a default body needs a
    // forward here as well, or this wrapper would answer with the default and not with the wrapped
    // market's result.
    explicit Unkept(std::shared_ptr<const MarketProvider> market) : market_(std::move(market)) {}
    Lookup<json> quote(std::string_view symbol) const override { return market_->quote(symbol); }
    Lookup<std::vector<json>> chart(std::string_view symbol, ChartRange range) const override {
        return market_->chart(symbol, range);
    }
    Lookup<json> summary(std::string_view symbol,
                         const std::vector<std::string>& modules) const override {
        return market_->summary(symbol, modules);
    }
    std::vector<json> search(std::string_view text, std::size_t limit) const override {
        return market_->search(text, limit);
    }
    std::vector<json> movers(MoverType type, std::size_t count) const override {
        return market_->movers(type, count);
    }
    std::vector<json> news(std::string_view query, std::size_t limit) const override {
        return market_->news(query, limit);
    }
    std::optional<json> article(std::string_view uuid) const override {
        return market_->article(uuid);
    }

  private:
    // Ownership is shared, because the same provider is also registered directly with the other
    // router.
    std::shared_ptr<const MarketProvider> market_;
};

// Both routers draw on one provider and one clock, so a difference between their replies can only
// come from how the routes treat the wrapped and the unwrapped provider.
TEST(KeptReplies, AreByteForByteTheRepliesMadeAfreshAtEveryMomentTheClockShows) {
    testing::SettableClock clock;
    const auto market = make_simulated_provider(clock.clock());
    Router kept;
    Router afresh;
    register_market_routes(kept, market);
    register_market_routes(afresh, std::make_shared<Unkept>(market));
    // Puts the status and the body into one string, so a single comparison covers both. A reply
    // that has no text is serialised here, which lets it be compared byte for byte with one that
    // was sent as text.
    auto text = [](const Router& router, const std::string& path,
                   const std::map<std::string, std::string>& query) {
        ApiRequest request;
        request.method = "GET";
        request.path = path;
        request.query = query;
        const ApiResponse reply = router.dispatch(std::move(request));
        return std::to_string(reply.status) + ' ' +
               (reply.text ? *reply.text : serialise_json(reply.body));
    };
    // Several rows are near twins: one symbol in two spellings, one symbol over all seven ranges,
    // the same modules in another order and with a repeat. A reply kept under too coarse a key
    // would turn up as the answer to its neighbour.
    struct Case {
        std::string path;
        std::map<std::string, std::string> query;
    } cases[] = {
        {"/api/quote/AAPL", {}},
        {"/api/quote/aapl", {}},
        {"/api/quote/NOSUCH", {}},
        {"/api/quote/batch", {{"symbols", "AAPL,aapl,NOSUCH,^GSPC"}}},
        {"/api/quote/AAPL/chart", {{"range", "1d"}}},
        {"/api/quote/aapl/chart", {{"range", "1d"}}},
        {"/api/quote/AAPL/chart", {{"range", "1y"}}},
        {"/api/quote/AAPL/chart", {{"range", "5d"}}},
        {"/api/quote/AAPL/chart", {{"range", "1mo"}}},
        {"/api/quote/AAPL/chart", {{"range", "6mo"}}},
        {"/api/quote/AAPL/chart", {{"range", "5y"}}},
        {"/api/quote/AAPL/chart", {{"range", "max"}}},
        {"/api/quote/SHEL.L/chart", {{"range", "1d"}}},
        {"/api/quote/%5EN225/chart", {{"range", "5d"}}},
        {"/api/quote/NOSUCH/chart", {{"range", "1d"}}},
        {"/api/quote/AAPL/summary", {}},
        {"/api/quote/AAPL/summary", {{"modules", "financialData,assetProfile"}}},
        {"/api/quote/AAPL/summary", {{"modules", "assetProfile,financialData,assetProfile"}}},
        {"/api/quote/MSFT/summary", {{"modules", "financialData,assetProfile"}}},
        {"/api/quote/%5EGSPC/summary", {}},
        {"/api/quote/SHEL.L/summary", {}},
        {"/api/search", {{"q", "a"}}},
        {"/api/search", {{"q", " Micro "}}},
        {"/api/search", {{"q", "xyzzy"}}},
        {"/api/movers", {{"type", "day_gainers"}}},
        {"/api/movers", {{"type", "most_actives"}, {"count", "3"}}},
        {"/api/news", {{"q", "stock market"}, {"limit", "4"}}},
        {"/api/news", {{"q", "AAPL"}}},
        {"/api/news", {{"q", "NOSUCH"}}},
    };
    const std::string first_quote = text(kept, "/api/quote/AAPL", {});
    // Seconds apart within a session, past the close of a five-minute bar, an hour on, after the
    // close and a second later, a day on, a month on, and back to where it began: the charts' kept
    // bars must give way to every span a range gains or loses.
    const std::vector<std::int64_t> steps = {1, 2, 283, 3600, 6 * 3600, 1, 86400, 31 * 86400};
    // The first move is 0, so the starting moment is compared before the clock runs. The steps add
    // up to 2790287 seconds, and the last move takes exactly that away, which puts the clock back
    // where it began.
    std::vector<std::int64_t> moves = {0};
    moves.insert(moves.end(), steps.begin(), steps.end());
    moves.push_back(-std::accumulate(steps.begin(), steps.end(), std::int64_t{0}));
    for (std::int64_t step : moves) {
        *clock.now += step;
        // Asking twice at each moment covers both a reply made for the first time and one that may
        // already be kept.
        for (int ask = 0; ask < 2; ++ask) {
            for (const auto& c : cases) {
                EXPECT_EQ(text(kept, c.path, c.query), text(afresh, c.path, c.query))
                    << c.path << " at " << *clock.now;
            }
        }
    }
    // After the round trip the clock shows its first moment again, so the text must be the one
    // recorded before the loop and not anything left over from a later moment.
    EXPECT_EQ(text(kept, "/api/quote/AAPL", {}), first_quote);
    *clock.now += 1;
    EXPECT_NE(text(kept, "/api/quote/AAPL", {}), first_quote)
        << "the price moves from one second to the next, so a stale text would show";
}

// Unlike a quote, chart or summary, where an unknown symbol gives 404, news treats its q as a
// search that may find nothing.
TEST_F(MarketRoutes, UnknownSymbolNewsIsAnEmptyListNotAFailure) {
    const auto reply = get("/api/news", {{"q", "NOSUCH"}, {"limit", "4"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["items"], json::array());
}

}  // namespace
}  // namespace tarnvale::service::market
