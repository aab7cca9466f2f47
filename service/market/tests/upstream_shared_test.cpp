// Several relay instances on one shared store in front of one loopback feed: a symbol polled
// through all of them is fetched once per freshness period, a refusal one of them meets holds
// them all off, a lease holder that dies does not keep the key from the others, and without a
// reachable store each instance goes on alone.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A database of its own for each test, so that no answer, lease or hold-off crosses tests; empty
// when no server was started for the tests.
std::string fresh_database(const std::string& name) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) return {};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot reach ") + url + ": " +
                                 PQerrorMessage(conn.get()));
    }
    for (const std::string& sql : {"DROP DATABASE IF EXISTS " + name, "CREATE DATABASE " + name}) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()),
                                                             &PQclear);
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
        }
    }
    const std::string base = url;
    return base.substr(0, base.rfind('/') + 1) + name;
}

struct Cluster {
    FakeUpstream feed;
    std::vector<std::unique_ptr<ServiceProcess>> instances;

    Cluster(const std::string& store, int count, const std::string& rate = "200") {
        for (int i = 0; i < count; ++i) {
            instances.push_back(std::make_unique<ServiceProcess>(std::vector<std::string>{
                "--market", "upstream", "--upstream-base", feed.origin(), "--upstream-rate", rate,
                "--shared-cache", store, "--upstream-publisher-base", feed.publisher()}));
        }
    }
    ServiceProcess& operator[](std::size_t i) { return *instances[i]; }
};

int wait_for_requests(const FakeUpstream& feed, const std::string& path, int count) {
    const auto deadline = Clock::now() + 10s;
    int seen = 0;
    while ((seen = feed.requests(path)) < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

TEST(SharedRelay, OneSymbolPolledThroughThreeInstancesIsFetchedOncePerFreshnessPeriod) {
    const std::string store = fresh_database("relay_polled");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 3);
    // Quotes stay fresh for 5 s: polling for 11 s spans the first fetch and two refreshes.
    const auto until = Clock::now() + 11s;
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> pollers;
    for (std::size_t i = 0; i < 6; ++i) {
        pollers.emplace_back([&, i] {
            const auto path = i % 2 ? "/api/quote/MSFT" : "/api/quote/batch?symbols=MSFT";
            while (Clock::now() < until) {
                const auto reply = cluster[i % 3].get(path);
                if (reply.status == 200 && reply.body.find("\"MSFT\"") != std::string::npos) {
                    ++answered;
                } else {
                    ++failed;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    for (auto& p : pollers) p.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 100);
    EXPECT_EQ(cluster.feed.requests("/v7/finance/quote"), 3) << cluster.feed.stats();
    for (const auto& symbols : cluster.feed.stats()["quoteSymbols"]) {
        EXPECT_EQ(symbols, json::array({"MSFT"}));
    }
}

TEST(SharedRelay, KeysNoStoreCouldHoldNeverCostTheOthersTheirSharing) {
    const std::string store = fresh_database("relay_odd_keys");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 2);
    // An over-long key and one with a NUL, which PostgreSQL refuses to store, beside good ones.
    const auto first =
        cluster[0].get("/api/quote/batch?symbols=AAPL," + std::string(3000, 'X') + ",MS%00FT,MSFT");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json()["quotes"].size(), 2u) << first.body.substr(0, 300);
    const auto second = cluster[1].get("/api/quote/batch?symbols=AAPL,MSFT");
    EXPECT_EQ(second.json()["quotes"].size(), 2u);
    EXPECT_EQ(cluster.feed.requests("/v7/finance/quote"), 1)
        << "the second instance took the first one's answers from the store: "
        << cluster.feed.stats();
    EXPECT_EQ(cluster[0].error_output().find("shared cache refused"), std::string::npos)
        << cluster[0].error_output();
}

TEST(SharedRelay, AStoryListedThroughOneInstanceIsReadThroughAnother) {
    const std::string store = fresh_database("relay_story");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 2);
    const auto items = cluster[0].get("/api/news?q=articles&limit=20").json()["items"];
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(cluster[1].get("/api/news?q=articles&limit=20").json()["items"], items);
    EXPECT_EQ(cluster.feed.requests("/v1/finance/search"), 1);
    const auto article = cluster[1].get("/api/news/article/page-boilerplate");
    ASSERT_EQ(article.status, 200) << article.body;
    EXPECT_EQ(article.json()["article"]["ok"], true) << article.body;
}

TEST(SharedRelay, ARefusalOneInstanceMeetsHoldsOffEveryInstanceForAsLongAsTheFeedAsks) {
    const std::string store = fresh_database("relay_refusal");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 3);
    cluster.feed.mode({{"status", 429}, {"path", "/v7"}, {"retryAfter", 3}});
    const auto refused = cluster[0].get("/api/quote/AAPL");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "3");
    ASSERT_EQ(cluster.feed.requests("/v7/finance/quote"), 1);
    // Longer than the first hold-off of one's own, within the one the feed asked for.
    std::this_thread::sleep_for(1200ms);
    for (std::size_t i : {1, 2, 0}) {
        const auto quote = cluster[i].get("/api/quote/MSFT");
        EXPECT_EQ(quote.status, 503) << i;
        EXPECT_TRUE(quote.header("retry-after") == "1" || quote.header("retry-after") == "2")
            << i << ": the rest of the hold-off every instance keeps, "
            << quote.header("retry-after");
        EXPECT_EQ(cluster[i].get("/api/quote/NVDA/chart?range=1d").status, 503) << i;
    }
    EXPECT_EQ(cluster.feed.requests("/v7/finance/quote"), 1) << cluster.feed.stats();
    EXPECT_EQ(cluster.feed.requests("/v8/finance/chart/NVDA"), 0) << cluster.feed.stats();
    EXPECT_NE(cluster[0].error_output().find("answered 429; holding off for 3.0 s on every "
                                             "instance"),
              std::string::npos)
        << cluster[0].error_output();
    EXPECT_EQ(cluster[1].error_output().find("answered"), std::string::npos);

    cluster.feed.mode(json::object());
    std::this_thread::sleep_for(2000ms);  // past the three seconds asked for
    EXPECT_EQ(cluster[1].get("/api/quote/MSFT").status, 200) << cluster[1].error_output();
}

TEST(SharedRelay, ALeaseHolderKilledMidFetchHoldsTheKeyOnlyUntilItsLeaseRunsOut) {
    const std::string store = fresh_database("relay_killed");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 2);
    cluster.feed.mode({{"delayMs", 30000}, {"path", "/v7"}});
    std::thread holder([&] {
        try {
            cluster[0].get("/api/quote/NVDA");
        } catch (const std::runtime_error&) {
            // Killed before it could answer.
        }
    });
    ASSERT_EQ(wait_for_requests(cluster.feed, "/v7/finance/quote", 1), 1);

    long status = 0;
    std::string body;
    std::thread waiter([&] {
        const auto reply = cluster[1].get("/api/quote/NVDA");
        status = reply.status;
        body = reply.body;
    });
    // Past the length of a lease: a holder that lives keeps its lease however slow the feed is.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(cluster.feed.requests("/v7/finance/quote"), 1) << "the second waits for the first";
    cluster.feed.mode(json::object());
    cluster[0].kill();
    waiter.join();
    holder.join();
    EXPECT_EQ(status, 200) << body << cluster[1].error_output();
    EXPECT_EQ(cluster.feed.requests("/v7/finance/quote"), 2);
}

// The most requests the feed received within any one second.
std::size_t busiest_second(const FakeUpstream& feed) {
    std::vector<double> at = feed.stats()["arrivals"].get<std::vector<double>>();
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < at.size(); ++last) {
        while (at[last] - at[first] >= 1000.0) ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

TEST(SharedRelay, TheInstancesKeepToOneRateTogether) {
    const std::string store = fresh_database("relay_rate");
    if (store.empty()) GTEST_SKIP() << "run through with_postgres.sh";
    Cluster cluster(store, 3, "2");
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // Charts want no session: every request to the feed is one a client asked for.
    for (std::size_t i = 0; i < 9; ++i) {
        clients.emplace_back([&, i] {
            const auto path = "/api/quote/S" + std::to_string(i) + "/chart?range=1d";
            if (cluster[i % 3].get(path).status == 200) ++answered;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 9) << cluster.feed.stats();
    // Alone, each instance would be allowed two a second of its own.
    EXPECT_LE(busiest_second(cluster.feed), 2u) << cluster.feed.stats()["arrivals"];
}

TEST(SharedRelay, WithoutItsStoreAnInstanceAnswersOnItsOwnAndSaysSo) {
    FakeUpstream feed;
    ServiceProcess alone({"--market", "upstream", "--upstream-base", feed.origin(),
                          "--upstream-rate", "200", "--shared-cache",
                          "postgresql://tarnvale:secret@127.0.0.1:1/relay"});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(alone.get("/api/quote/AAPL").status, 200);
        EXPECT_EQ(alone.get("/api/quote/batch?symbols=MSFT,AAPL").json()["quotes"].size(), 2u);
    }
    EXPECT_EQ(feed.requests("/v7/finance/quote"), 2) << "the local cache still answers";
    const std::string log = alone.error_output();
    EXPECT_NE(log.find("shared cache unreachable"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "no password in the log: " << log;
    const auto first = log.find("shared cache unreachable");
    EXPECT_EQ(log.find("shared cache unreachable", first + 1), std::string::npos)
        << "said once while it stays away: " << log;
}

TEST(SharedRelay, TheStoreFlagIsCheckedAtStart) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--shared-cache", "postgresql://127.0.0.1/x"}, "--shared-cache needs --market upstream"},
        {{"--market", "upstream", "--shared-cache", "redis://127.0.0.1:6379"},
         "--shared-cache must be a postgresql:// URL"},
    };
    for (const auto& c : cases) {
        const auto run = run_service_to_end(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.error;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tarnvale::service::testing
