// The real binary on PostgreSQL: the same account flow, from many clients at once, and two
// services sharing one database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

TEST(PostgresHttp, AccountsWorkOnPostgresFromManyClientsAndTwoServices) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url, "--threads", "4"});
    ServiceProcess second({"--db", url, "--threads", "2"});

    auto registered =
        first.post("/api/register", {{"email", "pg@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body << first.error_output();
    const auto auth = bearer(registered.json()["token"]);
    EXPECT_EQ(second.get("/api/auth/me", auth).status, 200)
        << "the session is in the shared database";

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            const ServiceProcess& via = c % 2 ? first : second;
            for (int i = 0; i < 10; ++i) {
                const std::string symbol = "P" + std::to_string(c) + "X" + std::to_string(i);
                if (via.post("/api/watchlist/items", {{"symbol", symbol}}, auth).status != 200)
                    ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(first.get("/api/watchlist/items", auth).json()["items"].size(), 80u);

    auto holding = second.post("/api/portfolio/holdings",
                               {{"symbol", "sap"},
                                {"shares", 0.125},
                                {"costBasis", 120.5},
                                {"purchasedAt", "2024-03-05T00:00:00.000Z"}},
                               auth);
    ASSERT_EQ(holding.status, 201) << holding.body;
    auto listed = first.get("/api/portfolio/holdings", auth).json()["holdings"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["symbol"], "SAP");
    EXPECT_EQ(listed[0]["shares"], 0.125);
    EXPECT_EQ(first.del("/api/portfolio/holdings?id=" + listed[0]["id"].dump(), auth).status, 200);
    EXPECT_EQ(second.post("/api/register", {{"email", "PG@example.com"}, {"password", "12345678"}})
                  .status,
              409);
}

}  // namespace
}  // namespace tarnvale::service::testing
