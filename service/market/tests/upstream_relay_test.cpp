// The upstream relay through the real binary, against a loopback stand-in for the feed that
// replays the recorded replies: the records the pages read, the feed's traps, the sharing of
// fetches, the session handshake, the hold-offs and the article reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The order of the members matters. The feed is built first because the service's arguments need
// its origin and publisher addresses, and it is destroyed last, so the service never outlives the
// feed it calls. The default rate of 200 is high enough that pacing does not shape the tests which
// are about something else.
struct Relay {
    FakeUpstream feed;
    ServiceProcess service;

    explicit Relay(std::vector<std::string> extra = {}, const std::string& rate = "200")
        : service(args(feed, std::move(extra), rate)) {}

    // Static because it runs while `service` is still being constructed, and so takes the feed as
    // a parameter. Naming the publisher's origin is what lets the article reader fetch from the
    // loopback host; the test that starts the service without that flag sees the same articles
    // fail.
    static std::vector<std::string> args(const FakeUpstream& feed, std::vector<std::string> extra,
                                         const std::string& rate) {
        std::vector<std::string> all = {
            "--market",        "upstream", "--upstream-base",           feed.origin(),
            "--upstream-rate", rate,       "--upstream-publisher-base", feed.publisher()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Reads the service's error output as it stands at the call, so it must come after the
    // requests whose messages are counted.
    int count_in_log(const std::string& part) const {
        const std::string log = service.error_output();
        int n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }
};

// The most requests the feed received within any one second.
std::size_t busiest_second(const FakeUpstream& feed) {
    // Arrival times are in milliseconds. They are sorted first because the sliding window below
    // only works on rising times.
    std::vector<double> at = feed.stats()["arrivals"].get<std::vector<double>>();
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    // For each arrival as the end of a window, `first` moves up until less than 1000 ms lies
    // between the two, and what remains is counted. With arrivals at 0, 400 and 1000, the last one
    // pushes out the first, so the answer is 2: requests exactly a second apart do not share a
    // second.
    for (std::size_t first = 0, last = 0; last < at.size(); ++last) {
        while (at[last] - at[first] >= 1000.0) ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

// A field wrapped as an object with "raw" is told from other objects, because the pages read the
// two differently. Whole and fractional numbers are one kind, so 330 on one side and 330.5 on the
// other agree.
std::string kind_of(const json& value) {
    if (value.is_object()) return value.contains("raw") ? "wrapped" : "object";
    if (value.is_number()) return "number";
    return value.type_name();
}

// Every field the simulated record has, the relayed one has too, with a value of the same kind.
void expect_shape_of(const json& simulated, const json& relayed, const std::string& what) {
    ASSERT_TRUE(simulated.is_object()) << what << ": " << simulated;
    ASSERT_TRUE(relayed.is_object()) << what << ": " << relayed;
    // The check goes one way: fields that only the relayed record has are not reported. A failed
    // ASSERT leaves just this function, and the calling test goes on with its next block.
    for (const auto& [field, value] : simulated.items()) {
        ASSERT_TRUE(relayed.contains(field)) << what << " lacks " << field << ": " << relayed;
        EXPECT_EQ(kind_of(relayed[field]), kind_of(value)) << what << "." << field;
    }
}

TEST(UpstreamRelay, RecordsHaveTheSimulatedProvidersShapeFieldForField) {
    Relay relay;
    // Tuesday 22:00 in New York, after the post-market, as the recorded quotes were taken.
    ServiceProcess simulated({"--market-time", "1772593200"});
    // Asks both services for the same path, requires the same status, and returns the two bodies
    // for the caller to compare. The unknown symbols at the end of this test rely on that status
    // check.
    auto both = [&](const std::string& path) {
        const auto s = simulated.get(path);
        const auto r = relay.service.get(path);
        EXPECT_EQ(r.status, s.status) << path << ": " << r.body;
        return std::pair{s.json(), r.json()};
    };
    {
        auto [s, r] = both("/api/quote/AAPL");
        expect_shape_of(s["quote"], r["quote"], "quote");
    }
    {
        auto [s, r] = both("/api/quote/batch?symbols=AAPL,msft,NOSUCH");
        // The unknown symbol is left out without failing the batch, so two of three remain and
        // index 1 is the one asked for in lower case.
        ASSERT_EQ(r["quotes"].size(), 2u) << r;
        EXPECT_EQ(r["quotes"][1]["symbol"], "msft") << "each symbol as it was asked";
        expect_shape_of(s["quotes"][1], r["quotes"][1], "batch quote");
    }
    for (const char* range : {"1d", "5d", "1mo", "6mo", "1y", "5y", "max"}) {
        auto [s, r] = both(std::string("/api/quote/AAPL/chart?range=") + range);
        ASSERT_GT(r["points"].size(), 50u) << range;
        expect_shape_of(s["points"][0], r["points"][0], std::string("chart ") + range);
        for (std::size_t i = 1; i < r["points"].size(); ++i) {
            // Strictly rising, so a repeated time fails as well as one out of order.
            ASSERT_LT(r["points"][i - 1]["t"], r["points"][i]["t"]) << range;
        }
    }
    {
        auto [s, r] = both("/api/quote/AAPL/summary");
        for (const char* module : {"assetProfile", "financialData", "summaryDetail",
                                   "defaultKeyStatistics", "recommendationTrend"}) {
            ASSERT_TRUE(r["summary"].contains(module)) << module;
            for (const auto& [field, value] : r["summary"][module].items()) {
                // Only fields that both sides have are compared, so a field one provider lacks is
                // no failure here. The trend is a list, whose rows are checked by their counts
                // below.
                if (s["summary"][module].contains(field) && field != "trend") {
                    EXPECT_EQ(kind_of(value), kind_of(s["summary"][module][field]))
                        << module << "." << field;
                }
            }
        }
        const json& row = r["summary"]["recommendationTrend"]["trend"][0];
        for (const char* count : {"strongBuy", "buy", "hold", "sell", "strongSell"}) {
            EXPECT_EQ(kind_of(row[count]),
                      kind_of(s["summary"]["recommendationTrend"]["trend"][0][count]))
                << "trend row " << count;
        }
        // The simulated body is not needed; `both` has already compared the statuses. The relayed
        // summary must hold the one module asked for and none of the others.
        auto [ms, mr] = both("/api/quote/AAPL/summary?modules=summaryDetail");
        EXPECT_EQ(mr["summary"].size(), 1u);
    }
    {
        auto [s, r] = both("/api/search?q=nvda");
        ASSERT_FALSE(r["results"].empty());
        // The expected shape is written out by hand: only the kinds of these values count, so each
        // merely says that the field must be a text.
        expect_shape_of(json{{"symbol", ""},
                             {"shortname", ""},
                             {"longname", ""},
                             {"quoteType", ""},
                             {"exchange", ""}},
                        r["results"][0], "search result");
    }
    {
        auto [s, r] = both("/api/movers?type=day_losers&count=10");
        ASSERT_EQ(r["items"].size(), 10u);
        expect_shape_of(s["items"][0], r["items"][0], "mover");
    }
    {
        auto [s, r] = both("/api/news?q=AAPL&limit=4");
        ASSERT_EQ(r["items"].size(), 4u);
        for (const char* field : {"uuid", "title", "publisher", "providerPublishTime"}) {
            EXPECT_EQ(kind_of(r["items"][0][field]), kind_of(s["items"][0][field])) << field;
        }
        // The simulated stories point nowhere; the feed's lead to their publishers.
        EXPECT_TRUE(r["items"][0]["link"].is_string());
        // The story's id is taken from the list just fetched, so the article route is asked for a
        // story the service has already seen in its news.
        const std::string uuid = r["items"][0]["uuid"];
        const auto article = relay.service.get("/api/news/article/" + uuid).json();
        EXPECT_EQ(article["item"]["uuid"], uuid);
        EXPECT_EQ(article["article"]["ok"], true) << article;
        EXPECT_TRUE(article["article"]["contentHtml"].is_string());
        EXPECT_TRUE(article["article"]["length"].is_number());
    }
    for (const char* path : {"/api/quote/NOSUCH", "/api/quote/NOSUCH/chart?range=1d",
                             "/api/quote/NOSUCH/summary", "/api/news/article/no-such-story"}) {
        auto [s, r] = both(path);
        EXPECT_TRUE(r["error"].is_string()) << path;
    }
}

TEST(UpstreamRelay, TheFeedsTrapsGiveTheRightFiguresThroughTheService) {
    Relay relay;
    // The answer follows the order of the request, which the indices below depend on: 0 is OCDO.L,
    // 1 is BTC-USD and 2 is AAPL.
    const auto batch =
        relay.service.get("/api/quote/batch?symbols=OCDO.L,BTC-USD,AAPL").json()["quotes"];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["currency"], "GBp");
    EXPECT_EQ(batch[0]["financialCurrency"], "GBP");
    EXPECT_DOUBLE_EQ(batch[0]["regularMarketPrice"].get<double>(), 260.4);
    EXPECT_DOUBLE_EQ(batch[0]["epsTrailingTwelveMonths"].get<double>(), -30);
    EXPECT_DOUBLE_EQ(batch[1]["regularMarketChange"].get<double>(), -1621.8984);
    EXPECT_DOUBLE_EQ(batch[2]["regularMarketChangePercent"].get<double>(), 1.02022);
    EXPECT_DOUBLE_EQ(batch[2]["dividendYield"].get<double>(), 0.0033);

    const auto lucy = relay.service.get("/api/quote/LUCYW/chart?range=1d");
    EXPECT_EQ(lucy.status, 200);
    EXPECT_EQ(lucy.json()["points"], json::array()) << "no timestamps: an empty chart";
    const auto chart = relay.service.get("/api/quote/AAPL/chart?range=1y").json()["points"];
    for (const auto& p : chart) {
        const double c = p["c"];
        // A close that already has two decimals is unchanged by rounding to hundredths, as 164.32
        // is; any further decimal would make the two sides differ.
        EXPECT_DOUBLE_EQ(c, std::round(c * 100) / 100) << "rounded to the price hint";
    }
    const auto detail =
        relay.service.get("/api/quote/AAPL/summary").json()["summary"]["summaryDetail"];
    EXPECT_DOUBLE_EQ(detail["fiveYearAvgDividendYield"]["raw"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(detail["dividendYield"]["raw"].get<double>(), 0.0033000002);
    const auto hits = relay.service.get("/api/search?q=AAPL").json()["results"];
    for (const auto& hit : hits) EXPECT_TRUE(hit["symbol"].is_string()) << hit;

    // The feed's modules carry fields no record names, new ones included: none pass through.
    const auto summary = relay.service.get("/api/quote/AAPL/summary").json()["summary"];
    EXPECT_FALSE(summary["financialData"].contains("x")) << summary["financialData"];
    EXPECT_FALSE(summary["financialData"].contains("maxAge"));
    EXPECT_FALSE(summary["assetProfile"].contains("companyOfficers"));
    EXPECT_FALSE(summary["summaryDetail"].contains("currency"));
    EXPECT_FALSE(summary["recommendationTrend"]["trend"][0].contains("period"));
    EXPECT_EQ(summary["assetProfile"]["sector"], "Technology");
}

// Waits until the feed has received more than `before` quote requests and the relay has had a
// moment to keep the answer.
void await_quote_request(const FakeUpstream& feed, int before) {
    // Waits at most 100 times 20 ms, about two seconds, and then returns without failing. If the
    // feed was never asked again, it is for the caller's own checks to show it.
    for (int i = 0; i < 100 && feed.requests("/v7/finance/quote") <= before; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
}

TEST(UpstreamRelay, QuotesAnsweredBeforeOutliveAnEmptyOrPartialAnswer) {
    Relay relay;
    const std::string batch = "/api/quote/batch?symbols=AAPL,MSFT,SAP.DE";
    const json first = relay.service.get(batch).json()["quotes"];
    ASSERT_EQ(first.size(), 3u) << first;
    // A list under "missing" names the symbols the feed leaves out; true makes it leave out all of
    // them. Either way the feed answers normally, so the relay cannot take it for an outage.
    const struct {
        const char* name;
        json missing;
    } cases[] = {{"a partial answer", json::array({"MSFT"})}, {"an empty answer", true}};
    for (const auto& c : cases) {
        relay.feed.mode({{"missing", c.missing}});
        std::this_thread::sleep_for(5500ms);  // past the quotes' freshness
        // The count is taken before the request below, as that request sets off the new fetch;
        // taken afterwards, it might already include the fetch and the wait would run to its
        // limit.
        const int before = relay.feed.requests("/v7/finance/quote");
        relay.service.get(batch);  // answered stale while the feed is asked again
        await_quote_request(relay.feed, before);
        // The second read is the one that matters: by now the lacking answer has arrived, and it
        // must not have replaced or removed the quotes kept earlier. The time is compared too, so
        // an old price cannot pass for a new one.
        const json after = relay.service.get(batch).json()["quotes"];
        ASSERT_EQ(after.size(), 3u) << c.name << ": " << after;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(after[i]["symbol"], first[i]["symbol"]) << c.name;
            EXPECT_EQ(after[i]["regularMarketPrice"], first[i]["regularMarketPrice"]) << c.name;
            EXPECT_EQ(after[i]["regularMarketTime"], first[i]["regularMarketTime"])
                << c.name << ": served with the time it was current";
        }
        const auto single = relay.service.get("/api/quote/MSFT");
        EXPECT_EQ(single.status, 200) << c.name << ": " << single.body;
    }
    // The feed is still in the last case's mode and leaves everything out. Unlike MSFT, this
    // symbol has no earlier answer to fall back on.
    EXPECT_EQ(relay.service.get("/api/quote/NVDA").status, 404)
        << "a symbol never answered is unknown while the feed leaves it out";
}

TEST(UpstreamRelay, AnUnreachableFeedIsAnOutageNotAnUnknownSymbol) {
    Relay relay;
    // Both answers are fetched while the feed still works, one unknown symbol and one quote, since
    // the end of the test checks that each is remembered through the outage.
    ASSERT_EQ(relay.service.get("/api/quote/NOSUCH").status, 404);
    ASSERT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
    relay.feed.mode({{"hangUp", true}});
    for (const char* path : {"/api/quote/NVDA", "/api/quote/NVDA/chart?range=1d",
                             "/api/quote/NVDA/summary", "/api/quote/batch?symbols=NVDA,TSLA"}) {
        const auto reply = relay.service.get(path);
        EXPECT_EQ(reply.status, 503) << path << ": " << reply.body;
        EXPECT_EQ(reply.json()["error"], "The market feed is unavailable; try again") << path;
        // A connection that breaks off does not start a hold-off, so there is no waiting time to
        // report. After a refusal the same 503 does carry the header, as the 429 test shows.
        EXPECT_EQ(reply.header("retry-after"), "") << path << ": no hold-off, no wait to name";
    }
    // One symbol kept and one that cannot be fetched: the batch answers with what it has. It
    // becomes a 503 only when, as in the loop above, nothing asked for is at hand.
    const auto some = relay.service.get("/api/quote/batch?symbols=AAPL,NVDA");
    EXPECT_EQ(some.status, 200) << "what is kept is answered: " << some.body;
    EXPECT_EQ(some.json()["quotes"].size(), 1u) << some.body;
    std::this_thread::sleep_for(5500ms);  // past the freshness of the unknown symbol's answer
    EXPECT_EQ(relay.service.get("/api/quote/NOSUCH").status, 404)
        << "the feed said it does not exist, and has not said otherwise since";
    EXPECT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
}

TEST(UpstreamRelay, AChartOfAnotherInstrumentIsAFailedAnswer) {
    Relay relay;
    // In this mode the feed names MSFT in its charts whatever was asked. The request for MSFT then
    // succeeds in the same mode, which shows that the mismatch, and not the mode, made the first
    // one fail.
    relay.feed.mode({{"chartSymbol", "MSFT"}});
    const auto wrong = relay.service.get("/api/quote/AAPL/chart?range=1d");
    EXPECT_EQ(wrong.status, 503) << wrong.body;
    const auto right = relay.service.get("/api/quote/MSFT/chart?range=1d");
    ASSERT_EQ(right.status, 200) << right.body;
    EXPECT_FALSE(right.json()["points"].empty());
}

TEST(UpstreamRelay, FiftyConcurrentRequestsForOneSymbolMakeOneUpstreamRequest) {
    Relay relay;
    // The delay keeps the first fetch under way while the other clients arrive, so they have to
    // join it. Clients that come after it has ended find the answer in the cache.
    relay.feed.mode({{"delayMs", 400}});
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            // Odd clients ask for the single quote and even ones for a batch of one, so both
            // routes must share the same fetch. `i` is captured by value because the loop goes on
            // changing it while the threads run.
            const auto path = i % 2 ? "/api/quote/MSFT" : "/api/quote/batch?symbols=MSFT";
            const auto reply = relay.service.get(path);
            if (reply.status == 200 && reply.body.find("\"MSFT\"") != std::string::npos) {
                ++answered;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(relay.feed.requests("/v7/finance/quote"), 1) << relay.feed.stats();

    clients.clear();
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&] { relay.service.get("/api/quote/MSFT/chart?range=5d"); });
    }
    for (auto& c : clients) c.join();
    // The feed is still slow here, so the fifty chart requests overlap in the same way; charts
    // share their fetches as quotes do.
    EXPECT_EQ(relay.feed.requests("/v8/finance/chart/MSFT"), 1);
}

TEST(UpstreamRelay, ARefusalHoldsTheFeedOffWhileTheCacheStillAnswers) {
    Relay relay;
    const auto fresh = relay.service.get("/api/quote/AAPL");
    ASSERT_EQ(fresh.status, 200);
    relay.feed.mode({{"status", 429}, {"path", "/v7"}});
    std::this_thread::sleep_for(5500ms);  // past the quote's freshness
    const int before = relay.feed.requests("/v7/finance/quote");
    // The first of these reads finds the quote stale and sets off a new fetch, which is refused.
    // The others follow within a fraction of a second, inside the hold-off, and must be answered
    // from the cache without asking the feed.
    for (int i = 0; i < 10; ++i) {
        const auto stale = relay.service.get("/api/quote/AAPL");
        ASSERT_EQ(stale.status, 200) << stale.body;
        EXPECT_EQ(stale.json()["quote"]["regularMarketPrice"],
                  fresh.json()["quote"]["regularMarketPrice"]);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(relay.feed.requests("/v7/finance/quote"), before + 1)
        << "one refusal, then the feed is left alone";
    // Nothing cached: an outage of the feed, not an unknown symbol, and never the feed's page.
    const auto none = relay.service.get("/api/quote/NVDA");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.json()["error"], "The market feed is unavailable; try again") << none.body;
    EXPECT_EQ(none.header("retry-after"), "1") << "the rest of the first hold-off";

    std::this_thread::sleep_for(1100ms);  // past the first hold-off, which is at most a second
    // The wait above matters here: during the hold-off from the quote's refusal the chart would
    // fail without reaching the feed, and the 503 from the feed would be neither met nor logged.
    relay.feed.mode({{"status", 503}, {"path", "/v8"}});
    const auto chart = relay.service.get("/api/quote/AAPL/chart?range=1d");
    EXPECT_EQ(chart.status, 503);
    // The client gets the service's own message; the text of the feed's error answer must not be
    // handed on.
    EXPECT_EQ(chart.body.find("secret internals"), std::string::npos) << chart.body;
    const auto news = relay.service.get("/api/news?q=AAPL&limit=4");
    EXPECT_EQ(news.status, 200) << "lists answer empty";

    const std::string log = relay.service.error_output();
    auto count = [&log](const std::string& part) {
        int n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // One line for each refusal, not for each request: ten quote reads and the failed NVDA request
    // add up to a single 429 in the log.
    EXPECT_EQ(count("answered 429"), 1) << log;
    EXPECT_EQ(count("answered 503"), 1) << log;
}

TEST(UpstreamRelay, ASlowFeedHoldsUpOnlyTheRequestsThatHaveNothingCached) {
    Relay relay;
    ASSERT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
    // Thirty seconds is longer than the relay waits, so the charts end with a 503. Only /v8 is
    // slow, and the quote was fetched before the delay began.
    relay.feed.mode({{"delayMs", 30000}, {"path", "/v8"}});
    std::atomic<int> charts_done{0};
    std::vector<std::thread> waiting;
    // Two ranges of one symbol are two different charts, so they are not joined into one fetch;
    // the count of 2 at the end depends on that.
    for (const char* range : {"1d", "5d"}) {
        waiting.emplace_back([&, range] {
            const auto reply =
                relay.service.get(std::string("/api/quote/AAPL/chart?range=") + range);
            EXPECT_EQ(reply.status, 503) << "given up on, as an outage: " << reply.body;
            ++charts_done;
        });
    }
    // Gives both chart requests time to reach the feed, so the two calls below really run while
    // they wait.
    std::this_thread::sleep_for(300ms);
    // Cached quotes and the account routes still answer meanwhile.
    EXPECT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
    // Nobody is logged in, so 401 is the normal answer of this route. It shows that the service
    // still handles requests that have nothing to do with the feed.
    EXPECT_EQ(relay.service.get("/api/auth/me").status, 401);
    // Gives the two checks above their meaning: had a chart already finished, they would not prove
    // that other requests get through meanwhile. The counter is atomic because the waiting threads
    // raise it.
    EXPECT_EQ(charts_done, 0) << "the charts were still waiting for the feed";
    for (auto& t : waiting) t.join();
    EXPECT_EQ(charts_done, 2);
    EXPECT_EQ(relay.feed.requests("/v8/finance/chart/AAPL"), 2);
}

TEST(UpstreamRelay, TheCrumbIsFetchedOnceAndReplacedWhenTheFeedRefusesIt) {
    Relay relay;
    // Makes the feed ask for consent first, so the first quote has to go through the whole
    // handshake: session page, consent page, session page again, and then the crumb. The summary,
    // the movers and the batch after it must reuse that one crumb.
    relay.feed.mode({{"consent", true}});
    EXPECT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
    EXPECT_EQ(relay.service.get("/api/quote/AAPL/summary").status, 200);
    EXPECT_EQ(relay.service.get("/api/movers?type=most_actives&count=10").status, 200);
    EXPECT_EQ(relay.service.get("/api/quote/batch?symbols=MSFT,BTC-USD").status, 200);
    auto stats = relay.feed.stats();
    EXPECT_EQ(stats["crumbsIssued"], 1) << stats;
    EXPECT_EQ(stats["requests"]["/quote/AAPL"], 2) << "refused once for want of consent";
    EXPECT_EQ(stats["requests"]["/consent"], 2) << "the consent page read and answered";

    // The refusal holds the API off like any other; the first request after it renews the crumb.
    relay.feed.mode({{"expireCrumb", true}});
    // The request that meets the expired crumb is not retried within itself; it fails and starts
    // the hold-off. NVDA was not asked for before, so no kept quote can hide the failure.
    EXPECT_NE(relay.service.get("/api/quote/NVDA").status, 200);
    std::this_thread::sleep_for(1100ms);  // the first hold-off is at most a second
    const auto after = relay.service.get("/api/quote/NVDA");
    EXPECT_EQ(after.status, 200) << after.body;
    stats = relay.feed.stats();
    EXPECT_EQ(stats["crumbsIssued"], 2) << stats;
    // The last quote request the feed saw carries NVDA alone, so the renewed session served just
    // what was asked.
    EXPECT_EQ(stats["quoteSymbols"].back(), json::array({"NVDA"}));
}

TEST(UpstreamRelay, ARefusedHandshakeIsTriedOncePerHoldOffHoweverManyAskMeanwhile) {
    Relay relay;
    relay.feed.mode({{"status", 401}, {"path", "/v1/test/getcrumb"}});
    std::vector<std::thread> clients;
    // Twelve different symbols, so the sharing of fetches for one symbol cannot explain a single
    // handshake: the handshake itself must be shared. The ten requests that follow arrive one by
    // one during the hold-off and must not start another.
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back([&, i] {
            EXPECT_NE(relay.service.get("/api/quote/Q" + std::to_string(i)).status, 200);
        });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(relay.service.get("/api/quote/R" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(relay.feed.requests("/v1/test/getcrumb"), 1) << relay.feed.stats();
    EXPECT_EQ(relay.feed.requests("/quote/AAPL"), 1) << relay.feed.stats();
    EXPECT_EQ(relay.count_in_log("answered 401; holding off"), 1) << relay.service.error_output();

    std::this_thread::sleep_for(1100ms);  // past the first hold-off, which is at most a second
    // Once the hold-off is over, the first of these tries the handshake again and is refused, and
    // the new hold-off stops the other four. That makes two crumb requests in all, not six.
    for (int i = 0; i < 5; ++i) relay.service.get("/api/quote/T" + std::to_string(i));
    EXPECT_EQ(relay.feed.requests("/v1/test/getcrumb"), 2) << relay.feed.stats();
}

TEST(UpstreamRelay, RefusedSessionsHoldTheApiOffLikeATooManyRequests) {
    for (const int status : {401, 403}) {
        // A new feed and service for each status, so the hold-off and the log of 401 cannot affect
        // 403.
        Relay relay;
        // Completes the handshake while the feed is willing, so the refusal below meets the data
        // request and not the fetching of the crumb.
        ASSERT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
        relay.feed.mode({{"status", status}, {"path", "/v7"}});
        EXPECT_NE(relay.service.get("/api/quote/MSFT").status, 200) << status;
        // The chart wants no crumb: only the hold-off keeps it from the feed.
        EXPECT_NE(relay.service.get("/api/quote/NVDA/chart?range=1d").status, 200) << status;
        EXPECT_EQ(relay.feed.requests("/v8/finance/chart/NVDA"), 0) << status;
        EXPECT_EQ(relay.count_in_log("answered " + std::to_string(status) + "; holding off"), 1)
            << relay.service.error_output();
    }
}

TEST(UpstreamRelay, TheApiTheSessionPagesAndThePublishersAreHeldOffApart) {
    struct Case {
        const char* what;
        json mode;
        std::string refused;                                     // a request the refusal fails
        std::vector<std::pair<std::string, std::string>> still;  // answered, and what it reached
    };
    // In the consent case the quote is refused but the chart is still answered: charts want no
    // crumb, so a hold-off of the session pages must not stop them.
    const std::vector<Case> cases = {
        {"a publisher",
         {{"status", 429}, {"path", "/articles/"}},
         "/api/news/article/page-boilerplate",
         {{"/api/quote/AAPL", "/v7/finance/quote"},
          {"/api/quote/AAPL/chart?range=1d", "/v8/finance/chart/AAPL"}}},
        {"the API",
         {{"status", 429}, {"path", "/v8"}},
         "/api/quote/AAPL/chart?range=1d",
         {{"/api/news/article/page-boilerplate", "/articles/news-with-boilerplate.html"}}},
        {"the consent page",
         {{"status", 429}, {"path", "/consent"}, {"consent", true}},
         "/api/quote/AAPL",
         {{"/api/quote/AAPL/chart?range=1d", "/v8/finance/chart/AAPL"},
          {"/api/news/article/page-boilerplate", "/articles/news-with-boilerplate.html"}}},
    };
    for (const auto& c : cases) {
        Relay relay;
        // Fetched before the refusal is switched on, so that the service knows the articles asked
        // for by id below; an id it has not heard of gets a 404.
        ASSERT_EQ(relay.service.get("/api/news?q=articles&limit=20").status, 200);
        relay.feed.mode(c.mode);
        const auto refused = relay.service.get(c.refused);
        // A refused API request shows as a status other than 200, but an article that cannot be
        // read comes with status 200 and "ok" false. The second half is evaluated only for a 200.
        const bool failed = refused.status != 200 || refused.json()["article"]["ok"] == false;
        EXPECT_TRUE(failed) << c.what << ": " << refused.body;
        // The feed answers everything again, so from here only a hold-off kept by the relay itself
        // could stop a request.
        relay.feed.mode(json::object());
        for (const auto& [path, reached] : c.still) {
            const int before = relay.feed.requests(reached);
            const auto reply = relay.service.get(path);
            EXPECT_EQ(reply.status, 200) << c.what << " held off " << path;
            // Exactly one more request proves that the answer came from the feed. A status of 200
            // alone could also come from something the service had kept.
            EXPECT_EQ(relay.feed.requests(reached), before + 1) << c.what << " held off " << path;
        }
    }
}

TEST(UpstreamRelay, NoSecondHoldsMoreRequestsThanTheRate) {
    Relay relay({}, "5");
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            // Sixteen different symbols, so nothing is shared or cached, and charts need no
            // handshake that would add requests of its own.
            const auto path = "/api/quote/S" + std::to_string(i) + "/chart?range=1d";
            if (relay.service.get(path).status == 200) ++answered;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 16);
    // The window slides, so a burst across the turn of a second counts as well. At five to a
    // window the sixteenth request comes at least three seconds after the first, and yet all
    // sixteen are answered: the rate makes requests wait, it does not turn them away.
    EXPECT_LE(busiest_second(relay.feed), 5u) << relay.feed.stats()["arrivals"];
}

TEST(UpstreamRelay, HostileAnswersAreRefusedBeforeTheyGrowInMemory) {
    Relay relay;
    ASSERT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
    // From here: the start's own peak (a password hash's memory) is not the feed's doing.
    relay.service.reset_peak_resident();
    // Sends sixteen requests at once, each for a symbol of its own so that none share a fetch: the
    // memory taken by one answer is multiplied by sixteen. Neither kind of answer may end in a
    // 200. The body is cut to 200 characters so that a failure does not flood the test's output.
    const auto hostile = [&](const json& mode, const std::string& path_of_symbol) {
        relay.feed.mode(mode);
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; ++i) {
            clients.emplace_back([&, i] {
                const auto path = std::string("/api/quote/H") + std::to_string(i) + path_of_symbol;
                const auto reply = relay.service.get(path);
                EXPECT_NE(reply.status, 200) << mode << path << ": " << reply.body.substr(0, 200);
            });
        }
        for (auto& c : clients) c.join();
    };
    // Small objects without end: cut at the cap, and a cut answer is never parsed.
    hostile({{"endless", true}, {"path", "/v7"}}, "");
    // A valid chart of 400,000 points, 7 MB: far more than any range has.
    hostile({{"chartPoints", 400000}, {"path", "/v8"}}, "/chart?range=1d");
    const std::size_t peak = relay.service.peak_resident_bytes();
    // 100 << 20 is 104,857,600 bytes. Sixteen whole bodies of 7 MB would come to 112 MB before any
    // parsing, so holding them all in full would already break the bound.
    EXPECT_LT(peak, 100u << 20) << peak / (1 << 20) << " MB";

    // The largest honest answer fits: a batch of fifty quotes.
    relay.feed.mode(json::object());
    std::string fifty;
    // Builds "B0,B1" and so on up to B49; the comma goes before each name but the first, so no
    // empty symbol ends the list.
    for (int i = 0; i < 50; ++i) fifty += (i ? ",B" : "B") + std::to_string(i);
    const auto batch = relay.service.get("/api/quote/batch?symbols=" + fifty);
    EXPECT_EQ(batch.json()["quotes"].size(), 50u) << batch.body.substr(0, 200);

    // Denser than the range's interval, though within the bounds: thinned to the range's cap,
    // over the whole range.
    relay.feed.mode({{"chartPoints", 5000}});
    const auto dense = relay.service.get("/api/quote/DENSE/chart?range=1d");
    ASSERT_EQ(dense.status, 200) << dense.body.substr(0, 200);
    const auto points = dense.json()["points"];
    EXPECT_EQ(points.size(), 300u);
    // The feed's points lie 300 seconds apart, so 5000 of them span 4999 times 300, or 1,499,700
    // seconds. The 300 points left must span the same, which rules out simply cutting the list
    // short.
    EXPECT_EQ(points.back()["t"].get<double>() - points.front()["t"].get<double>(), 4999 * 300.0)
        << "the first and the last point kept";
}

TEST(UpstreamRelay, AFeedThatRefusesTheCrumbGivesNoDataUntilItRelents) {
    Relay relay;
    relay.feed.mode({{"status", 429}, {"path", "/v1/test/getcrumb"}});
    // A quote needs the crumb, so the refused handshake alone makes it fail, although the quote
    // route of the feed would answer.
    const auto refused = relay.service.get("/api/quote/AAPL");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body.find("Too Many"), std::string::npos) << refused.body;
    relay.feed.mode(json::object());
    std::this_thread::sleep_for(1100ms);  // the first hold-off is at most a second
    EXPECT_EQ(relay.service.get("/api/quote/AAPL").status, 200);
}

TEST(UpstreamRelay, ArticlesAreReadSafelyWithinBounds) {
    Relay relay;
    // The list has to be asked for first: it is how the service learns the ids and links that the
    // cases below request, and an id it never saw gets a 404, as the last line checks.
    ASSERT_EQ(relay.service.get("/api/news?q=articles&limit=20").json()["items"].size(), 13u);
    struct Case {
        const char* uuid;
        bool ok;
        // Read in two ways: for a case that is ok it is a passage that must occur in the article's
        // HTML, otherwise it is the exact reason. The reason keeps a page that could not be
        // fetched apart from one that gave no article.
        const char* reason_or_text;
    } cases[] = {
        {"page-boilerplate", true, "Shares of the largest chipmakers"},
        {"page-latin1", true, "séance de mardi"},
        {"page-huge", true, "Inventories shrink"},
        {"page-redirected", true, "Inventories shrink"},
        {"page-none", false, "extract"},
        {"page-pdf", false, "extract"},
        {"page-missing", false, "fetch"},
        {"page-private", false, "fetch"},
        {"page-redirect-private", false, "fetch"},
        {"page-file", false, "fetch"},
        {"page-slow", false, "fetch"},
        {"page-feed-origin", false, "fetch"},
        {"page-redirect-feed", false, "fetch"},
    };
    const int story_reads_before = relay.feed.requests("/articles/news-with-boilerplate.html");
    for (const auto& c : cases) {
        const auto reply = relay.service.get(std::string("/api/news/article/") + c.uuid);
        ASSERT_EQ(reply.status, 200) << c.uuid;
        const json article = reply.json()["article"];
        EXPECT_EQ(reply.json()["item"]["uuid"], c.uuid);
        EXPECT_EQ(article["ok"], c.ok) << c.uuid << ": " << article;
        if (c.ok) {
            EXPECT_NE(article["contentHtml"].get<std::string>().find(c.reason_or_text),
                      std::string::npos)
                << c.uuid;
            // This holds for page-huge as well, so the extracted text stays short however long the
            // page is.
            EXPECT_LT(article["length"].get<std::size_t>(), 20000u) << c.uuid;
        } else {
            EXPECT_EQ(article["reason"], c.reason_or_text) << c.uuid;
        }
    }
    // The two reads are page-boilerplate, which links straight to this page, and the redirect that
    // is allowed. One more would mean that a forbidden redirect had been followed.
    EXPECT_EQ(relay.feed.requests("/articles/news-with-boilerplate.html"), story_reads_before + 2)
        << "only the allowed redirect reached the page; the private hosts and the feed never did";
    EXPECT_EQ(relay.service.get("/api/news/article/unheard-of").status, 404);
}

TEST(UpstreamRelay, OnlyTheFeedsExactOriginIsReachedThoughPrivateAndNeverByAnArticle) {
    // No publisher named: the publisher's port shares the feed's host and nothing else.
    FakeUpstream feed;
    // Started without the Relay struct, which would always pass the publisher's origin. With only
    // the feed's base named, the loopback host is open to the feed's requests alone.
    ServiceProcess service(
        {"--market", "upstream", "--upstream-base", feed.origin(), "--upstream-rate", "200"});
    ASSERT_EQ(service.get("/api/news?q=articles&limit=20").status, 200);
    // These fail for different reasons: the first lies on a port that nobody named, and the second
    // on the feed's own origin, which is open to the relay but not to the article reader.
    for (const char* uuid : {"page-boilerplate", "page-feed-origin"}) {
        const auto article = service.get(std::string("/api/news/article/") + uuid).json();
        EXPECT_EQ(article["article"]["reason"], "fetch") << uuid << ": " << article;
    }
    EXPECT_EQ(feed.requests("/articles/news-with-boilerplate.html"), 0);

    // The feed's own session pages are held to the same origin: a consent page on another port
    // of its host is not reached.
    feed.mode({{"consent", true}, {"consentOrigin", feed.publisher()}});
    EXPECT_NE(service.get("/api/quote/AAPL").status, 200);
    // The session page is asked for once and leads to the consent page on the publisher's port.
    // That page is not fetched, so the handshake ends there, with no second try at the session
    // page.
    EXPECT_EQ(feed.requests("/quote/AAPL"), 1);
    EXPECT_EQ(feed.requests("/consent"), 0);
}

TEST(UpstreamRelay, ThePublisherFlagIsCheckedAtStart) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--market", "upstream", "--upstream-base", "http://127.0.0.1:4100",
          "--upstream-publisher-base", "http://127.0.0.1:4100/"},
         "--upstream-publisher-base must not be the --upstream-base origin"},
        {{"--market", "upstream", "--upstream-publisher-base", "file:///srv"},
         "--upstream-publisher-base must be an http:// or https:// origin"},
    };
    for (const auto& c : cases) {
        // The service has to end by itself because of the bad flag. In the first case the two
        // addresses differ only in a closing slash, so origins must be compared and not the texts
        // as typed; in the second the scheme is neither http nor https.
        const auto run = run_service_to_end(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.error;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tarnvale::service::testing
