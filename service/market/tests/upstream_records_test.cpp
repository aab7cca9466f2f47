// The feed's recorded replies turned into the service's records: every figure in the unit the
// client reads, whatever unit the feed used for it in that reply.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "market/upstream/records.hpp"

namespace tarnvale::service::market::upstream {
namespace {

using nlohmann::json;

// Reads a recording whole and returns only the part under "response" and "bodyJson", so the tests
// hand the record functions a reply without the recording's envelope. A missing file gives an
// empty text, on which json::parse throws, and `at` throws for an absent key: a broken fixture
// ends the test with an exception and is not mistaken for an empty reply.
json fixture(const std::string& name) {
    std::ifstream in(std::string(TARNVALE_TEST_FIXTURES) + "/upstream/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("response").at("bodyJson");
}

// The count is checked with EXPECT because the ASSERT macros return without a value, which a
// function returning json cannot do. The empty object in its place keeps quotes[0] from being read
// when there is no quote.
json only_quote(const std::string& file) {
    const auto quotes = quote_records(fixture(file));
    EXPECT_EQ(quotes.size(), 1u) << file;
    return quotes.empty() ? json::object() : quotes[0];
}

TEST(UpstreamQuote, PercentsAndFractionsComeOutInTheRecordsUnits) {
    const json q = only_quote("quote-AAPL.json");
    EXPECT_EQ(q["symbol"], "AAPL");
    // /v7 sends the change in percent, as the record wants it...
    EXPECT_DOUBLE_EQ(q["regularMarketChangePercent"].get<double>(), 1.02022);
    // ...but the dividend yield in percent too, where the record holds a fraction.
    EXPECT_DOUBLE_EQ(q["dividendYield"].get<double>(), 0.0033);
    EXPECT_DOUBLE_EQ(q["regularMarketPrice"].get<double>(), 333.69);
    EXPECT_DOUBLE_EQ(q["trailingPE"].get<double>(), 37.876274);
    // The total is far beyond 32 bits, so a narrowed integer anywhere on its way would show here.
    EXPECT_EQ(q["marketCap"], 4869931925504);
    EXPECT_EQ(q["currency"], "USD");
    EXPECT_EQ(q["marketState"], "CLOSED");
    EXPECT_EQ(q["regularMarketTime"], 1790971201);
    EXPECT_DOUBLE_EQ(q["postMarketPrice"].get<double>(), 333.54);
    // Absence is asked with contains: q is const, and indexing a const json object with a key it
    // lacks is undefined, not null.
    EXPECT_FALSE(q.contains("fiftyTwoWeekLowChangePercent"));
}

TEST(UpstreamQuote, TheChangeIsTheFeedsAndNotRecomputedFromThePreviousClose) {
    const json q = only_quote("quote-BTC-USD.json");
    const double price = q["regularMarketPrice"];
    const double previous = q["regularMarketPreviousClose"];
    EXPECT_DOUBLE_EQ(q["regularMarketChange"].get<double>(), -1621.8984);
    // This checks the fixture, not the code. Price less previous close must stay positive while
    // the feed's change is -1621.8984; with a recording where the signs agree, the test could no
    // longer tell a passed-on change from a recomputed one so plainly.
    EXPECT_GT(price - previous, 0) << "the fixture's trap: the two disagree in sign";
}

TEST(UpstreamQuote, PencePricesWithTotalsInPoundsAndEarningsInPence) {
    const json q = only_quote("quote-OCDO.L.json");
    // Prices stay in the quote's unit, named as the feed names it; the client shows pence.
    EXPECT_EQ(q["currency"], "GBp");
    // The two codes differ only in the case of the last letter, so any comparison or normalising
    // that ignores case would lose the difference between pence and pounds.
    EXPECT_EQ(q["financialCurrency"], "GBP");
    EXPECT_DOUBLE_EQ(q["regularMarketPrice"].get<double>(), 260.4);
    EXPECT_DOUBLE_EQ(q["regularMarketChange"].get<double>(), 2);
    EXPECT_EQ(q["priceHint"], 2);
    // Totals are in pounds: 836,575,498 shares at 260.4p.
    EXPECT_EQ(q["marketCap"], 2178442496);
    // 260.4p is 2.604 pounds, and times the shares that is about 2,178,442,597, some hundred
    // pounds from the feed's total. The tolerance of a million absorbs that, while a total wrongly
    // taken to pence would be off a hundredfold.
    EXPECT_NEAR(q["marketCap"].get<double>(), 2.604 * 836575498, 1e6);
    // The feed gives earnings in pounds; per-share figures go in the price's unit, so that price
    // over earnings is the P/E the feed itself reports.
    EXPECT_DOUBLE_EQ(q["epsTrailingTwelveMonths"].get<double>(), -30);
    // Dividing the price by the P/E gives the forward earnings back in pence: 260.4 over about
    // -8.646 is about -30.118. The ratio has no unit, so it must not be scaled by 100 along with
    // the earnings per share.
    EXPECT_NEAR(q["regularMarketPrice"].get<double>() / q["forwardPE"].get<double>(), -30.118,
                1e-2);
    EXPECT_FALSE(q.contains("dividendYield"));
}

TEST(UpstreamQuote, AbsentNamesAndNullFiguresStayAbsent) {
    json reply = fixture("quote-AAPL.json");
    // A reference into `reply`, so each edit through `raw` changes what quote_records is given,
    // both here and in the second call after the symbol is erased.
    json& raw = reply["quoteResponse"]["result"][0];
    raw.erase("longName");
    // An erased key and a null must end the same way, as a missing key. A null carried into the
    // record would satisfy contains and reach the client as a value.
    raw["shortName"] = nullptr;
    raw["currency"] = nullptr;
    raw["trailingPE"] = nullptr;
    const json q = quote_records(reply).at(0);
    EXPECT_FALSE(q.contains("longName"));
    EXPECT_FALSE(q.contains("shortName"));
    EXPECT_FALSE(q.contains("currency")) << "the client assumes USD for an absent currency";
    EXPECT_FALSE(q.contains("trailingPE"));
    // A record without a symbol is none at all.
    raw.erase("symbol");
    EXPECT_TRUE(quote_records(reply).empty());
}

TEST(UpstreamTimes, MillisecondsAreToldFromSeconds) {
    EXPECT_EQ(epoch_seconds(1790971201), 1790971201);
    // The milliseconds are divided by 1000 and the remaining 123 dropped, while the value in
    // seconds above comes back unchanged. The two scales are a thousandfold apart, so the size of
    // the number is enough to tell them.
    EXPECT_EQ(epoch_seconds(1790971201123.0), 1790971201);
    json reply = fixture("quote-AAPL.json");
    // The same rule has to hold inside quote_records, not only when epoch_seconds is called
    // directly.
    reply["quoteResponse"]["result"][0]["regularMarketTime"] = 1790971201000LL;
    EXPECT_EQ(quote_records(reply).at(0)["regularMarketTime"], 1790971201);
}

TEST(UpstreamChart, ClosesAreRoundedToThePriceHint) {
    const auto points = chart_points(fixture("chart-AAPL.json"));
    // The result is an optional, and this asks whether it holds a list at all. It must be an
    // ASSERT, since the lines below dereference it.
    ASSERT_TRUE(points);
    ASSERT_EQ(points->size(), 1u);
    EXPECT_EQ((*points)[0]["t"], 1645540200);
    EXPECT_DOUBLE_EQ((*points)[0]["c"].get<double>(), 164.32);
}

TEST(UpstreamChart, NoTimestampsNullClosesAndRepeatedTimes) {
    // Two outcomes are kept apart: an optional that holds an empty list is a known instrument
    // without samples, and an optional that holds nothing is an instrument the feed has no chart
    // for, as at the end of this test.
    const auto none = chart_points(fixture("chart-LUCYW-null-currency.json"));
    ASSERT_TRUE(none) << "an instrument without samples is an empty chart, not an unknown one";
    EXPECT_TRUE(none->empty());

    json reply = fixture("chart-AAPL.json");
    json& r = reply["chart"]["result"][0];
    r["meta"]["priceHint"] = 4;
    // The times are out of order and 1700000060 comes twice, with closes null and 0.2. The points
    // must come out sorted with one entry for that time, the null giving way to 0.2. The close
    // 0.123456 moves to the end with its time 1700000120 and becomes 0.1235 under a hint of four
    // decimals.
    r["timestamp"] = {1700000120, 1700000000, 1700000060, 1700000060};
    r["indicators"]["quote"][0] = {{"close", {0.123456, 0.1, nullptr, 0.2}}};
    const auto points = chart_points(reply);
    ASSERT_TRUE(points);
    // Turning the whole list into one json array lets a single comparison check order, values, the
    // number of points and the absence of further fields.
    EXPECT_EQ(json(*points), json::parse(R"([{"t":1700000000,"c":0.1},{"t":1700000060,"c":0.2},
                                             {"t":1700000120,"c":0.1235}])"));

    EXPECT_FALSE(chart_points(json::parse(R"({"chart":{"result":null,"error":{"code":"x"}}})")));
}

TEST(UpstreamChart, BarsFollowTheClosesRules) {
    json reply = fixture("chart-AAPL.json");
    json& r = reply["chart"]["result"][0];
    r["meta"]["priceHint"] = 2;
    r["timestamp"] = {1700000000, 1700000060, 1700000120};
    // Columns are matched to the times by index. The second bar loses "o" and "v" to nulls; the
    // third loses "h" because that column ends after two entries, and "l" because "x" is no
    // number. With two decimals 1.256 becomes 1.26, and 1.004 and 0.999 both become 1.0.
    r["indicators"]["quote"][0] = {{"open", {1.004, nullptr, 3.0}},
                                   {"high", {1.256, 2.5}},
                                   {"low", {0.999, 1.5, "x"}},
                                   {"close", {1.1, 2.0, 3.0}},
                                   {"volume", {1200.0, nullptr, 7}}};
    const auto points = chart_points(reply);
    ASSERT_TRUE(points);
    // A null, a short column or a text leaves that field out; prices are rounded, volumes whole.
    EXPECT_EQ(json(*points), json::parse(R"([
        {"t":1700000000,"o":1.0,"h":1.26,"l":1.0,"c":1.1,"v":1200},
        {"t":1700000060,"h":2.5,"l":1.5,"c":2.0},
        {"t":1700000120,"o":3.0,"c":3.0,"v":7}])"));
}

TEST(UpstreamSummary, NumbersAreWrappedAndKeepTheirUnitsPerField) {
    json reply = fixture("quoteSummary-summaryDetail-AAPL.json");
    const auto summary = summary_record(reply, {"summaryDetail", "financialData"});
    ASSERT_TRUE(summary);
    const json& d = (*summary)["summaryDetail"];
    // A fraction, a fraction and a percent in one module: each passes on in its own unit.
    EXPECT_DOUBLE_EQ(d["dividendYield"]["raw"].get<double>(), 0.0033000002);
    EXPECT_DOUBLE_EQ(d["payoutRatio"]["raw"].get<double>(), 0.1204);
    EXPECT_DOUBLE_EQ(d["fiveYearAvgDividendYield"]["raw"].get<double>(), 0.5);
    // The text depends on the field's unit: 0.5 is already a percent and prints as it is, while
    // the fraction 0.0033000002 is first multiplied by 100 to give "0.33%". One formatter for both
    // would be wrong by a factor of a hundred in one of them.
    EXPECT_EQ(d["fiveYearAvgDividendYield"]["fmt"], "0.50%");
    EXPECT_EQ(d["dividendYield"]["fmt"], "0.33%");
    EXPECT_EQ(d["exDividendDate"]["raw"], 1786320000);
    EXPECT_EQ(d["marketCap"]["raw"], 4869931925504);
    EXPECT_FALSE(d.contains("fromCurrency")) << "nulls are left out";
    // A requested module that the reply lacks is left out and does not fail the rest of the
    // summary.
    EXPECT_FALSE(summary->contains("financialData")) << "a module the feed did not send";
}

TEST(UpstreamSummary, PenceQuotesGetTheirEarningsPerShareInPence) {
    json reply = fixture("quoteSummary-summaryDetail-AAPL.json");
    json& r = reply["quoteSummary"]["result"][0];
    // The price module is there to tell the quote's currency. With GBp, only the earnings per
    // share change unit: -0.3 pounds becomes -30 pence. The target price and the fifty-day average
    // are in the quote's unit already, and the enterprise value is a total, so all three must keep
    // their numbers.
    r["price"] = {{"currency", "GBp"}};
    r["summaryDetail"]["currency"] = "GBp";
    r["summaryDetail"]["exDividendDate"] = 1786320000000LL;
    r["defaultKeyStatistics"] = {{"trailingEps", -0.3}, {"enterpriseValue", 2500000000.0}};
    r["financialData"] = {{"targetMeanPrice", 300.0}, {"financialCurrency", "GBP"}};
    const auto summary =
        summary_record(reply, {"summaryDetail", "financialData", "defaultKeyStatistics"});
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["summaryDetail"]["exDividendDate"]["raw"], 1786320000)
        << "milliseconds became seconds";
    EXPECT_DOUBLE_EQ((*summary)["summaryDetail"]["fiftyDayAverage"]["raw"].get<double>(), 322.1756);
    EXPECT_DOUBLE_EQ((*summary)["financialData"]["targetMeanPrice"]["raw"].get<double>(), 300);
    EXPECT_DOUBLE_EQ((*summary)["defaultKeyStatistics"]["trailingEps"]["raw"].get<double>(), -30);
    EXPECT_EQ((*summary)["defaultKeyStatistics"]["enterpriseValue"]["raw"], 2500000000);
    EXPECT_FALSE(summary->contains("price")) << "asked for, not relayed";
}

TEST(UpstreamSummary, OnlyTheFieldsTheRecordsNamePassThrough) {
    json reply = fixture("quoteSummary-summaryDetail-AAPL.json");
    json& r = reply["quoteSummary"]["result"][0];
    // Only targetMeanPrice may survive. "x" and financialCurrency are fields the record does not
    // name, totalRevenue holds a text where a number belongs, and ebitda is an object already, not
    // the bare number that gets wrapped.
    r["financialData"] = {{"targetMeanPrice", 300.0},
                          {"x", "anything"},
                          {"financialCurrency", "USD"},
                          {"totalRevenue", "416 billion"},
                          {"ebitda", json{{"raw", 1}}}};
    r["assetProfile"] = {{"sector", "Technology"},
                         {"website", 12},
                         {"companyOfficers", json::array({{{"name", "A. Person"}}})},
                         {"fullTimeEmployees", 166000}};
    // The filter reaches into the rows of the list: "period" and "x" go from the row, maxAge goes
    // from the module, and the count "buy" stays as a plain number, not wrapped.
    r["recommendationTrend"] = {{"trend", json::array({{{"period", "0m"}, {"buy", 21}, {"x", 1}}})},
                                {"maxAge", 86400}};
    const auto summary = summary_record(
        reply, {"summaryDetail", "financialData", "assetProfile", "recommendationTrend"});
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["financialData"].size(), 1u) << (*summary)["financialData"];
    EXPECT_DOUBLE_EQ((*summary)["financialData"]["targetMeanPrice"]["raw"].get<double>(), 300);
    EXPECT_EQ((*summary)["assetProfile"],
              json({{"sector", "Technology"}, {"fullTimeEmployees", 166000}}))
        << "a text field's number and a list no record names are left out";
    EXPECT_EQ((*summary)["recommendationTrend"], json({{"trend", json::array({{{"buy", 21}}})}}));
    const json& detail = (*summary)["summaryDetail"];
    for (const char* unnamed : {"maxAge", "currency", "fromCurrency", "priceHint", "volume"}) {
        EXPECT_FALSE(detail.contains(unnamed)) << unnamed << ": " << detail;
    }
    // Guards the loop above: a filter that dropped every field would pass it too.
    EXPECT_TRUE(detail.contains("fiveYearAvgDividendYield"));
}

TEST(UpstreamChart, AnAnswerNamingAnotherInstrumentIsNotAboutTheOneAsked) {
    // Builds the smallest chart reply that holds the given meta, one result in a list, so that the
    // cases differ in nothing else.
    const auto with_meta = [](json meta) {
        return json{{"chart", {{"result", json::array({{{"meta", std::move(meta)}}})}}}};
    };
    EXPECT_TRUE(chart_is_of(with_meta({{"symbol", "AAPL"}}), "AAPL"));
    EXPECT_TRUE(chart_is_of(with_meta({{"symbol", "brk-b"}}), "BRK.B")) << "one share class";
    EXPECT_TRUE(chart_is_of(with_meta(json::object()), "AAPL")) << "says nothing against it";
    EXPECT_FALSE(chart_is_of(with_meta({{"symbol", "MSFT"}}), "AAPL"));
    // A listing elsewhere shares the leading letters, so comparing by prefix would wrongly accept
    // it. Letter case and dot against dash are the differences that the cases above let pass.
    EXPECT_FALSE(chart_is_of(with_meta({{"symbol", "AAPL.MX"}}), "AAPL"));
}

TEST(UpstreamSearch, HitsOutsideTheFeedOrWithoutASymbolAreDropped) {
    const auto hits = search_results(fixture("search-AAPL.json"), 10);
    // Six is below the limit of ten, so the limit did not shorten the list; the later call with a
    // limit of 2 checks that cut by itself.
    ASSERT_EQ(hits.size(), 6u);
    EXPECT_EQ(hits[0]["symbol"], "AAPL");
    for (const auto& hit : hits) {
        EXPECT_TRUE(hit["symbol"].is_string());
        EXPECT_FALSE(hit.contains("isYahooFinance"));
    }
    EXPECT_EQ(search_results(fixture("search-AAPL.json"), 2).size(), 2u);
    const auto ocado = search_results(fixture("search-OCDO.L.json"), 10);
    ASSERT_EQ(ocado.size(), 1u);
    EXPECT_EQ(ocado[0]["symbol"], "OCDO.L");
}

TEST(UpstreamNews, ItemsKeepWhatTheyHaveAndLeaveOutWhatTheyLack) {
    const auto items = news_items(fixture("search-OCDO.L.json"), 10);
    ASSERT_EQ(items.size(), 4u);
    int without_thumbnail = 0;
    for (const auto& item : items) {
        EXPECT_TRUE(item["uuid"].is_string());
        EXPECT_TRUE(item["providerPublishTime"].is_number_integer());
        // Ten thousand million tells the units apart: as seconds it lies beyond the year 2200,
        // whereas a present-day time in milliseconds is above a million million.
        EXPECT_LT(item["providerPublishTime"].get<std::int64_t>(), 10'000'000'000);
        // The bool counts as 0 or 1, so the sum is the number of items whose thumbnail key is
        // missing altogether.
        without_thumbnail += !item.contains("thumbnail");
    }
    EXPECT_EQ(without_thumbnail, 2);
    const std::string all = json(items).dump();
    // By default dump writes UTF-8 without escaping it, so the curly quotes can be searched for as
    // the bytes of this literal.
    EXPECT_NE(all.find("\u2018Gem\u2019"), std::string::npos) << all;
    EXPECT_EQ(news_items(fixture("search-AAPL.json"), 3).size(), 3u);
}

TEST(UpstreamMovers, ScreenerQuotesBecomeMoversInTheScreenersOrder) {
    const auto gainers = mover_items(fixture("screener-day_gainers.json"), 10);
    ASSERT_EQ(gainers.size(), 10u);
    for (const auto& m : gainers) {
        EXPECT_TRUE(m["symbol"].is_string());
        // A gain passed on as a fraction would be far below 1: 5 percent would read 0.05.
        EXPECT_GT(m["regularMarketChangePercent"].get<double>(), 1.0) << "percent, not fraction";
    }
    const auto losers = mover_items(fixture("screener-day_losers.json"), 25);
    // 25 are asked for and 20 come: the count is an upper limit, and a shorter list is passed on
    // as it is.
    EXPECT_EQ(losers.size(), 20u);
    for (const auto& m : losers) EXPECT_LT(m["regularMarketChangePercent"].get<double>(), 0);
    EXPECT_EQ(mover_items(fixture("screener-most_actives.json"), 10).size(), 5u);
}

}  // namespace
}  // namespace tarnvale::service::market::upstream
