// One rule for what a symbol is, held by both markets through the real binary: each spelling
// is answered, or refused with 400 before it reaches a feed or a store, the same way by the
// simulated market and by the relay, and a refused key in a batch costs the others nothing.
#include <gtest/gtest.h>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;

struct Markets {
    FakeUpstream feed;
    ServiceProcess simulated{{"--market", "simulated"}};
    ServiceProcess relay{
        {"--market", "upstream", "--upstream-base", feed.origin(), "--upstream-rate", "200"}};
};

const std::string kOverLong(3000, 'A');

struct Spelling {
    const char* name;
    std::string path;  // percent-encoded, as a client sends it
    int status;
    const char* symbol;  // the quote's symbol when answered: as it was asked
};

const Spelling kSpellings[] = {
    {"upper case", "AAPL", 200, "AAPL"},
    {"lower case", "aapl", 200, "aapl"},
    {"spaces around", "%20aapl%09", 200, " aapl\t"},
    {"share class with a dot", "BRK.B", 200, "BRK.B"},
    {"share class with a dash", "BRK-B", 200, "BRK-B"},
    {"index", "%5EGSPC", 200, "^GSPC"},
    {"currency pair", "EURUSD%3DX", 200, "EURUSD=X"},
    {"longest allowed", "NOSUCH" + std::string(26, 'X'), 404, nullptr},
    {"one too long", std::string(33, 'A'), 400, nullptr},
    {"over-long", kOverLong, 400, nullptr},
    {"only spaces", "%20%20", 400, nullptr},
    {"NUL inside", "AA%00PL", 400, nullptr},
    {"NUL after", "AAPL%00", 400, nullptr},
    {"control character", "AA%01PL", 400, nullptr},
    {"line break inside", "AA%0APL", 400, nullptr},
    {"space inside", "AA%20PL", 400, nullptr},
    {"comma: two symbols", "AAPL,MSFT", 400, nullptr},
    {"encoded comma", "AAPL%2CMSFT", 400, nullptr},
    {"not ASCII", "%C3%84PPL", 400, nullptr},
    {"a byte that is not UTF-8", "AAPL%FF", 400, nullptr},
};

TEST(SymbolSpellings, BothMarketsAnswerOrRefuseEachSpellingAlike) {
    Markets markets;
    for (const auto& c : kSpellings) {
        for (const ServiceProcess* market : {&markets.simulated, &markets.relay}) {
            const char* which = market == &markets.simulated ? "simulated" : "relay";
            const auto quote = market->get("/api/quote/" + c.path);
            ASSERT_EQ(quote.status, c.status) << c.name << " (" << which << "): " << quote.body;
            if (c.symbol) {
                EXPECT_EQ(quote.json()["quote"]["symbol"], c.symbol) << c.name << " " << which;
            } else {
                EXPECT_TRUE(quote.json()["error"].is_string()) << c.name << " " << which;
                EXPECT_LT(quote.body.size(), 200u) << "the bad symbol is not echoed";
            }
            // Chart and summary go by the same rule.
            if (c.status == 400) {
                EXPECT_EQ(market->get("/api/quote/" + c.path + "/chart?range=1d").status, 400)
                    << c.name << " " << which;
                EXPECT_EQ(market->get("/api/quote/" + c.path + "/summary").status, 400)
                    << c.name << " " << which;
            }
        }
    }
    // The relay never passed a refused spelling on to the feed.
    const json asked_of_feed = markets.feed.stats()["quoteSymbols"];
    for (const auto& asked : asked_of_feed) {
        for (const auto& symbol : asked) {
            const std::string text = symbol;
            EXPECT_LE(text.size(), 32u);
            EXPECT_EQ(text.find_first_of(std::string("\0\1\n ,", 5)), std::string::npos) << text;
        }
    }
    EXPECT_EQ(markets.feed.requests("/v8/finance/chart/" + kOverLong), 0);
}

TEST(SymbolSpellings, ARefusedKeyInABatchIsLeftOutAndTheOthersAnswered) {
    Markets markets;
    const std::string batch = "/api/quote/batch?symbols=AAPL," + kOverLong +
                              ",AA%00PL,%20msft%20,A%01B,%C3%84,BRK.B,NOSUCH";
    for (const ServiceProcess* market : {&markets.simulated, &markets.relay}) {
        const auto reply = market->get(batch);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        const json quotes = reply.json()["quotes"];
        std::vector<std::string> symbols;
        for (const auto& q : quotes) symbols.push_back(q["symbol"]);
        EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", " msft ", "BRK.B"}));
    }
    const auto asked = markets.feed.stats()["quoteSymbols"];
    ASSERT_EQ(asked.size(), 1u) << asked;
    EXPECT_EQ(asked[0], json::array({"AAPL", "MSFT", "BRK.B", "NOSUCH"}))
        << "one feed request for the good keys, in their normal form";
}

}  // namespace
}  // namespace tarnvale::service::testing
