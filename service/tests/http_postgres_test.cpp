// The real binary on PostgreSQL: the same account flow, from many clients at once, and two
// services sharing one database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

// Runs service processes against one PostgreSQL server, mostly in pairs on a shared database, and
// checks that they behave as one service and stay responsive when the database does not. Requests
// go in from several threads, whose results are gathered in atomics or in one slot per thread and
// judged after the joins. Several tests also open a libpq connection of their own to change things
// behind the service: expire a session, lock a table, create a database or refuse connections. The
// server address comes from the environment, and tests skip without it. The database is shared
// between tests, so those that register accounts use addresses of their own.
struct PgFinish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};

bool exec(PGconn* conn, const char* sql) {
    // The result is released on every path. A null result reads as a fatal error status, so exec
    // then returns false. Statements that return rows have another status and also give false,
    // which is why the SELECTs below call PQexec themselves.
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql), &PQclear);
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
}

TEST(PostgresHttp, AccountsWorkOnPostgresFromManyClientsAndTwoServices) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    // An empty variable counts as unset. GTEST_SKIP returns from the test, so no process is
    // started without a database.
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url, "--threads", "4"});
    ServiceProcess second({"--db", url, "--threads", "2"});

    auto registered =
        first.post("/api/register", {{"email", "pg@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body << first.error_output();
    // The token comes from the first service and is used on both from here on.
    const auto auth = bearer(registered.json()["token"]);
    EXPECT_EQ(second.get("/api/auth/me", auth).status, 200)
        << "the session is in the shared database";

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            // Odd clients use the first service and even ones the second, so each process receives
            // 40 of the 80 additions while the other is writing to the same list.
            const ServiceProcess& via = c % 2 ? first : second;
            for (int i = 0; i < 10; ++i) {
                // Client and index together make every symbol distinct, P0X0 to P7X9, so a total
                // under 80 means a lost addition and not a merged duplicate.
                const std::string symbol = "P" + std::to_string(c) + "X" + std::to_string(i);
                if (via.post("/api/watchlist/items", {{"symbol", symbol}}, auth).status != 200)
                    ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(first.get("/api/watchlist/items", auth).json()["items"].size(), 80u);

    // Created through one service, then listed and deleted through the other.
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
    // 0.125 is a power of two and exact in binary, so it can be compared for equality after its
    // way through the database.
    EXPECT_EQ(listed[0]["shares"], 0.125);
    EXPECT_EQ(first.del("/api/portfolio/holdings?id=" + listed[0]["id"].dump(), auth).status, 200);
    // Addresses are compared without regard to case, and the account made through the first
    // service is known to the second.
    EXPECT_EQ(second.post("/api/register", {{"email", "PG@example.com"}, {"password", "12345678"}})
                  .status,
              409);
}

// Two windows of one account, each through its own service, change one list at once.
TEST(PostgresHttp, TwoClientsThroughTwoServicesChangingOneListKeepBothSidesItems) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url});
    ServiceProcess second({"--db", url});
    const nlohmann::json credentials = {{"email", "lists@example.com"}, {"password", "12345678"}};
    auto registered = first.post("/api/register", credentials);
    ASSERT_EQ(registered.status, 201) << registered.body;
    const auto one = bearer(registered.json()["token"]);
    // A second session for the same account, issued by the other service, so both threads act on
    // one list with different tokens.
    const auto two = bearer(second.post("/api/auth/token", credentials).json()["token"]);
    const std::string list =
        "/api/watchlists/" + first.get("/api/watchlists", one).json()["lists"][0]["id"].dump();

    std::atomic<int> failures{0};
    auto edit = [&](const ServiceProcess& service, const Headers& auth, const std::string& prefix) {
        for (int i = 0; i < 30; ++i) {
            const std::string symbol = prefix + std::to_string(i);
            // Each round adds a symbol and then moves it in front of the thread's first one, so
            // additions on one side run against reordering on the other. If a reorder wrote back
            // an older copy of the list, it would drop items the other side had just added.
            if (service.post(list + "/items", {{"symbol", symbol}}, auth).status != 200) ++failures;
            // In round 0 the symbol is asked to go before itself, which must also be answered 200.
            if (service.post(list + "/order", {{"symbol", symbol}, {"before", prefix + "0"}}, auth)
                    .status != 200)
                ++failures;
        }
    };
    // Headers and prefix are copied into the threads; the services go by reference, which is sound
    // because both threads are joined before the services are destroyed.
    std::thread a(edit, std::cref(first), one, "ONE"), b(edit, std::cref(second), two, "TWO");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto items = first.get("/api/watchlist/items", two).json()["items"];
    std::vector<std::string> symbols;
    for (const auto& item : items) symbols.push_back(item["symbol"]);
    // 30 symbols from each side, all different thanks to the prefixes.
    EXPECT_EQ(symbols.size(), 60u);
    std::sort(symbols.begin(), symbols.end());
    // Once sorted, equal symbols are neighbours, and std::unique returns the old end only if it
    // found none.
    EXPECT_EQ(std::unique(symbols.begin(), symbols.end()), symbols.end()) << items.dump();
}

// Two machines of one account sync their alerts through two services at once: each sends its
// own and, as after a lost reply, the same ones again; every alert is stored once.
TEST(PostgresHttp, AlertsSentThroughTwoServicesAtOnceAreStoredOnceEach) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url});
    ServiceProcess second({"--db", url});
    const nlohmann::json credentials = {{"email", "alerts@example.com"}, {"password", "12345678"}};
    auto registered = first.post("/api/register", credentials);
    ASSERT_EQ(registered.status, 201) << registered.body;
    const auto one = bearer(registered.json()["token"]);
    const auto two = bearer(second.post("/api/auth/token", credentials).json()["token"]);

    std::atomic<int> failures{0};
    auto sync = [&](const ServiceProcess& service, const Headers& auth, const std::string& own) {
        for (int i = 0; i < 25; ++i) {
            // The second id is the same for both threads, and they send it with the same content.
            // Whichever comes later must get 200 as well, not a conflict, or the sync could not be
            // repeated.
            for (const auto& id : {own + std::to_string(i), "both-" + std::to_string(i)}) {
                const nlohmann::json alert = {{"id", id},
                                              {"symbol", "AAPL"},
                                              {"direction", "crossesAbove"},
                                              {"price", 100 + i},
                                              {"createdAt", 1'700'000'000'000 + i}};
                if (service.post("/api/alerts", alert, auth).status != 200) ++failures;
            }
        }
    };
    std::thread a(sync, std::cref(first), one, "one-"), b(sync, std::cref(second), two, "two-");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto alerts = second.get("/api/alerts", one).json()["alerts"];
    std::vector<std::string> ids;
    for (const auto& alert : alerts) ids.push_back(alert["id"]);
    // 100 requests make 75 alerts: 25 with ids of the first thread, 25 of the second, and 25
    // shared ones stored once.
    EXPECT_EQ(ids.size(), 75u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << alerts.dump();
}

TEST(PostgresHttp, OneAddressRegisteredThroughTwoServicesAtOnceMakesOneAccount) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url, "--threads", "2"});
    ServiceProcess second({"--db", url, "--threads", "2"});
    // Sized before the threads start, so each writes only its own element and no lock is needed.
    std::vector<long> statuses(10);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            const ServiceProcess& via = i % 2 ? first : second;
            statuses[i] = via.post("/api/register",
                                   {{"email", i % 3 ? "race@example.com" : "RACE@example.com"},
                                    {"password", "12345678"}})
                              .status;
        });
    }
    for (auto& client : clients) client.join();
    // One request wins and the nine others are told of the conflict. None may end in a server
    // error because it lost the race.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 9);
}

// Wrong passwords for one account from one address, spread over two services: limited exactly as
// one service limits them, in turns and all at once.
TEST(PostgresHttp, SignInThrottlingHoldsAcrossServices) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url, "--threads", "2"});
    ServiceProcess second({"--db", url, "--threads", "2"});
    // Two accounts, so the wrong guesses made in turns do not count against the burst. Both are
    // guessed at from one address, and the second still gets its full six tries.
    for (const char* email : {"turns@example.com", "burst@example.com"}) {
        ASSERT_EQ(first.post("/api/register", {{"email", email}, {"password", "12345678"}}).status,
                  201);
    }
    auto guess = [](const ServiceProcess& via, const char* email, int i) {
        return via
            .post("/api/auth/token", {{"email", email}, {"password", "guess-" + std::to_string(i)}})
            .status;
    };
    std::vector<long> turns;
    for (int i = 0; i < 8; ++i)
        turns.push_back(guess(i % 2 ? second : first, "turns@example.com", i));
    // Six wrong passwords are let through and then the account is throttled. Each service sees
    // only four of the eight guesses, so counts kept per process would never reach the limit.
    EXPECT_EQ(turns, (std::vector<long>{401, 401, 401, 401, 401, 401, 429, 429}));

    std::vector<long> burst(16);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < burst.size(); ++i) {
        clients.emplace_back([&, i] {
            burst[i] = guess(i % 2 ? second : first, "burst@example.com", static_cast<int>(i));
        });
    }
    for (auto& client : clients) client.join();
    // Each service gets eight guesses, so separate counts would let six through on each side,
    // twelve in all. Exactly six also means that checking the count and adding to it cannot come
    // apart, even when the guesses arrive together.
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 401), 6);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 429), 10);
}

// Sessions are checked against the shared store's expiry on every service alike.
TEST(PostgresHttp, EveryServiceRefusesAnExpiredOrUnknownToken) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess first({"--db", url, "--threads", "2"});
    ServiceProcess second({"--db", url, "--threads", "2"});
    auto registered =
        first.post("/api/register", {{"email", "expiry@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body;
    const auto auth = bearer(registered.json()["token"]);
    for (const ServiceProcess* via : {&first, &second}) {
        // Both services accept the token before it is expired, so one that remembered this answer
        // instead of asking the store would be caught by the loop below.
        EXPECT_EQ(via->get("/api/auth/me", auth).status, 200);
        EXPECT_EQ(via->get("/api/auth/me", bearer("not-a-token")).status, 401);
    }
    std::unique_ptr<PGconn, PgFinish> admin(PQconnectdb(url));
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
    // Moves the session's expiry into the past directly in the table, so the test need not wait
    // for it.
    ASSERT_TRUE(exec(admin.get(),
                     "UPDATE sessions SET expires_at = 1 WHERE user_id = "
                     "(SELECT id FROM users WHERE email = 'expiry@example.com')"));
    for (const ServiceProcess* via : {&first, &second}) {
        EXPECT_EQ(via->get("/api/auth/me", auth).status, 401) << "expired on every service";
    }
}

TEST(PostgresHttp, ServicesStartingAtOnceOnAFreshDatabaseMigrateItOnce) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    std::unique_ptr<PGconn, PgFinish> admin(PQconnectdb(url));
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
    // Fails if the database already exists, so this test can pass only once on a given server. A
    // new database is needed because the others have been migrated by earlier services.
    ASSERT_TRUE(exec(admin.get(), "CREATE DATABASE fresh_start"));
    std::string fresh(url);
    // Swaps everything from the last slash on, so a path ending in /postgres becomes /fresh_start.
    // The address must name a database, and parameters after the name are dropped.
    fresh.replace(fresh.rfind('/'), std::string::npos, "/fresh_start");

    std::vector<std::unique_ptr<ServiceProcess>> services(3);
    std::vector<std::string> failures(services.size());
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < services.size(); ++i) {
        starts.emplace_back([&, i] {
            // An exception leaving a thread's function ends the whole test program. It is caught
            // here and its text kept, so a failed start is reported by the assertion below.
            try {
                services[i] = std::make_unique<ServiceProcess>(
                    std::vector<std::string>{"--db", fresh, "--threads", "1"});
            } catch (const std::runtime_error& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& start : starts) start.join();
    for (std::size_t i = 0; i < services.size(); ++i) {
        ASSERT_TRUE(services[i]) << failures[i];
        EXPECT_EQ(services[i]->get("/readyz").status, 200);
    }
    std::unique_ptr<PGconn, PgFinish> db(PQconnectdb(fresh.c_str()));
    std::unique_ptr<PGresult, decltype(&PQclear)> versions(
        PQexec(db.get(), "SELECT COUNT(*) FROM schema_version"), &PQclear);
    ASSERT_EQ(PQresultStatus(versions.get()), PGRES_TUPLES_OK);
    // Values arrive as text, hence the string comparison. All three processes start on an empty
    // database, and a single row means that only one of them recorded the migration.
    EXPECT_STREQ(PQgetvalue(versions.get(), 0, 0), "1") << "the schema was migrated once";
}

// Median time of a chart request, in microseconds.
double median_chart_time(const ServiceProcess& service) {
    // With 15 samples the middle one is times[7], so up to seven slow requests do not move the
    // result.
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = service.get("/api/quote/AAPL/chart?range=1mo");
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        EXPECT_EQ(reply.status, 200);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

TEST(PostgresHttp, MarketReadsDoNotWaitForAStalledDatabaseAndAccountsAnswerBusy) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess service({"--db", url, "--threads", "2"});
    auto registered =
        service.post("/api/register", {{"email", "stall@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body << service.error_output();
    const auto auth = bearer(registered.json()["token"]);
    // Taken on the same machine and process before the lock. The test then judges a ratio and does
    // not depend on how fast the machine is.
    const double unlocked = median_chart_time(service);

    // Someone else holds the sessions table: every account request waits for it.
    std::unique_ptr<PGconn, PgFinish> locker(PQconnectdb(url));
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
    ASSERT_TRUE(exec(locker.get(), "BEGIN"));
    // This mode conflicts with plain reads as well. It lasts until the transaction ends, so the
    // BEGIN before it is needed to hold it beyond this one statement.
    ASSERT_TRUE(exec(locker.get(), "LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE"));
    std::vector<long> statuses(8);
    std::vector<std::string> bodies(8);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            const auto reply = service.get("/api/watchlist/items", auth);
            statuses[i] = reply.status;
            bodies[i] = reply.body;
        });
    }
    // Gives the eight requests time to reach the database and get stuck before the charts are
    // timed; otherwise the measurement could be over before there is anything to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double locked = median_chart_time(service);
    // Longer than the wait for a free connection, shorter than the statement timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Releases the lock. Requests that were waiting for the table can now finish with 200, while
    // those that found no free connection have already been refused.
    ASSERT_TRUE(exec(locker.get(), "ROLLBACK"));
    for (auto& client : clients) client.join();

    const double ratio = locked / unlocked;
    RecordProperty("locked_to_unlocked_ratio", std::to_string(ratio));
    EXPECT_LT(ratio, 10.0) << "charts took " << locked << " us locked, " << unlocked
                           << " us unlocked";
    int busy = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Which requests get a connection is a matter of timing, so each may end either way. At
        // least one must be refused, which is checked after the loop.
        EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 503) << statuses[i] << " " << bodies[i];
        if (statuses[i] == 503) {
            ++busy;
            // The last argument turns parse exceptions off. A body that is not JSON gives a value
            // that is no object, so the check below fails with the text instead of throwing.
            const auto body = nlohmann::json::parse(bodies[i], nullptr, false);
            EXPECT_TRUE(body.is_object() && body["error"].is_string()) << bodies[i];
        }
    }
    EXPECT_GT(busy, 0) << "requests beyond the free connections are told the service is busy";
    EXPECT_EQ(service.get("/api/watchlist/items", auth).status, 200) << "and it recovers";
}

// The server's main process and every process it started, as a hung machine would stop them:
// stopped for as long as this lives.
class StoppedServer {
  public:
    explicit StoppedServer(pid_t postmaster) {
        // The main process goes first in the list and is therefore stopped before the ones it
        // started, and a stopped process starts no new ones.
        processes_.push_back(postmaster);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Only entries whose names are all digits are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The command name in this line stands in parentheses and may itself contain spaces or
            // a closing parenthesis, so the fields are read after the last one. From "4242
            // (postgres) S 4200" that leaves state S and parent 4200.
            const auto after_name = text.rfind(')');
            // A process that ended during the scan gives an empty text and is passed over.
            if (after_name == std::string::npos) continue;
            std::istringstream fields(text.substr(after_name + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == postmaster) processes_.push_back(std::stoi(name));
        }
        // SIGSTOP cannot be caught or ignored. The connections stay open while nobody answers on
        // them, so the service meets silence and not a connection error.
        for (pid_t pid : processes_) ::kill(pid, SIGSTOP);
    }
    ~StoppedServer() {
        // Runs when the scope is left, even through a failed assertion, so the server is not left
        // frozen for the tests that follow.
        for (pid_t pid : processes_) ::kill(pid, SIGCONT);
    }
    // A copy would resume the server in its own destructor while the original still means to hold
    // it stopped.
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

  private:
    std::vector<pid_t> processes_;
};

TEST(PostgresHttp, AHungDatabaseIsAnsweredUnavailableInTimeWhileMarketReadsGoOn) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    const char* postmaster = std::getenv("TARNVALE_TEST_POSTGRES_PID");
    // The process id is needed besides the address, since this test stops the server itself.
    if (!url || !*url || !postmaster) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess service({"--db", url, "--threads", "2"});
    auto registered =
        service.post("/api/register", {{"email", "hung@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body << service.error_output();
    const auto auth = bearer(registered.json()["token"]);

    struct Outcome {
        HttpReply reply;
        double seconds = 0;
    };
    // More requests than connections: some wait on the hung server, the others for a connection.
    std::vector<Outcome> outcomes(6);
    {
        StoppedServer stopped(std::stoi(postmaster));
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            clients.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                outcomes[i].reply =
                    i % 2 ? service.get("/api/watchlist/items", auth)
                          : service.post("/api/watchlist/items", {{"symbol", "MSFT"}}, auth);
                outcomes[i].seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        EXPECT_EQ(service.get("/api/quote/AAPL").status, 200) << "market reads need no database";
        EXPECT_EQ(service.get("/healthz").status, 200);
        const auto ready = service.get("/readyz");
        // Readiness depends on the database and turns to 503, while the plain health check above
        // stays at 200.
        EXPECT_EQ(ready.status, 503) << ready.body;
        // Joined inside the block, before the destructor lets the server run again. Every request
        // therefore has to be answered while the server is still frozen.
        for (auto& client : clients) client.join();
    }
    double longest = 0;
    for (const auto& [reply, seconds] : outcomes) {
        longest = std::max(longest, seconds);
        EXPECT_EQ(reply.status, 503) << reply.body;
        const auto body = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << reply.body;
        // The client is told when to try again, both when it waited on the server and when it got
        // no connection.
        EXPECT_FALSE(reply.header("retry-after").empty()) << reply.body;
    }
    RecordProperty("longest_wait_seconds", std::to_string(longest));
    // The server's cancelling never comes; the service's own time limit must, well before a
    // client or proxy gives up (curl here after 30 s).
    EXPECT_LT(longest, 10.0) << "a request waited on the hung database";
    // The very first request after the pause must succeed, without a failed one in between to
    // clear out old connections.
    EXPECT_EQ(service.get("/api/watchlist/items", auth).status, 200)
        << "once the server answers again, dropped connections are made anew";
    EXPECT_EQ(service.get("/readyz").status, 200);
}

TEST(PostgresHttp, ADatabaseThatTurnsTheServiceAwayIsAnsweredUnavailable) {
    const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
    if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
    ServiceProcess service({"--db", url, "--threads", "2"});
    auto registered =
        service.post("/api/register", {{"email", "away@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(registered.status, 201) << registered.body << service.error_output();
    const auto auth = bearer(registered.json()["token"]);

    // The service's database refuses every connection, and those it had are ended: to the
    // service it is down.
    std::string other(url);
    // The admin connection goes to another database, because the statement below ends all
    // connections to postgres and would otherwise end this one too. The statements name postgres
    // literally, so the address in the environment must point to that database.
    other.replace(other.rfind('/'), std::string::npos, "/template1");
    std::unique_ptr<PGconn, PgFinish> admin(PQconnectdb(other.c_str()));
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
    // Refusing comes before ending: the setting affects only new connections, and in the other
    // order the service could reconnect in between.
    ASSERT_TRUE(exec(admin.get(), "ALTER DATABASE postgres ALLOW_CONNECTIONS false"));
    std::unique_ptr<PGresult, decltype(&PQclear)> ended(
        PQexec(admin.get(),
               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'postgres'"),
        &PQclear);
    ASSERT_EQ(PQresultStatus(ended.get()), PGRES_TUPLES_OK);

    // One request depends on a session and the other on a password check. With the database away
    // both must say unavailable and not 401, which would tell the user that the token or password
    // is wrong.
    for (const auto& reply : {service.get("/api/watchlist/items", auth),
                              service.post("/api/auth/token", {{"email", "away@example.com"},
                                                               {"password", "12345678"}})}) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        const auto body = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << reply.body;
        EXPECT_FALSE(reply.header("retry-after").empty()) << reply.body;
    }
    EXPECT_EQ(service.get("/readyz").status, 503);
    EXPECT_EQ(service.get("/api/quote/AAPL").status, 200);

    // The checks since the refusal are all EXPECT, so a failed one still gets here and the
    // database is opened again for whatever uses it next.
    ASSERT_TRUE(exec(admin.get(), "ALTER DATABASE postgres ALLOW_CONNECTIONS true"));
    EXPECT_EQ(service.get("/api/watchlist/items", auth).status, 200) << "and it recovers";
}

}  // namespace
}  // namespace tarnvale::service::testing
