// One suite for both back ends: SQLite in a temporary file, PostgreSQL in the throw-away
// server that with_postgres.sh starts.
#include <atomic>
#include <thread>

#include "store_fixture.hpp"

namespace tarnvale::service::db {
namespace {

using DatabaseTest = StoreTest;

// The result of create_user has two layers: the outer one tells whether the store worked, the
// inner one whether an account was made. A taken address gives a good outer result with an empty
// inner one, so the two are asserted apart.
TEST_P(DatabaseTest, UsersAreFoundByAddressAndAddressesAreUnique) {
    auto created = db_->create_user("ann@example.com", std::string("Ann"), "$argon2id$x", 1000,
                                    {"digest-1", 9000});
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(created.value());
    EXPECT_GT(created.value()->id, 0);

    auto found = db_->find_user_by_email("ann@example.com");
    ASSERT_TRUE(found && found.value());
    EXPECT_EQ(found.value()->id, created.value()->id);
    EXPECT_EQ(found.value()->name, "Ann");
    EXPECT_EQ(found.value()->password_hash, "$argon2id$x");

    // Name, hash and digest all differ from the first call, so the address alone collides. The
    // lookup after it shows that the stored hash was not replaced by "other".
    auto again =
        db_->create_user("ann@example.com", std::nullopt, "other", 2000, {"digest-2", 9000});
    ASSERT_TRUE(again) << "a taken address is an answer, not a failure: " << again.error();
    EXPECT_FALSE(again.value());
    EXPECT_EQ(db_->find_user_by_email("ann@example.com").value()->password_hash, "$argon2id$x");

    auto nameless =
        db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"digest-3", 9000});
    ASSERT_TRUE(nameless && nameless.value());
    EXPECT_FALSE(db_->find_user_by_email("bob@example.com").value()->name);
    EXPECT_FALSE(db_->find_user_by_email("nobody@example.com").value());
}

// Times are passed in as arguments, so expiry is tested without waiting. Ann's session runs from
// 1000 to 2000: it resolves at 1999 and no longer at 2000, so the end itself is already outside.
TEST_P(DatabaseTest, SessionsResolveToTheirUserUntilTheyExpire) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    ASSERT_TRUE(db_->create_session(ann.id, "digest-ann", 1000, 2000));
    ASSERT_TRUE(db_->create_session(bob.id, "digest-bob", 1000, 5000));

    EXPECT_EQ(db_->find_session_user("digest-ann", 1999).value()->email, "ann@example.com");
    EXPECT_EQ(db_->find_session_user("digest-bob", 1999).value()->email, "bob@example.com");
    EXPECT_FALSE(db_->find_session_user("digest-ann", 2000).value()) << "expired at its time";
    EXPECT_FALSE(db_->find_session_user("unknown", 1500).value());
    // Bob holds this digest, so ann's attempt fails in the outer result, whereas a taken address
    // in create_user is reported in the inner one.
    EXPECT_FALSE(db_->create_session(ann.id, "digest-bob", 1000, 9000)) << "digests are unique";
}

TEST_P(DatabaseTest, AnAccountIsStoredWithItsFirstSessionOrNotAtAll) {
    auto ann = db_->create_user("ann@example.com", std::nullopt, "h", 1000, {"first", 9000});
    ASSERT_TRUE(ann && ann.value());
    EXPECT_EQ(db_->find_session_user("first", 1500).value()->id, ann.value()->id);

    // The session cannot be stored (its digest is taken): the account must not stay behind,
    // or the address could never be registered again, nor signed in to with the session.
    auto refused = db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"first", 9000});
    EXPECT_FALSE(refused);
    EXPECT_FALSE(db_->find_user_by_email("bob@example.com").value());
    // Only the digest has changed, so success here proves that the refused attempt left no row
    // holding bob's address.
    auto retried = db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"second", 9000});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried.value());

    // A failed statement leaves the connection usable: nothing of the transaction lingers.
    EXPECT_EQ(db_->find_session_user("first", 1500).value()->id, ann.value()->id);
    // A write is tried as well as a read, because PostgreSQL refuses further statements in a
    // failed transaction until it is rolled back.
    ASSERT_TRUE(db_->add_to_watchlist(ann.value()->id, "IBM", 1000));
}

TEST_P(DatabaseTest, WatchlistKeepsOrderIgnoresRepeatsAndStaysWithItsOwner) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // The second MSFT succeeds without moving the first: four adds leave three symbols in the
    // order of their first appearance. All pass the same last argument, 1000, so that order cannot
    // come from it.
    for (const char* symbol : {"MSFT", "AAPL", "MSFT", "^GSPC"}) {
        ASSERT_TRUE(db_->add_to_watchlist(ann.id, symbol, 1000));
    }
    ASSERT_TRUE(db_->add_to_watchlist(bob.id, "TSLA", 1000));
    EXPECT_EQ(db_->watchlist(ann.id).value(), (std::vector<std::string>{"MSFT", "AAPL", "^GSPC"}));
    EXPECT_EQ(db_->watchlist(bob.id).value(), (std::vector<std::string>{"TSLA"}));

    // The inner value tells whether an entry was removed. Bob's attempt on a symbol that only ann
    // lists gives false, and ann's own removal right after it shows that her entry was still
    // there.
    EXPECT_FALSE(db_->remove_from_watchlist(bob.id, "AAPL").value()) << "not bob's";
    EXPECT_TRUE(db_->remove_from_watchlist(ann.id, "AAPL").value());
    EXPECT_FALSE(db_->remove_from_watchlist(ann.id, "AAPL").value());
    EXPECT_EQ(db_->watchlist(ann.id).value(), (std::vector<std::string>{"MSFT", "^GSPC"}));
}

TEST_P(DatabaseTest, HoldingsRoundTripExactlyAndStayWithTheirOwner) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // Neither 1.0 / 3.0 nor 0.1 + 0.2 has a short decimal form; the latter is 0.30000000000000004
    // as a double. The comparisons below are exact, so storing fewer than 17 significant digits
    // would fail them.
    const NewHolding first{"NVDA", 1.0 / 3.0, 0.1 + 0.2, "2024-03-05T00:00:00.000Z", "lot A — €"};
    // The other edges: a very small share count, a cost of zero, and no notes, which must come
    // back as absent.
    const NewHolding second{"NVDA", 1e-9, 0, "2024-03-06T00:00:00.000Z", std::nullopt};
    auto a = db_->add_holding(ann.id, first, 1000);
    auto b = db_->add_holding(ann.id, second, 1001);
    ASSERT_TRUE(a && b);
    // Two holdings of the same symbol by the same owner stay separate records, while a repeated
    // watchlist symbol is folded into one.
    EXPECT_NE(a->id, b->id);

    const auto listed = db_->holdings(ann.id).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, a->id);
    EXPECT_EQ(listed[0].shares, 1.0 / 3.0) << "no precision lost on the way through text";
    EXPECT_EQ(listed[0].cost_basis, 0.1 + 0.2);
    EXPECT_EQ(listed[0].purchased_at, "2024-03-05T00:00:00.000Z");
    EXPECT_EQ(listed[0].notes, "lot A — €");
    EXPECT_EQ(listed[1].shares, 1e-9);
    EXPECT_FALSE(listed[1].notes);

    EXPECT_TRUE(db_->holdings(bob.id).value().empty());
    // Removal needs both the id and its owner to match. A mismatch is reported like a missing
    // record, as a false inner value and not as a failure.
    EXPECT_FALSE(db_->remove_holding(bob.id, a->id).value()) << "bob cannot remove ann's holding";
    EXPECT_TRUE(db_->remove_holding(ann.id, a->id).value());
    EXPECT_FALSE(db_->remove_holding(ann.id, a->id).value());
    EXPECT_EQ(db_->holdings(ann.id).value().size(), 1u);
}

TEST_P(DatabaseTest, ManyThreadsAtOnceLoseNothing) {
    const User ann = user("ann@example.com");
    // 8 threads with 40 rounds each must leave exactly 320 watchlist entries and 320 holdings.
    constexpr int threads = 8, per_thread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Thread and round together make each symbol unique, such as S3-17. A repeated
                // symbol would be ignored as a duplicate and make the final count fall short
                // without any write being lost.
                const std::string symbol = "S" + std::to_string(t) + "-" + std::to_string(i);
                if (!db_->add_to_watchlist(ann.id, symbol, 1000)) ++failures;
                if (!db_->add_holding(ann.id, {symbol, 1, 1, "2024-01-01T00:00:00Z", std::nullopt},
                                      1000))
                    ++failures;
                if (!db_->watchlist(ann.id)) ++failures;
            }
        });
    }
    // The totals are read only after all workers have joined, so no write is still under way when
    // they are counted.
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db_->watchlist(ann.id).value().size(), size_t{threads * per_thread});
    EXPECT_EQ(db_->holdings(ann.id).value().size(), size_t{threads * per_thread});
}

TEST_P(DatabaseTest, ReopeningKeepsDataAndANewerSchemaIsRefused) {
    const User ann = user("ann@example.com");
    ASSERT_TRUE(db_->add_to_watchlist(ann.id, "IBM", 1000));
    // The old object is dropped before the store is opened again, so the watchlist read next comes
    // from what was stored and not from its memory.
    db_.reset();
    db_ = open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(db_->watchlist(ann.id).value(), std::vector<std::string>{"IBM"});
    db_.reset();

    // Version 999 stands for a schema later than this code knows. Opening must fail with an error
    // that says so, rather than work on tables it may misread.
    raw_sql(url_, "INSERT INTO schema_version (version) VALUES (999)");
    auto refused = open_database(url_, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("newer"), std::string::npos) << refused.error();
}

TEST_P(DatabaseTest, AStoreFromBeforeTheSignInCountersIsMigrated) {
    const User ann = user("ann@example.com");
    db_.reset();
    // Builds a version 1 store out of a current one: the three later tables go, and the version is
    // set back to 1. Opening must then create the tables again and leave the accounts alone, which
    // the checks below test by using both.
    raw_sql(url_,
            "DROP TABLE sign_in_totals; DROP TABLE sign_in_counters; DROP TABLE service_secrets; "
            "DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (1)");
    db_ = open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(db_->find_user_by_email("ann@example.com").value()->id, ann.id);
    EXPECT_TRUE(db_->shared_secret("key", "first"));
    auto step = db_->sign_in_counters();
    ASSERT_TRUE(step) << step.error();
    // Keys that were never counted read as zero for each kind of counter, not as an error.
    auto found = (*step)->read({"p", "c", "a"});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->held, (std::array<std::int64_t, counter_kinds>{0, 0, 0}));
}

// shared_secret stores its argument only if the name has no value yet, and returns what is stored.
// Two instances on one database therefore agree on a secret whichever asks first, and each name
// has its own.
TEST_P(DatabaseTest, ASharedSecretIsTheFirstOneStored) {
    EXPECT_EQ(db_->shared_secret("key", "first").value(), "first");
    auto other = open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->shared_secret("key", "second").value(), "first");
    EXPECT_EQ(db_->shared_secret("another", "second").value(), "second");
}

// Foreign keys are enforced on the service's own connections (SQLite leaves them off unless asked).
TEST_P(DatabaseTest, RowsForAnAccountThatDoesNotExistAreRefused) {
    constexpr std::int64_t nobody = 987654;
    EXPECT_FALSE(db_->add_to_watchlist(nobody, "IBM", 1000));
    EXPECT_FALSE(
        db_->add_holding(nobody, {"IBM", 1, 1, "2024-01-01T00:00:00Z", std::nullopt}, 1000));
    EXPECT_FALSE(db_->create_session(nobody, "d", 1000, 9000));
    // Reading for an unknown account is no error; it gives an empty list. Only the writes above
    // are refused.
    EXPECT_TRUE(db_->watchlist(nobody).value().empty());
}

TEST_P(DatabaseTest, ConnectionsTheServerDroppedAreRebuilt) {
    if (GetParam() != "postgres") GTEST_SKIP() << "a SQLite file has no server to drop it";
    const User ann = user("ann@example.com");
    // pg_backend_pid() spares the connection that runs this statement, and current_database()
    // limits it to the database under test.
    raw_sql(url_,
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE pid <> pg_backend_pid() AND datname = current_database()");
    // Every pooled connection is dead now; each call must still succeed.
    for (int i = 0; i < 12; ++i) {
        // The symbols S0 to S11 are all different, so twelve successful adds must show up as
        // twelve entries.
        auto added = db_->add_to_watchlist(ann.id, "S" + std::to_string(i), 1000);
        EXPECT_TRUE(added) << added.error();
    }
    EXPECT_EQ(db_->watchlist(ann.id).value().size(), 12u);
}

// Each TEST_P above runs once per back end, with the name given here as its GetParam(). A new test
// therefore has to hold for both, or skip one as the dropped-connection test does.
INSTANTIATE_TEST_SUITE_P(Sqlite, DatabaseTest, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Postgres, DatabaseTest, ::testing::Values("postgres"));

TEST(OpenDatabase, RefusesUnknownUrlsAndUnopenableFiles) {
    EXPECT_FALSE(open_database("mysql://localhost/x", 1));
    EXPECT_FALSE(open_database("sqlite:", 1));
    EXPECT_FALSE(open_database("sqlite:/nonexistent-folder/accounts.db", 1));
    // The four URLs fail for different reasons: an unknown scheme, no file name, a folder that
    // does not exist, and a server that cannot be reached. connect_timeout keeps the last from
    // holding up the run.
    EXPECT_FALSE(open_database("postgresql://127.0.0.1:1/none?connect_timeout=2", 1));
}

}  // namespace
}  // namespace tarnvale::service::db
