// The market and news endpoints through the real binary: the exact URLs the client builds,
// decoded once by the server, answered with the records the pages read.
#include <gtest/gtest.h>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;

// One server process is shared by the whole suite, so a test must not count on a fresh one.
// TearDown checks after each test that it is still running, which pins a crash on the test that
// caused it and prints the server's error output.
class MarketHttp : public ::testing::Test {
  protected:
    // A Wednesday at 15:30 in New York, an hour before the close, whenever the tests run.
    static void SetUpTestSuite() {
        service_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--market-time", "1772656217"});
    }
    static void TearDownTestSuite() { service_.reset(); }
    void TearDown() override { EXPECT_TRUE(service().running()) << service().error_output(); }
    static ServiceProcess& service() { return *service_; }
    // Static because GoogleTest makes a new fixture object for each test, while the process has to
    // outlive them all.
    static inline std::unique_ptr<ServiceProcess> service_;
};

std::vector<std::string> symbols_of(const json& records) {
    std::vector<std::string> out;
    // at() throws when a record has no symbol, so a malformed record fails the test instead of
    // passing as an empty entry.
    for (const auto& r : records) out.push_back(r.at("symbol"));
    return out;
}

// Seven symbols are asked for and six come back: the unknown NOSUCH is left out without failing
// the batch or shifting the order of the rest.
TEST_F(MarketHttp, TheDashboardsBatchComesBackInRequestOrder) {
    const auto reply = service().get(
        "/api/quote/batch?symbols=%5EGSPC,CL%3DF,EURUSD%3DX,NOSUCH,%5ETNX,BTC-USD,XLRE");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(symbols_of(reply.json()["quotes"]),
              (std::vector<std::string>{"^GSPC", "CL=F", "EURUSD=X", "^TNX", "BTC-USD", "XLRE"}));
    for (const auto& q : reply.json()["quotes"]) {
        EXPECT_TRUE(q["regularMarketPrice"].is_number()) << q["symbol"];
        EXPECT_TRUE(q["regularMarketChangePercent"].is_number()) << q["symbol"];
        EXPECT_EQ(q["currency"].get<std::string>().size(), 3u) << q["symbol"];
    }
}

TEST_F(MarketHttp, QuotesAnsweredAtOnceKeepTheirPlaceAmongOtherRequestsOnAConnection) {
    // Quotes are answered on the connection's own thread, account calls on the handler pool:
    // pipelined together, the replies still come back in the order asked.
    const std::string requests =
        "GET /api/quote/batch?symbols=AAPL HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/quote/MSFT HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /api/quote/batch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The four requests go out in one write, before any reply is read. The last asks for the
    // connection to be closed, which marks the end of the replies.
    const std::string reply = service().raw(requests);
    std::vector<std::size_t> at;
    for (const char* part : {"200 OK", "\"AAPL\"", "401 Unauthorized", "200 OK", "\"MSFT\"",
                             "405 Method Not Allowed"}) {
        // Each search starts where the part before was found, so finding every part proves their
        // order. The second "200 OK" can only match after the 401, and so belongs to the MSFT
        // quote.
        at.push_back(reply.find(part, at.empty() ? 0 : at.back()));
        ASSERT_NE(at.back(), std::string::npos) << part << " in order in:\n" << reply;
    }
}

TEST_F(MarketHttp, QuotePageRequestsAgreeWithEachOther) {
    const auto quote = service().get("/api/quote/%5EGSPC");
    ASSERT_EQ(quote.status, 200) << quote.body;
    EXPECT_EQ(quote.json()["quote"]["symbol"], "^GSPC");
    const auto chart = service().get("/api/quote/%5EGSPC/chart?range=1d");
    ASSERT_EQ(chart.status, 200);
    const json points = chart.json()["points"];
    // Six hours of the session in five-minute steps.
    ASSERT_GT(points.size(), 70u);
    const double low = quote.json()["quote"]["regularMarketDayLow"];
    const double high = quote.json()["quote"]["regularMarketDayHigh"];
    // The chart's older samples lie in the quote's day range; its last one is the price of the
    // moment it was asked, a second or so after the quote.
    EXPECT_GE(points[points.size() / 2]["c"].get<double>(), low);
    EXPECT_LE(points[points.size() / 2]["c"].get<double>(), high);
    // The server's clock may move on between the two requests, so the prices are compared only
    // when both carry the same time.
    if (points.back()["t"] == quote.json()["quote"]["regularMarketTime"]) {
        EXPECT_EQ(points.back()["c"], quote.json()["quote"]["regularMarketPrice"]);
    }
    // Every range must give at least two points, the fewest that make a line. The symbol has a dot
    // in it, which must survive as part of the path.
    for (const char* range : {"1d", "5d", "1mo", "6mo", "1y", "5y", "max"}) {
        const auto r = service().get(std::string("/api/quote/BRK.B/chart?range=") + range);
        EXPECT_EQ(r.status, 200) << range;
        EXPECT_GE(r.json()["points"].size(), 2u) << range;
    }
    const auto summary = service().get("/api/quote/MSFT/summary");
    ASSERT_EQ(summary.status, 200);
    // The target is a wrapped number, so its value sits under raw; the website below is a bare
    // string.
    EXPECT_TRUE(summary.json()["summary"]["financialData"]["targetMeanPrice"]["raw"].is_number());
    EXPECT_EQ(summary.json()["summary"]["assetProfile"]["website"], "https://www.microsoft.com");
}

TEST_F(MarketHttp, PathSegmentsAndQueryValuesAreDecodedOnceOnly) {
    // %255E decodes once to the text "%5EGSPC", which is no symbol.
    EXPECT_EQ(service().get("/api/quote/%255EGSPC").status, 404);
    // Decoded once, the first symbol is the text "%5EGSPC" and is dropped, while the second is
    // ^GSPC. Decoding twice would return the index two times, and not decoding at all would return
    // nothing.
    const auto batch = service().get("/api/quote/batch?symbols=%255EGSPC,%5EGSPC");
    EXPECT_EQ(symbols_of(batch.json()["quotes"]), std::vector<std::string>{"^GSPC"});
    // The query decodes to " nv" with a leading space, which must not keep the search from finding
    // its match.
    const auto spaced = service().get("/api/search?q=%20nv");
    ASSERT_EQ(spaced.status, 200);
    ASSERT_FALSE(spaced.json()["results"].empty());
    EXPECT_EQ(spaced.json()["results"][0]["symbol"], "NVDA");
    EXPECT_TRUE(spaced.json()["results"][0].contains("shortname"));
}

TEST_F(MarketHttp, MoversNewsAndArticlesAsThePagesAskForThem) {
    for (const char* type : {"day_gainers", "day_losers", "most_actives"}) {
        const auto reply = service().get(std::string("/api/movers?type=") + type + "&count=10");
        ASSERT_EQ(reply.status, 200) << type;
        EXPECT_EQ(reply.json()["items"].size(), 10u) << type;
    }
    const auto market = service().get("/api/news?q=stock%20market&limit=12");
    ASSERT_EQ(market.status, 200);
    ASSERT_EQ(market.json()["items"].size(), 12u);
    // A plus sign is the other way to write a space in a query, so this spelling must find stories
    // as well.
    EXPECT_EQ(service().get("/api/news?q=stock+market&limit=4").json()["items"].size(), 4u);
    const auto ticker = service().get("/api/news?q=AAPL&limit=10");
    EXPECT_EQ(ticker.json()["items"].size(), 10u);

    // The id comes from the list just received, as it does when a reader opens a story from the
    // page.
    const std::string uuid = market.json()["items"][0]["uuid"];
    const auto article = service().get("/api/news/article/" + uuid);
    ASSERT_EQ(article.status, 200);
    EXPECT_EQ(article.json()["item"]["uuid"], uuid);
    // Either value passes: the test only asks that the reply says whether the article's text could
    // be had.
    EXPECT_TRUE(article.json()["article"]["ok"].is_boolean());
}

// Names that are not found give 404, while parameters that are missing, malformed or out of range
// give 400. A batch without symbols is thus an error, though an unknown symbol within a batch is
// not.
TEST_F(MarketHttp, FailuresAreJsonErrorsWithFittingStatuses) {
    struct Case {
        const char* path;
        long status;
    } cases[] = {
        {"/api/quote/NOSUCH", 404},
        {"/api/quote/NOSUCH/summary", 404},
        {"/api/quote/AAPL/chart?range=10y", 400},
        {"/api/quote/batch", 400},
        {"/api/movers?type=day_gainers&count=abc", 400},
        {"/api/news?q=stock%20market&limit=0", 400},
        {"/api/news/article/no-such-story", 404},
    };
    for (const auto& c : cases) {
        const auto reply = service().get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        // The status alone is not enough: the body must be JSON with a text under error, even when
        // the path names nothing known.
        EXPECT_TRUE(reply.json()["error"].is_string()) << c.path << ": " << reply.body;
    }
}

}  // namespace
}  // namespace tarnvale::service::testing
