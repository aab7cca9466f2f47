// Portfolios, their transactions and imports over real HTTP against the real binary.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;

// Runs one real service process for the whole suite and drives its ledger over HTTP, checking
// replies against figures worked out by hand. SetUp registers a new account for each test and
// keeps its bearer header in auth_ and the id of the portfolio it starts with in main_, so tests
// share the process but not their data. The helpers add, put and positions build on those two
// members, so they work only after SetUp has passed. The tests follow trades into positions,
// portfolios through their life, refusals with their messages, imports as a whole, and finally the
// replies of a second process on the same database.
class LedgerHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = std::make_unique<ServiceProcess>(); }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        // The service and its database outlive each test, so the counter gives every account an
        // address of its own; a repeated one would not be answered 201.
        const std::string email = "ledger" + std::to_string(counter_++) + "@example.com";
        auto reply =
            service().post("/api/register", {{"email", email}, {"password", "correct horse"}});
        ASSERT_EQ(reply.status, 201) << reply.body;
        auth_ = bearer(reply.json().value("token", ""));
        auto listed = service().get("/api/portfolios", auth_);
        ASSERT_EQ(listed.status, 200) << listed.body;
        // A new account already owns one portfolio without having made any. Its id is the default
        // target of add.
        main_ = listed.json()["portfolios"][0]["id"];
    }

    HttpReply put(const std::string& path, const json& body) const {
        // The raw request call takes a ready-made body, so the content type has to be sent here
        // beside the bearer header, which is the first entry of auth_.
        return service().request("PUT", path, body.dump(),
                                 {auth_[0], {"content-type", "application/json"}});
    }

    HttpReply add(json entry, std::int64_t portfolio = 0) const {
        // 0 stands for the account's first portfolio. The id is overwritten even when the entry
        // has one, so a test that wants an id of its own choosing in the body must post directly.
        entry["portfolioId"] = portfolio ? portfolio : main_;
        // Filled in only when absent, so a test can still send a wrong or lower-case currency
        // through this helper.
        if (!entry.contains("currency")) entry["currency"] = "USD";
        return service().post("/api/portfolio/transactions", entry, auth_);
    }

    json positions(std::int64_t portfolio) const {
        auto reply =
            service().get("/api/portfolio/positions?portfolio=" + std::to_string(portfolio), auth_);
        // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value
        // and compile only in functions returning void.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["positions"];
    }

    static ServiceProcess& service() { return *service_; }
    static inline std::unique_ptr<ServiceProcess> service_;
    static inline std::atomic<int> counter_{0};
    Headers auth_;
    std::int64_t main_ = 0;
};

json trade(const char* type, const char* date, const char* symbol, double quantity, double price,
           const json& more = json::object()) {
    json out{{"type", type},
             {"date", date},
             {"symbol", symbol},
             {"quantity", quantity},
             {"price", price}};
    // Keys in more replace those set above, so a caller can add a currency or fee and also
    // override a basic field.
    out.update(more);
    return out;
}

TEST_F(LedgerHttp, ABuySaleDividendAndSplitGivePositionsWorkedOutByHand) {
    // The symbol is sent in lower case with spaces around it. The later trades say AAPL, and the
    // single position expected below shows that both spellings end up as one.
    ASSERT_EQ(add({{"type", "buy"},
                   {"date", "2024-01-02"},
                   {"symbol", " aapl "},
                   {"quantity", 10},
                   {"price", 100},
                   {"fee", 5},
                   {"note", "first lot"}})
                  .status,
              201);
    ASSERT_EQ(add(trade("buy", "2024-02-01", "AAPL", 30, 120)).status, 201);
    auto sold = add(trade("sell", "2024-03-01", "AAPL", 10, 130));
    ASSERT_EQ(sold.status, 201) << sold.body;
    ASSERT_EQ(add({{"type", "dividend"},
                   {"date", "2024-03-15"},
                   {"symbol", "AAPL"},
                   {"quantity", 30},
                   {"price", 0.25}})
                  .status,
              201);
    ASSERT_EQ(
        add({{"type", "split"}, {"date", "2024-04-01"}, {"symbol", "AAPL"}, {"ratio", 2}}).status,
        201);
    ASSERT_EQ(
        add({{"type", "fee"}, {"date", "2024-04-02"}, {"symbol", "AAPL"}, {"amount", 2}}).status,
        201);

    // 40 at an average of 115; 10 sold at 130 realise 150; 30 at 115 split 2:1 are 60 at 57.5.
    const json p = positions(main_);
    // Fatal, since p[0] below must exist: indexing a const json array past its end is undefined.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["symbol"], "AAPL");
    EXPECT_DOUBLE_EQ(p[0]["quantity"].get<double>(), 60);
    // Before the split the average is (10 x 100 + 30 x 120) / 40 = 115. The fee of 5 stays out of
    // it; counted in, it would give 115.125 and then 57.5625 here.
    EXPECT_DOUBLE_EQ(p[0]["averageCost"].get<double>(), 57.5);
    EXPECT_DOUBLE_EQ(p[0]["realised"].get<double>(), 150);
    // 30 shares at 0.25 each. The dividend is dated before the split, so it is paid on 30 and not
    // on 60.
    EXPECT_DOUBLE_EQ(p[0]["dividends"].get<double>(), 7.5);
    // The fee of 5 on the first buy plus the separate fee entry of 2.
    EXPECT_DOUBLE_EQ(p[0]["fees"].get<double>(), 7);

    const json holdings = service().get("/api/portfolio/holdings", auth_).json()["holdings"];
    ASSERT_EQ(holdings.size(), 1u) << "older clients see the open position";
    EXPECT_DOUBLE_EQ(holdings[0]["shares"].get<double>(), 60);
    EXPECT_DOUBLE_EQ(holdings[0]["costBasis"].get<double>(), 57.5);
    // The holding takes its date and its note from the first buy, although a second buy is merged
    // into it.
    EXPECT_EQ(holdings[0]["purchasedAt"], "2024-01-02T00:00:00.000Z");
    EXPECT_EQ(holdings[0]["notes"], "first lot");

    // One more than the 60 held after the split. The refusal must store nothing, which the count
    // of transactions at the end of the test confirms.
    auto oversold = add(trade("sell", "2024-05-01", "AAPL", 61, 10));
    EXPECT_EQ(oversold.status, 409);
    EXPECT_EQ(oversold.json()["error"], "Cannot sell 61 AAPL on 2024-05-01: only 60 held then");

    // The sale edited to all that was held then closes the position; removing it reopens it.
    const std::string sale = std::to_string(sold.json()["id"].get<std::int64_t>());
    // An edit replays the history: 40 were held on 2024-03-01, so selling 40 is allowed although
    // the ledger holds 60 today. The dividend, split and fee that follow now apply to an empty
    // position and must not make the edit fail. put fills in no currency, so it is passed here, in
    // lower case to see it normalised.
    auto edited = put("/api/portfolio/transactions?id=" + sale,
                      trade("sell", "2024-03-01", "AAPL", 40, 130, {{"currency", "usd"}}));
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(edited.json()["currency"], "USD");
    EXPECT_TRUE(service().get("/api/portfolio/holdings", auth_).json()["holdings"].empty());
    EXPECT_EQ(service().del("/api/portfolio/transactions?id=" + sale, auth_).status, 200);
    // Without the sale the 40 bought are doubled by the split.
    EXPECT_DOUBLE_EQ(positions(main_)[0]["quantity"].get<double>(), 80);

    const json listed =
        service()
            .get("/api/portfolio/transactions?portfolio=" + std::to_string(main_), auth_)
            .json()["transactions"];
    // Six entries were stored and the sale was deleted; the refused sale of 61 is not among them.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0]["note"], "first lot");
    EXPECT_EQ(listed[2]["type"], "dividend");
    // The dividend was posted with a quantity and a price only; the amount is worked out as 30 x
    // 0.25.
    EXPECT_DOUBLE_EQ(listed[2]["amount"].get<double>(), 7.5);
}

TEST_F(LedgerHttp, PortfoliosAreCreatedRenamedAndDeletedWithTheirTransactions) {
    auto made = service().post("/api/portfolios", {{"name", "  Pension "}}, auth_);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.json()["name"], "Pension");
    const std::int64_t pension = made.json()["id"];
    // The name was trimmed before it was stored, so the plain spelling counts as a duplicate. A
    // name of blanks alone is empty after trimming and is a bad request instead of a conflict.
    EXPECT_EQ(service().post("/api/portfolios", {{"name", "Pension"}}, auth_).status, 409);
    EXPECT_EQ(service().post("/api/portfolios", {{"name", " "}}, auth_).status, 400);
    ASSERT_EQ(add(trade("buy", "2024-01-02", "MSFT", 1, 300), pension).status, 201);
    ASSERT_EQ(add(trade("buy", "2024-01-02", "MSFT", 2, 200)).status, 201);
    EXPECT_DOUBLE_EQ(positions(pension)[0]["quantity"].get<double>(), 1);

    // With no portfolio in the query, positions of the same symbol are merged across portfolios: 1
    // + 2 shares, costing 1 x 300 + 2 x 200 = 700.
    auto all = service().get("/api/portfolio/positions", auth_).json()["positions"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_DOUBLE_EQ(all[0]["quantity"].get<double>(), 3);
    EXPECT_DOUBLE_EQ(all[0]["cost"].get<double>(), 700);

    const std::string id = std::to_string(pension);
    // The portfolio the account started with already has this name, and renaming keeps names
    // unique just as creating does.
    EXPECT_EQ(put("/api/portfolios?id=" + id, {{"name", "Main"}}).status, 409);
    auto renamed = put("/api/portfolios?id=" + id, {{"name", "Retirement"}});
    EXPECT_EQ(renamed.json()["name"], "Retirement");
    EXPECT_EQ(service().del("/api/portfolios?id=" + id, auth_).status, 200);
    EXPECT_EQ(service().get("/api/portfolio/positions?portfolio=" + id, auth_).status, 404);
    EXPECT_EQ(service().del("/api/portfolios?id=" + std::to_string(main_), auth_).status, 409)
        << "the last portfolio stays";
}

TEST_F(LedgerHttp, BadTransactionsAreRefusedWithTheirReason) {
    const json buy = trade("buy", "2024-01-02", "AAPL", 1, 1);
    // Works on a copy of the valid buy, so no case carries over into the next.
    auto with = [&](json changes) {
        json body = buy;
        body.update(changes);
        return body;
    };
    // Each body departs from a valid buy so that a single rule is broken, and the exact message
    // shows which rule answered. The values sit next to the limits: 2023 has no 29 February, and
    // 501 characters is one too many. A price of 0 is refused for a dividend, while the buy's own
    // message allows it.
    const struct {
        json body;
        const char* message;
    } cases[] = {
        {with({{"quantity", 0}}), "quantity must be greater than 0"},
        {with({{"quantity", -3}}), "quantity must be greater than 0"},
        {with({{"price", -1}}), "price must be 0 or more"},
        {with({{"fee", -1}}), "fee must be 0 or more"},
        {with({{"type", "gift"}}), "type must be one of buy, sell, dividend, split, fee"},
        {with({{"date", "2999-01-01"}}), "date must not be in the future"},
        {with({{"date", "2023-02-29"}}), "date must be a date written YYYY-MM-DD"},
        {with({{"date", "02/01/2024"}}), "date must be a date written YYYY-MM-DD"},
        {with({{"currency", "US"}}), "currency must be a three-letter code such as USD"},
        {with({{"currency", "US1"}}), "currency must be a three-letter code such as USD"},
        {with({{"currency", "EURO"}}), "currency must be a three-letter code such as USD"},
        {with({{"type", "split"}, {"ratio", 0}}), "ratio must be greater than 0"},
        {with({{"type", "split"}}), "ratio is required"},
        {with({{"type", "dividend"}, {"price", 0}}), "price must be greater than 0"},
        {with({{"type", "fee"}}), "amount is required"},
        {with({{"symbol", "A B"}}), "Enter a valid symbol"},
        {with({{"note", std::string(501, 'x')}}), "note must be at most 500 characters"},
    };
    for (const auto& c : cases) {
        auto reply = add(c.body);
        EXPECT_EQ(reply.status, 400) << c.body.dump();
        EXPECT_EQ(reply.json().value("error", ""), c.message) << c.body.dump();
    }
    // Posted directly because add would replace the portfolio id; the currency must then be given
    // here. An unknown portfolio is 404, not 400.
    EXPECT_EQ(service()
                  .post("/api/portfolio/transactions",
                        with({{"portfolioId", 987654}, {"currency", "USD"}}), auth_)
                  .status,
              404);
    EXPECT_TRUE(positions(main_).empty()) << "nothing was stored";

    EXPECT_EQ(add(with({{"currency", "eur"}})).json()["currency"], "EUR");
}

TEST_F(LedgerHttp, AnImportIsStoredWholeOnceOrNotAtAll) {
    json rows = json::array();
    for (int i = 0; i < 10000; ++i) {
        // Odd rows are AAPL and even rows MSFT, 5,000 shares of each. The fees come to 10,000 x
        // 0.5 = 5,000.
        rows.push_back(trade("buy", "2024-01-02", i % 2 ? "AAPL" : "MSFT", 1, 10 + i % 7,
                             {{"currency", "USD"}, {"fee", 0.5}}));
    }
    json bad = rows;
    // Index 6000 is reported as row 6001, since rows are counted from 1 in messages. The 6,000
    // good rows before it must not be kept.
    bad[6000]["quantity"] = -1;
    const json request = {{"portfolioId", main_}, {"importId", "file-1"}, {"transactions", bad}};
    auto refused = service().post("/api/portfolio/import", request, auth_);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "Row 6001: quantity must be greater than 0");

    json oversell = rows;
    // Every row is valid by itself, but only 5,000 AAPL are held by then. The import fails on the
    // ledger's rule with 409, after the checks of single rows have passed.
    oversell.push_back(trade("sell", "2024-01-03", "AAPL", 5001, 1, {{"currency", "USD"}}));
    auto refused_sale = service().post(
        "/api/portfolio/import",
        {{"portfolioId", main_}, {"importId", "file-1"}, {"transactions", oversell}}, auth_);
    EXPECT_EQ(refused_sale.status, 409) << refused_sale.body;
    EXPECT_TRUE(positions(main_).empty());

    const json good = {{"portfolioId", main_}, {"importId", "file-1"}, {"transactions", rows}};
    // The same import id was used in both refused attempts. Getting 201 here means that a failed
    // import does not use up its id.
    auto imported = service().post("/api/portfolio/import", good, auth_);
    ASSERT_EQ(imported.status, 201) << imported.body;
    EXPECT_EQ(imported.json()["imported"], 10000);
    auto again = service().post("/api/portfolio/import", good, auth_);
    // A repeat is answered 200 instead of 201, so a client that lost the first reply can send the
    // file again. The sums below stay at 10,000 shares and 5,000 in fees, not twice that.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["repeated"], true);
    const json p = positions(main_);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_DOUBLE_EQ(p[0]["quantity"].get<double>() + p[1]["quantity"].get<double>(), 10000);
    EXPECT_DOUBLE_EQ(p[0]["fees"].get<double>() + p[1]["fees"].get<double>(), 5000);

    for (const auto& [count, message] :
         {std::pair{20001, "An import holds at most 20,000 transactions; this one holds 20,001"},
          std::pair{100000,
                    "An import holds at most 20,000 transactions; this one holds 100,000"}}) {
        // A row is about 105 bytes as JSON, so 100,000 rows make some 10 MB. The answer must still
        // be 400 with the count, which means the body limit of the import has to lie above that
        // size.
        json list = json::array();
        for (int i = 0; i < count; ++i) list.push_back(rows[0]);
        auto capped = service().post("/api/portfolio/import",
                                     {{"portfolioId", main_}, {"transactions", list}}, auth_);
        EXPECT_EQ(capped.status, 400) << count;
        EXPECT_EQ(capped.json().value("error", ""), message);
    }
    EXPECT_EQ(service()
                  .post("/api/portfolio/import",
                        {{"portfolioId", main_}, {"transactions", json::array()}}, auth_)
                  .status,
              400);
    // Only the import takes bodies of that size.
    EXPECT_EQ(service()
                  .post("/api/portfolio/transactions", {{"pad", std::string(300000, 'x')}}, auth_)
                  .status,
              413);
    // Nor does the import take a body beyond its own limit, as a file of 50 MB would make.
    EXPECT_EQ(
        service()
            .post("/api/portfolio/import",
                  {{"portfolioId", main_}, {"pad", std::string(50 * 1000 * 1000, 'x')}}, auth_)
            .status,
        413);
    // The oversized, empty and padded requests above must have left the ledger as the one good
    // import made it.
    const json after = positions(main_);
    EXPECT_DOUBLE_EQ(after[0]["fees"].get<double>() + after[1]["fees"].get<double>(), 5000)
        << "nothing more was stored";
}

TEST_F(LedgerHttp, ReadsThroughAnotherInstanceFollowEveryChangeOfTheLedger) {
    // A second service on the same database keeps the holdings and positions replies it last
    // read: every kind of change made through the first must show in its next reads, and a read
    // that follows no change must give the same bytes.
    ServiceProcess other({"--db", "sqlite:" + (service().scratch_dir() / "service.db").string()});
    // The shares of each open position as the holdings read gives them, and as the positions of
    // all portfolios do, which agree while the holdings' portfolio is the only one.
    auto read = [&](const ServiceProcess& from, const char* path, const char* list,
                    const char* quantity) {
        auto reply = from.get(path, auth_);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Nothing changes between the two requests, so the second must match the first byte for
        // byte.
        EXPECT_EQ(from.get(path, auth_).body, reply.body);
        const json body = reply.json();
        json out = json::object();
        for (const auto& h : body[list]) {
            // Closed positions are left out, so that the two kinds of reply can be compared symbol
            // by symbol.
            if (h[quantity].get<double>() > 0) out[h["symbol"].get<std::string>()] = h[quantity];
        }
        return out;
    };
    auto shares = [&](const ServiceProcess& from) {
        const json held = read(from, "/api/portfolio/holdings", "holdings", "shares");
        EXPECT_EQ(read(from, "/api/portfolio/positions", "positions", "quantity"), held);
        return held;
    };
    std::string entry;
    std::string holding;
    std::int64_t second = 0;
    // Each step pairs a change with the shares expected afterwards. The steps depend on their
    // order: the first sets holding, the second sets entry, and later ones edit or delete by those
    // ids. An ASSERT inside a step leaves only that step, and the loop below goes on.
    const std::vector<std::pair<std::function<void()>, json>> steps = {
        {[&] {
             auto added = service().post("/api/portfolio/holdings",
                                         {{"symbol", "AAPL"},
                                          {"shares", 10},
                                          {"costBasis", 100},
                                          {"purchasedAt", "2024-01-02T00:00:00.000Z"}},
                                         auth_);
             ASSERT_EQ(added.status, 201) << added.body;
             holding = std::to_string(added.json()["id"].get<std::int64_t>());
         },
         {{"AAPL", 10}}},
        {[&] {
             auto added = add(trade("buy", "2024-02-01", "MSFT", 5, 300));
             ASSERT_EQ(added.status, 201) << added.body;
             entry = std::to_string(added.json()["id"].get<std::int64_t>());
         },
         {{"AAPL", 10}, {"MSFT", 5}}},
        {[&] {
             auto edited = put("/api/portfolio/transactions?id=" + entry,
                               trade("buy", "2024-02-01", "MSFT", 7, 300, {{"currency", "USD"}}));
             ASSERT_EQ(edited.status, 200) << edited.body;
         },
         {{"AAPL", 10}, {"MSFT", 7}}},
        {[&] {
             ASSERT_EQ(service().del("/api/portfolio/transactions?id=" + entry, auth_).status, 200);
         },
         {{"AAPL", 10}}},
        {[&] {
             const json rows = {trade("buy", "2024-03-01", "AAPL", 2, 150, {{"currency", "USD"}}),
                                trade("buy", "2024-03-01", "NVDA", 3, 90, {{"currency", "USD"}})};
             auto imported = service().post(
                 "/api/portfolio/import",
                 {{"portfolioId", main_}, {"importId", "more"}, {"transactions", rows}}, auth_);
             ASSERT_EQ(imported.status, 201) << imported.body;
         },
         {{"AAPL", 12}, {"NVDA", 3}}},
        {[&] {
             // Deleting the holding takes the whole AAPL position with it: the 10 shares it was
             // added with and also the 2 that came by import.
             ASSERT_EQ(service().del("/api/portfolio/holdings?id=" + holding, auth_).status, 200);
         },
         {{"NVDA", 3}}},
        {[&] {
             auto made = service().post("/api/portfolios", {{"name", "Second"}}, auth_);
             ASSERT_EQ(made.status, 201) << made.body;
             second = made.json()["id"];
             ASSERT_EQ(add(trade("buy", "2024-04-01", "TSLA", 4, 200), second).status, 201);
             // Two portfolios exist at this point, so holdings and overall positions differ and
             // shares cannot be used. The new portfolio is read by itself instead.
             EXPECT_EQ(
                 read(other,
                      ("/api/portfolio/positions?portfolio=" + std::to_string(second)).c_str(),
                      "positions", "quantity"),
                 json({{"TSLA", 4}}));
             // The holdings are those of the first portfolio there is.
             ASSERT_EQ(service().del("/api/portfolios?id=" + std::to_string(main_), auth_).status,
                       200);
         },
         {{"TSLA", 4}}},
    };
    // Besides checking that the account starts empty, this makes the second service read once
    // before the first change, so step 1 already has an earlier reply to replace.
    EXPECT_EQ(shares(other), json::object());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].first();
        // The second service is asked first, before the one that made the change has served any
        // read of the new state.
        EXPECT_EQ(shares(other), steps[i].second) << "after step " << i + 1;
        EXPECT_EQ(shares(service()), steps[i].second) << "after step " << i + 1;
    }
}

}  // namespace
}  // namespace tarnvale::service::testing
