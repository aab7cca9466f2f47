// One suite for both back ends: SQLite in a temporary file, PostgreSQL in the throw-away
// server that with_postgres.sh starts.
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "ledger_cases.hpp"
#include "store_fixture.hpp"

namespace tarnvale::service::db {
namespace {

using DatabaseTest = StoreTest;

// Takes a store back to the one list of schema version 2, for the migration to bring forward.
constexpr const char* back_to_one_list =
    "DROP TABLE alerts; DROP TABLE watchlist_entries; DROP TABLE watchlists; "
    "CREATE TABLE watchlist_items (id INTEGER PRIMARY KEY, user_id BIGINT NOT NULL "
    "REFERENCES users(id) ON DELETE CASCADE, symbol TEXT NOT NULL, added_at BIGINT NOT NULL, "
    "UNIQUE (user_id, symbol)); ";

// Keeps the order of the lists, so a comparison with a literal vector checks their sequence as
// well as their names.
std::vector<std::string> names_of(const std::vector<Watchlist>& lists) {
    std::vector<std::string> out;
    for (const auto& list : lists) out.push_back(list.name);
    return out;
}

// An answer has two layers here: the outer one is false when the store failed, the inner one is
// empty when the address is taken or nobody has it. The test looks at both, because callers must
// be able to tell a broken store from an ordinary no.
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

    auto again =
        db_->create_user("ann@example.com", std::nullopt, "other", 2000, {"digest-2", 9000});
    ASSERT_TRUE(again) << "a taken address is an answer, not a failure: " << again.error();
    EXPECT_FALSE(again.value());
    // The second attempt carried the hash "other". Reading the first hash back shows that the
    // refused call did not overwrite the existing account.
    EXPECT_EQ(db_->find_user_by_email("ann@example.com").value()->password_hash, "$argon2id$x");

    auto nameless =
        db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"digest-3", 9000});
    ASSERT_TRUE(nameless && nameless.value());
    // A missing name must come back as no value. An empty string would count as a value here and
    // fail the check.
    EXPECT_FALSE(db_->find_user_by_email("bob@example.com").value()->name);
    EXPECT_FALSE(db_->find_user_by_email("nobody@example.com").value());
}

// A session ends at its expiry time, not after it: with an expiry of 2000 it resolves at 1999 and
// no longer at 2000. Bob's later expiry, read at the same moment, shows that each digest leads to
// its own user.
TEST_P(DatabaseTest, SessionsResolveToTheirUserUntilTheyExpire) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    ASSERT_TRUE(db_->create_session(ann.id, "digest-ann", 1000, 2000));
    ASSERT_TRUE(db_->create_session(bob.id, "digest-bob", 1000, 5000));

    EXPECT_EQ(db_->find_session_user("digest-ann", 1999).value()->email, "ann@example.com");
    EXPECT_EQ(db_->find_session_user("digest-bob", 1999).value()->email, "bob@example.com");
    EXPECT_FALSE(db_->find_session_user("digest-ann", 2000).value()) << "expired at its time";
    EXPECT_FALSE(db_->find_session_user("unknown", 1500).value());
    // Unlike a taken address, a taken digest is a failure of the outer answer, even when another
    // account asks for it.
    EXPECT_FALSE(db_->create_session(ann.id, "digest-bob", 1000, 9000)) << "digests are unique";
}

TEST_P(DatabaseTest, AnAccountIsStoredWithItsFirstSessionOrNotAtAll) {
    // The last argument is the digest and expiry of the account's first session, stored in the
    // same call as the account.
    auto ann = db_->create_user("ann@example.com", std::nullopt, "h", 1000, {"first", 9000});
    ASSERT_TRUE(ann && ann.value());
    EXPECT_EQ(db_->find_session_user("first", 1500).value()->id, ann.value()->id);

    // The session cannot be stored (its digest is taken): the account must not stay behind,
    // or the address could never be registered again, nor signed in to with the session.
    auto refused = db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"first", 9000});
    // The outer answer itself is false here, as the session's digest collided. A taken address
    // would have given a good answer with nothing in it.
    EXPECT_FALSE(refused);
    EXPECT_FALSE(db_->find_user_by_email("bob@example.com").value());
    // Same address, free digest. Had bob's row survived the failed call, this would come back
    // empty as a taken address.
    auto retried = db_->create_user("bob@example.com", std::nullopt, "h", 1000, {"second", 9000});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried.value());

    // A failed statement leaves the connection usable: nothing of the transaction lingers.
    EXPECT_EQ(db_->find_session_user("first", 1500).value()->id, ann.value()->id);
    ASSERT_TRUE(db_->add_to_watchlist(ann.value()->id, "IBM", 1000));
}

TEST_P(DatabaseTest, WatchlistKeepsOrderIgnoresRepeatsAndStaysWithItsOwner) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // MSFT is given twice and both calls must succeed, but the repeat neither adds a row nor moves
    // the symbol. All four carry the time 1000, so the order expected below cannot come from the
    // time of adding.
    for (const char* symbol : {"MSFT", "AAPL", "MSFT", "^GSPC"}) {
        ASSERT_TRUE(db_->add_to_watchlist(ann.id, symbol, 1000));
    }
    ASSERT_TRUE(db_->add_to_watchlist(bob.id, "TSLA", 1000));
    EXPECT_EQ(db_->watchlist(ann.id).value(), (std::vector<std::string>{"MSFT", "AAPL", "^GSPC"}));
    EXPECT_EQ(db_->watchlist(bob.id).value(), (std::vector<std::string>{"TSLA"}));

    // Removal answers whether something was removed. Asking for a symbol that is not on the
    // caller's own list is a good answer holding false, not an error.
    EXPECT_FALSE(db_->remove_from_watchlist(bob.id, "AAPL").value()) << "not bob's";
    EXPECT_TRUE(db_->remove_from_watchlist(ann.id, "AAPL").value());
    EXPECT_FALSE(db_->remove_from_watchlist(ann.id, "AAPL").value());
    EXPECT_EQ(db_->watchlist(ann.id).value(), (std::vector<std::string>{"MSFT", "^GSPC"}));
}

TEST_P(DatabaseTest, HoldingsRoundTripExactlyAndStayWithTheirOwner) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // Neither number has a short decimal form: 0.1 + 0.2 is 0.30000000000000004, so text written
    // with too few digits would read back as 0.3. The dash and the euro sign check that text
    // beyond ASCII survives too.
    const NewHolding first{"NVDA", 1.0 / 3.0, 0.1 + 0.2, "2024-03-05T00:00:00.000Z", "lot A — €"};
    // The other extremes: a very small quantity, a cost of zero and no note at all.
    const NewHolding second{"MSFT", 1e-9, 0, "2024-03-06T00:00:00.000Z", std::nullopt};
    auto a = db_->add_holding(ann.id, first, 1000);
    auto b = db_->add_holding(ann.id, second, 1001);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(a->id, b->id);

    const auto listed = db_->holdings(ann.id).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, a->id);
    EXPECT_EQ(listed[0].shares, 1.0 / 3.0) << "no precision lost on the way through text";
    // EXPECT_EQ compares doubles exactly, which is intended: a tolerance would hide a lost last
    // digit.
    EXPECT_EQ(listed[0].cost_basis, 0.1 + 0.2);
    EXPECT_EQ(listed[0].purchased_at, "2024-03-05T00:00:00.000Z");
    EXPECT_EQ(listed[0].notes, "lot A — €");
    EXPECT_EQ(listed[1].shares, 1e-9);
    EXPECT_FALSE(listed[1].notes);

    EXPECT_TRUE(db_->holdings(bob.id).value().empty());
    // The id is real but belongs to ann, so removal has to match the owner as well as the id. The
    // next line shows the holding is still there for her to remove.
    EXPECT_FALSE(db_->remove_holding(bob.id, a->id).value()) << "bob cannot remove ann's holding";
    EXPECT_TRUE(db_->remove_holding(ann.id, a->id).value());
    EXPECT_FALSE(db_->remove_holding(ann.id, a->id).value());
    EXPECT_EQ(db_->holdings(ann.id).value().size(), 1u);
}

// Unwraps both layers of an answer that should have succeeded: first the store's own failure, then
// a refusal by the rules. It reports the problem and returns an empty T, because the ASSERT macros
// cannot be used in a function that returns a value. A caller therefore runs on after a failure,
// with default values.
template <class T>
T granted(Answer<Outcome<T>> answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return T{};
    if (const auto* refusal = std::get_if<Refusal>(&*answer)) {
        ADD_FAILURE() << "refused: " << refusal->message;
        return T{};
    }
    // The answer was taken by value, so its content can be moved out instead of copied.
    return std::get<T>(std::move(*answer));
}

// The counterpart of granted(): the store must have worked and the rules must have said no. If the
// change went through after all, the caller gets a default Refusal to compare, so its check fails
// without a null pointer being followed.
template <class T>
Refusal refused(Answer<Outcome<T>> answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    const auto* refusal = std::get_if<Refusal>(&*answer);
    EXPECT_TRUE(refusal) << "the change was stored";
    // Copied out, since the pointer leads into the local answer, which ends with this function.
    return refusal ? *refusal : Refusal{};
}

TEST_P(DatabaseTest, BuysOfOneSymbolAreOneHoldingAtTheirAverageCost) {
    const User ann = user("ann@example.com");
    auto a = db_->add_holding(ann.id, {"NVDA", 10, 100, "2024-03-05T00:00:00.000Z", "first"}, 1);
    // Recorded second but dated first. The average is (10 * 100 + 30 * 120) / 40 = 4600 / 40 =
    // 115.
    ASSERT_TRUE(db_->add_holding(ann.id, {"NVDA", 30, 120, "2024-01-05T10:00:00Z", {}}, 2));
    const auto listed = db_->holdings(ann.id).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].shares, 40);
    EXPECT_EQ(listed[0].cost_basis, 115);
    // The holding takes the id of the January buy, although the March buy was stored before it.
    EXPECT_NE(listed[0].id, a->id) << "named by its earliest buy";
    // The time of day is dropped: 10:00 on 5 January comes back as midnight, in the form with
    // milliseconds.
    EXPECT_EQ(listed[0].purchased_at, "2024-01-05T00:00:00.000Z");
    // The id given is that of the March buy, which is not the id the holding is listed under. It
    // still removes the whole holding, both buys included.
    EXPECT_TRUE(db_->remove_holding(ann.id, a->id).value()) << "any of its buys names it";
    EXPECT_TRUE(db_->holdings(ann.id).value().empty());
}

// Each ledger stored in a portfolio of its own, read back and worked out; figures by hand.
TEST_P(DatabaseTest, PositionsOfStoredLedgersAreTheFiguresWorkedOutByHand) {
    const User ann = user("ann@example.com");
    const struct {
        const char* name;
        std::vector<NewLedgerEntry> entries;
        // In order: shares left, average cost, realised gain, dividends and fees. In the last
        // case, 4 sold at 110 against a cost of 100 realise 40, and the fees are 5 + 1.5 + 2 + 3 =
        // 11.5; neither fees nor dividends change the cost of 100.
        Figures figures;
    } cases[] = {
        // 40 at 115; 10 sold at 130 realise 150.
        {"a partial sale",
         {trade(EntryType::buy, "2024-01-02", "AAA", 10, 100),
          trade(EntryType::buy, "2024-02-01", "AAA", 30, 120),
          trade(EntryType::sell, "2024-03-01", "AAA", 10, 130)},
         {30, 115, 150, 0, 0}},
        // 1/3 share at 0.3 each, all sold at 0.7: exactly what was stored must close it.
        {"a sale of everything in binary fractions",
         {trade(EntryType::buy, "2024-01-02", "AAA", 1.0 / 3.0, 0.1 + 0.2),
          trade(EntryType::sell, "2024-01-03", "AAA", 1.0 / 3.0, 0.7)},
         {0, 0, (0.7 - 0.3) / 3, 0, 0}},
        // 10 at 100, 2:1 are 20 at 50; 5 sold at 60 realise 50; then 1-for-5 leaves 3 at 250.
        {"splits both ways",
         {trade(EntryType::buy, "2024-01-02", "AAA", 10, 100),
          income(EntryType::split, "2024-02-01", 0, 2),
          trade(EntryType::sell, "2024-03-01", "AAA", 5, 60),
          income(EntryType::split, "2024-04-01", 0, 0.2)},
         {3, 250, 50, 0, 0}},
        {"dividends and fees apart from cost",
         {trade(EntryType::buy, "2024-01-02", "AAA", 10, 100, 5),
          income(EntryType::dividend, "2024-02-01", 12.5, 0, 1.5),
          trade(EntryType::sell, "2024-03-01", "AAA", 4, 110, 2),
          income(EntryType::fee, "2024-03-02", 3)},
         {6, 100, 40, 12.5, 11.5}},
    };
    // Advanced before each portfolio is made, so the four get the times 11 to 14.
    std::int64_t now = 10;
    for (const auto& c : cases) {
        // The case's name becomes the portfolio's name. Names are unique within an account, so two
        // cases with one name would be refused here.
        const auto p = granted(db_->create_portfolio(ann.id, c.name, ++now)).id;
        granted(db_->record(ann.id, p, c.entries, std::nullopt, now));
        // Goes through the stored ledger, not the entries in memory, so that a value changed on
        // its way through the store shows up in the figures.
        expect_one_position(replay(granted(db_->ledger(ann.id, p))), c.figures, c.name);
    }
}

// SQL that takes a store back to the holdings table it had before the ledger.
std::string without_ledger(const std::string& back_end) {
    const bool sqlite = back_end == "sqlite";
    const std::string big = sqlite ? "INTEGER" : "BIGINT";
    // Both forms let the database hand out the ids, which the inserts into this table rely on.
    // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so the
    // type cannot come from the variable for big integers there.
    const std::string id = sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                  : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
    const std::string real = sqlite ? "REAL" : "DOUBLE PRECISION";
    return "DROP TABLE portfolio_imports; DROP TABLE ledger_entries; DROP TABLE portfolios;"
           "CREATE TABLE holdings (id " +
           id + ", user_id " + big +
           " NOT NULL REFERENCES users(id) ON DELETE CASCADE, symbol TEXT NOT NULL, shares " +
           real + " NOT NULL, cost_basis " + real +
           " NOT NULL, purchased_at TEXT NOT NULL, notes TEXT, created_at " + big + " NOT NULL);";
}

// The store as it was before the ledger: holdings rows of two accounts.
TEST_P(DatabaseTest, MigrationMakesEveryHoldingABuyOfTheFirstPortfolio) {
    // The accounts are made through the current store, as the steps back leave the users table
    // alone. Cyd gets no holdings, to cover an account the old table says nothing about.
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    const User cyd = user("cyd@example.com");
    // Closed before the tables are changed underneath it. Migration happens on opening, so the
    // store has to be opened again afterwards.
    db_.reset();
    // The version row must go back along with the tables. If it kept the current number, opening
    // would find nothing to migrate.
    raw_sql(url_, without_ledger(GetParam()) +
                      "DELETE FROM schema_version; INSERT INTO schema_version VALUES (4);");
    const std::string a = std::to_string(ann.id), b = std::to_string(bob.id);
    // The long fractions are the doubles 1.0 / 3.0 and 0.1 + 0.2 written out in full, so the
    // checks below can ask for exact equality. AAPL is inserted between the two NVDA rows but has
    // the earliest date.
    raw_sql(url_,
            "INSERT INTO holdings (user_id, symbol, shares, cost_basis, purchased_at, notes, "
            "created_at) VALUES "
            "(" +
                a +
                ", 'NVDA', 0.3333333333333333, 0.30000000000000004, "
                "'2024-03-05T00:00:00.000Z', 'lot A — €', 1),"
                "(" +
                a +
                ", 'AAPL', 2, 150, '2023-12-31T23:59:59+02:00', NULL, 2),"
                "(" +
                a +
                ", 'NVDA', 1, 0.5, '2024-04-01T00:00:00.000Z', NULL, 3),"
                "(" +
                b + ", 'TSLA', 7, 200, '2022-06-01T00:00:00.000Z', 'bob', 4)");
    db_ = open();
    ASSERT_NE(db_, nullptr);

    const auto anns = granted(db_->ledger(ann.id, std::nullopt));
    ASSERT_EQ(anns.size(), 3u);
    // The ledger is ordered by date, not by insertion: AAPL was the second row but was bought in
    // 2023.
    EXPECT_EQ(anns[0].symbol, "AAPL");
    // The old column held a full timestamp with an offset; an entry keeps the day alone.
    EXPECT_EQ(anns[0].date, "2023-12-31");
    EXPECT_EQ(anns[1].quantity, 1.0 / 3.0);
    EXPECT_EQ(anns[1].price, 0.1 + 0.2);
    EXPECT_EQ(anns[1].note, "lot A — €");
    // The old table had no currency column, so the migration has to supply one.
    EXPECT_EQ(anns[1].currency, "USD");
    for (const auto& e : anns) EXPECT_EQ(e.type, EntryType::buy);

    const auto holdings = db_->holdings(ann.id).value();
    ASSERT_EQ(holdings.size(), 2u);
    EXPECT_EQ(holdings[0].symbol, "AAPL");
    // The two NVDA buys now form one holding of 1/3 + 1 shares. It is a sum, so it is compared
    // with a small tolerance, unlike the single stored values above.
    EXPECT_NEAR(holdings[1].shares, 1.0 / 3.0 + 1, 1e-12);
    EXPECT_EQ(db_->holdings(bob.id).value().at(0).notes, "bob");
    // Cyd had no holdings and must still end up with a portfolio, and no account may have a second
    // one.
    for (const User& u : {ann, bob, cyd}) {
        const auto portfolios = db_->portfolios(u.id, 5).value();
        ASSERT_EQ(portfolios.size(), 1u);
        EXPECT_EQ(portfolios[0].name, "Main");
    }
}

TEST_P(DatabaseTest, PortfoliosAreNamedOncePerAccountAndTheLastOneStays) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // Asking for the portfolios of an account that has none gives it its first, named Main. Other
    // tests use this same call to get a portfolio to record into.
    const auto main = db_->portfolios(ann.id, 1).value().at(0);
    EXPECT_EQ(main.name, "Main");
    const auto savings = granted(db_->create_portfolio(ann.id, "Savings", 2));
    EXPECT_EQ(refused(db_->create_portfolio(ann.id, "Savings", 3)).status, 409);
    EXPECT_TRUE(granted(db_->create_portfolio(bob.id, "Savings", 3)).id > 0);
    EXPECT_EQ(refused(db_->rename_portfolio(ann.id, savings.id, "Main")).status, 409);
    // Another account's portfolio is answered as not found. The same holds for reading and
    // removing it further down.
    EXPECT_EQ(refused(db_->rename_portfolio(bob.id, savings.id, "Mine")).status, 404);
    EXPECT_EQ(granted(db_->rename_portfolio(ann.id, savings.id, "Pension")).name, "Pension");

    // Gives the portfolio an entry, so that its removal has something to take along.
    granted(db_->record(ann.id, savings.id, {trade(EntryType::buy, "2024-01-02", "IBM", 1, 1)},
                        std::nullopt, 4));
    EXPECT_EQ(refused(db_->ledger(bob.id, savings.id)).status, 404);
    EXPECT_EQ(refused(db_->remove_portfolio(bob.id, savings.id)).status, 404);
    granted(db_->remove_portfolio(ann.id, savings.id));
    EXPECT_TRUE(granted(db_->ledger(ann.id, std::nullopt)).empty()) << "its entries went with it";
    // Main is now the only one left, and an account must keep one. The conflict is a refusal, and
    // the portfolio is still there afterwards.
    EXPECT_EQ(refused(db_->remove_portfolio(ann.id, main.id)).status, 409);
    EXPECT_EQ(db_->portfolios(ann.id, 5).value().size(), 1u);
}

TEST_P(DatabaseTest, EveryChangeOfTheHoldingsMovesTheMarkTheirSessionIsFoundWith) {
    // A holdings reply kept under a mark is served while the mark stays: each kind of change of
    // what holdings() reads must move it.
    const User ann = user("ann@example.com");
    ASSERT_TRUE(db_->create_session(ann.id, "digest-ann", 1000, 9000));
    // Reads the mark in two ways and requires them to agree, then returns it. The session lookup
    // hands back the user together with one mark for each portfolio, so a caller can compare it
    // with the mark a kept reply was stored under.
    auto mark = [&] {
        const auto found = db_->find_session_user_marked("digest-ann", 1500).value();
        EXPECT_TRUE(found.has_value());
        EXPECT_EQ(found->user.email, "ann@example.com");
        // SQLite answers at once from a reader of its own, which must see the same.
        const auto at_once = db_->find_session_user_marked_at_once("digest-ann", 1500);
        // An empty optional means the back end cannot answer at once. It says nothing about the
        // session, whose own answer lies two layers further in.
        EXPECT_EQ(at_once.has_value(), GetParam() == "sqlite");
        if (at_once) EXPECT_EQ(at_once->value()->portfolios, found->portfolios);
        return found->portfolios;
    };
    EXPECT_TRUE(mark().empty()) << "no portfolio yet";
    // The marked lookup follows the same expiry rule as the plain one: at 9000 the session is
    // over.
    EXPECT_FALSE(db_->find_session_user_marked("digest-ann", 9000).value()) << "expired";
    // This call creates the first portfolio, so it has to come after the check for an empty mark.
    const auto main = db_->portfolios(ann.id, 1).value().at(0).id;
    std::int64_t buy = 0;
    std::int64_t holding = 0;
    // The steps depend on their order: the ids left in buy and holding by the first two are used
    // by the later ones. A new kind of change can go anywhere that keeps those ids valid.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a holding added",
         [&] {
             // The id is kept for the step that removes the holding again.
             holding =
                 db_->add_holding(ann.id, {"NVDA", 10, 100, "2024-03-05T00:00:00Z", {}}, 2)->id;
         }},
        {"a buy recorded",
         [&] {
             buy = granted(db_->record(ann.id, main,
                                       {trade(EntryType::buy, "2024-01-02", "IBM", 1, 1)},
                                       std::nullopt, 3))
                       .entries.at(0)
                       .id;
         }},
        {"the buy replaced",
         [&] {
             // The quantity goes from 1 to 2 while the number of entries stays the same, so a mark
             // that merely counted entries would miss this change.
             granted(
                 db_->replace_entry(ann.id, buy, trade(EntryType::buy, "2024-01-02", "IBM", 2, 1)));
         }},
        {"the buy removed", [&] { granted(db_->remove_entry(ann.id, buy)); }},
        {"the holding removed", [&] { EXPECT_TRUE(db_->remove_holding(ann.id, holding).value()); }},
        {"the first portfolio removed",
         [&] {
             // The last portfolio of an account cannot be removed, so a second one is made first.
             const auto second = granted(db_->create_portfolio(ann.id, "Second", 4)).id;
             granted(db_->remove_portfolio(ann.id, main));
             ASSERT_EQ(mark().size(), 1u);
             EXPECT_EQ(mark()[0].portfolio_id, second);
         }},
    };
    for (const auto& [name, change] : changes) {
        // Taken afresh for each step, so a change is measured against the state just before it and
        // cannot pass on the strength of an earlier one.
        const auto before = mark();
        change();
        EXPECT_NE(mark(), before) << name;
    }
}

TEST_P(DatabaseTest, AReadAtOnceSeesWhatWasCommittedAndNeverWaitsForAWriter) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "PostgreSQL answers nothing at once";
    const User ann = user("ann@example.com");
    ASSERT_TRUE(db_->create_session(ann.id, "digest-ann", 1000, 9000));
    // Unwraps the three layers: whether an answer was possible at once, whether the store worked,
    // and whether the session was found. If one is missing it reports that and returns an empty
    // list, so nothing empty is dereferenced.
    auto marks = [&] {
        const auto found = db_->find_session_user_marked_at_once("digest-ann", 1500);
        EXPECT_TRUE(found && *found && found->value());
        return found && *found && found->value() ? found->value()->portfolios
                                                 : std::vector<LedgerMark>{};
    };
    // Creates the first portfolio before the other writer starts. Doing it later would need the
    // write lock which that writer holds.
    ASSERT_TRUE(db_->portfolios(ann.id, 1));
    const auto before = marks();
    ASSERT_EQ(before.size(), 1u) << "the account's first portfolio";
    // Another process writing: its uncommitted portfolio holds the file's write lock.
    sqlite3* writer = nullptr;
    // Drops the seven characters of "sqlite:" from the URL, which leaves the path of the file.
    ASSERT_EQ(sqlite3_open(url_.substr(7).c_str(), &writer), SQLITE_OK);
    const auto run = [&](const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(writer);
    };
    // IMMEDIATE takes the write lock now instead of at the first insert, so the lock is certainly
    // held while the read below runs.
    run("BEGIN IMMEDIATE");
    run("INSERT INTO portfolios (user_id, name, created_at) VALUES (" + std::to_string(ann.id) +
        ", 'Other', 5)");
    // The read has to return while the other transaction is still open, and with the old marks. A
    // read that needed the lock would wait or fail here, since this same thread is the one that
    // commits later.
    EXPECT_EQ(marks(), before) << "what is not committed is not seen, and nothing waited for it";
    run("COMMIT");
    sqlite3_close(writer);
    const auto after = marks();
    ASSERT_EQ(after.size(), 2u) << "the next read sees the commit";
    EXPECT_EQ(after.front(), before.front()) << "in the order the portfolios were made";
    // The ordinary lookup and the one at once must give equal marks in the same order, or a reply
    // kept under one would not match the other.
    EXPECT_EQ(db_->find_session_user_marked("digest-ann", 1500).value()->portfolios, after);
}

TEST_P(DatabaseTest, ALedgerThatWouldOversellIsRefusedWithNothingStored) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    const auto p = db_->portfolios(ann.id, 1).value().at(0).id;
    // Buys 10 and sells 4, so 6 are held from February on. The checks below turn on that number.
    const auto stored = granted(db_->record(ann.id, p,
                                            {trade(EntryType::buy, "2024-01-02", "AAA", 10, 100),
                                             trade(EntryType::sell, "2024-02-01", "AAA", 4, 110)},
                                            std::nullopt, 2));
    ASSERT_EQ(stored.entries.size(), 2u);
    // The stored entries come back in the order they were given, so the first id is the buy and
    // the second the sale.
    const auto buy_id = stored.entries[0].id, sell_id = stored.entries[1].id;

    const auto oversell = refused(db_->record(
        ann.id, p, {trade(EntryType::sell, "2024-03-01", "AAA", 7, 100)}, std::nullopt, 3));
    // The text names the quantity, the symbol, the day and what was held on that day, 10 - 4 = 6.
    // It is compared word for word, so a change of wording has to be made here too.
    EXPECT_EQ(oversell.message, "Cannot sell 7 AAA on 2024-03-01: only 6 held then");
    // A removal is checked against the whole ledger that would remain: without the buy, the
    // February sale of 4 has nothing to sell from.
    EXPECT_EQ(refused(db_->remove_entry(ann.id, buy_id)).status, 409)
        << "the sale would lose its shares";
    // Quantity and price stay the same and only the date moves, from January to March. That leaves
    // 0 shares on the day of the February sale, so the rule applies to each day and not just to
    // the final total.
    EXPECT_EQ(refused(db_->replace_entry(ann.id, buy_id,
                                         trade(EntryType::buy, "2024-03-01", "AAA", 10, 100)))
                  .status,
              409)
        << "a buy moved after the sale";
    EXPECT_EQ(refused(db_->remove_entry(bob.id, sell_id)).status, 404);
    // Both entries are still there after the refused sale, the two refused changes and bob's
    // attempt.
    EXPECT_EQ(granted(db_->ledger(ann.id, p)).size(), 2u);

    // Raises the sale from 4 to 10, exactly what was bought. Selling everything is allowed; it is
    // one share more that is not.
    const auto changed = granted(
        db_->replace_entry(ann.id, sell_id, trade(EntryType::sell, "2024-02-01", "AAA", 10, 90)));
    EXPECT_EQ(changed.quantity, 10);
    EXPECT_TRUE(db_->holdings(ann.id).value().empty()) << "all sold";
    granted(db_->remove_entry(ann.id, sell_id));
    // With the sale gone the position opens again at the full 10 shares.
    EXPECT_EQ(db_->holdings(ann.id).value().at(0).shares, 10);
}

TEST_P(DatabaseTest, AnImportIsStoredWholeOrNotAtAll) {
    const User ann = user("ann@example.com");
    const auto p = db_->portfolios(ann.id, 1).value().at(0).id;
    std::vector<NewLedgerEntry> rows;
    for (int i = 0; i < 200; ++i) rows.push_back(trade(EntryType::buy, "2024-01-02", "AAA", 1, 1));
    // 200 shares are bought one at a time and the last row sells 201, so the batch fails only at
    // its very end, when all the buys have been looked at.
    rows.push_back(trade(EntryType::sell, "2024-01-03", "AAA", 201, 1));
    // This attempt uses the same import key as the later ones. A refused import must not use up
    // its key, or the corrected import would be taken for a repeat.
    EXPECT_EQ(refused(db_->record(ann.id, p, rows, "import-1", 1)).status, 409);
    EXPECT_TRUE(granted(db_->ledger(ann.id, p)).empty());

    // A failure of the store itself half-way through: the 101st row cannot be written.
    rows.pop_back();
    // Index 100 is the 101st row: a hundred good rows come before it and would remain if the batch
    // were not one transaction.
    rows[100].symbol = "BOOM";
    // A trigger makes the database itself fail on this one symbol. PostgreSQL needs a function for
    // the trigger to call, while SQLite takes the body in place.
    if (GetParam() == "sqlite") {
        raw_sql(url_,
                "CREATE TRIGGER boom BEFORE INSERT ON ledger_entries WHEN NEW.symbol = "
                "'BOOM' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
    } else {
        raw_sql(url_,
                "CREATE FUNCTION boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.symbol = 'BOOM' THEN RAISE EXCEPTION 'boom'; END IF; RETURN NEW; END "
                "$$; CREATE TRIGGER boom BEFORE INSERT ON ledger_entries FOR EACH ROW "
                "EXECUTE FUNCTION boom();");
    }
    // This time the outer answer is false: the store failed, whereas the oversold batch above was
    // a refusal inside a good answer.
    EXPECT_FALSE(db_->record(ann.id, p, rows, "import-1", 1));
    EXPECT_TRUE(granted(db_->ledger(ann.id, p)).empty());

    // The trigger stays in place but acts on BOOM alone, so the repaired rows pass it.
    rows[100].symbol = "AAA";
    const auto first = granted(db_->record(ann.id, p, rows, "import-1", 1));
    EXPECT_EQ(first.count, 200);
    // The key is now known, so the same call stores nothing and reports the count of the first
    // delivery, marked as repeated. A client that lost the first reply can send the import again.
    const auto again = granted(db_->record(ann.id, p, rows, "import-1", 1));
    EXPECT_TRUE(again.repeated);
    EXPECT_EQ(again.count, 200);
    // 200 entries, not 400: the repeat added none.
    EXPECT_EQ(granted(db_->ledger(ann.id, p)).size(), 200u);
}

// Two services on one store take the same import at the same moment.
TEST_P(DatabaseTest, AnImportDeliveredTwiceAtOnceIsStoredOnce) {
    const User ann = user("ann@example.com");
    const auto p = db_->portfolios(ann.id, 1).value().at(0).id;
    // A second store opened on the same data, so whatever keeps the two imports apart has to be in
    // the database and not in the memory of one object.
    auto other = open();
    ASSERT_NE(other, nullptr);
    std::vector<NewLedgerEntry> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(trade(EntryType::buy, "2024-01-02", "AAA", 1, 1));
    // Which thread gets there first is up to chance, so the race is run five times, each with a
    // new key.
    for (int round = 0; round < 5; ++round) {
        const std::string key = "import-" + std::to_string(round);
        // Both start out as failures, so an answer that was not filled in would be reported by
        // granted() instead of passing unnoticed.
        std::array<Answer<Outcome<Recorded>>, 2> answers{fail(Error{"not run"}),
                                                         fail(Error{"not run"})};
        // Each thread writes its own element and the array is read only after both joins, so no
        // lock is needed.
        std::thread a([&] { answers[0] = db_->record(ann.id, p, rows, key, 1); });
        std::thread b([&] { answers[1] = other->record(ann.id, p, rows, key, 1); });
        a.join();
        b.join();
        int stored = 0;
        for (auto& answer : answers) {
            // Both must be granted. The one that comes second gets a good answer marked as
            // repeated, not an error about a duplicate key.
            const auto recorded = granted(std::move(answer));
            if (!recorded.repeated) ++stored;
            EXPECT_EQ(recorded.count, 300);
        }
        EXPECT_EQ(stored, 1) << "round " << round;
    }
    // Five rounds of 300 rows make 1500; a single import stored twice would give 1800.
    EXPECT_EQ(granted(db_->ledger(ann.id, p)).size(), 1500u);
}

TEST_P(DatabaseTest, ManyThreadsAtOnceLoseNothing) {
    const User ann = user("ann@example.com");
    // 8 * 40 = 320 symbols go into one list, which must stay below the list's limit. A full list
    // is a good answer and would not be counted as a failure below, only as missing symbols at the
    // end.
    constexpr int threads = 8, per_thread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, as the loop goes on changing t. The rest is
        // captured by reference, which holds because all the threads are joined before the test
        // leaves this scope.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // No two threads share a symbol. Buys of one symbol merge into one holding, so
                // shared names would make the final count meaningless.
                const std::string symbol = "S" + std::to_string(t) + "-" + std::to_string(i);
                if (!db_->add_to_watchlist(ann.id, symbol, 1000)) ++failures;
                if (!db_->add_holding(ann.id, {symbol, 1, 1, "2024-01-01T00:00:00Z", std::nullopt},
                                      1000))
                    ++failures;
                if (!db_->watchlist(ann.id)) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db_->watchlist(ann.id).value().size(), size_t{threads * per_thread});
    EXPECT_EQ(db_->holdings(ann.id).value().size(), size_t{threads * per_thread});
}

TEST_P(DatabaseTest, ReopeningKeepsDataAndANewerSchemaIsRefused) {
    const User ann = user("ann@example.com");
    ASSERT_TRUE(db_->add_to_watchlist(ann.id, "IBM", 1000));
    db_.reset();
    db_ = open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(db_->watchlist(ann.id).value(), std::vector<std::string>{"IBM"});
    db_.reset();

    // Stands for a store that a later version of the service has already changed; opening it with
    // this version must fail.
    raw_sql(url_, "INSERT INTO schema_version (version) VALUES (999)");
    // Opened directly, because the error text is needed and failure is the expected result. From
    // here on the name hides the refused() template in this test.
    auto refused = open_database(url_, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("newer"), std::string::npos) << refused.error();
}

TEST_P(DatabaseTest, AStoreFromBeforeTheSignInCountersIsMigrated) {
    const User ann = user("ann@example.com");
    db_.reset();
    // Undoes the later schema steps from the newest back, down to version 1, and the version row
    // with them. Opening must then run all the migrations one after another over an account that
    // already exists.
    raw_sql(url_, without_ledger(GetParam()) + std::string(back_to_one_list) +
                      "DROP TABLE sign_in_totals; DROP TABLE sign_in_counters; DROP TABLE "
                      "service_secrets; DELETE FROM schema_version; INSERT INTO schema_version "
                      "(version) VALUES (1)");
    db_ = open();
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(db_->find_user_by_email("ann@example.com").value()->id, ann.id);
    // Succeeds only if the table of secrets, dropped above, was made again.
    EXPECT_TRUE(db_->shared_secret("key", "first"));
    auto step = db_->sign_in_counters();
    ASSERT_TRUE(step) << step.error();
    auto found = (*step)->read({"p", "c", "a"});
    ASSERT_TRUE(found) << found.error();
    // The counters are there and start from zero for a key that has not been seen.
    EXPECT_EQ(found->held, (std::array<std::int64_t, counter_kinds>{0, 0, 0}));
}

TEST_P(DatabaseTest, TheOneListBecomesMyWatchlistWithItsSymbolsInTheirOrder) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // An account with no symbols in the old table, which a migration driven by that table alone
    // would pass over.
    const User cy = user("cy@example.com");
    db_.reset();
    // Ids out of the symbols' order, interleaved between accounts, as years of use leave them.
    raw_sql(url_, without_ledger(GetParam()) + std::string(back_to_one_list) +
                      "INSERT INTO watchlist_items (id, user_id, symbol, added_at) VALUES "
                      "(7, " +
                      std::to_string(ann.id) + ", 'MSFT', 1), (8, " + std::to_string(bob.id) +
                      ", 'TSLA', 2), (9, " + std::to_string(ann.id) + ", 'AAPL', 3), (12, " +
                      std::to_string(ann.id) +
                      ", '^GSPC', 4); DELETE FROM schema_version; "
                      "INSERT INTO schema_version (version) VALUES (2)");
    db_ = open();
    ASSERT_NE(db_, nullptr);

    const auto lists = db_->watchlists(ann.id).value();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].name, "My watchlist");
    // The order follows the old ids 7, 9 and 12. Alphabetical order would have put AAPL before
    // MSFT.
    EXPECT_EQ(lists[0].symbols, (std::vector<std::string>{"MSFT", "AAPL", "^GSPC"}));
    // The older one-list call must read the very list the migration made.
    EXPECT_EQ(db_->watchlist(ann.id).value(), lists[0].symbols);
    EXPECT_EQ(db_->watchlist(bob.id).value(), std::vector<std::string>{"TSLA"});
    EXPECT_EQ(names_of(db_->watchlists(cy.id).value()), std::vector<std::string>{"My watchlist"})
        << "an account without symbols has its list too";
    EXPECT_TRUE(db_->alerts(ann.id).value().empty());

    // The migrated list takes new symbols after the old ones.
    ASSERT_TRUE(db_->add_to_watchlist(ann.id, "IBM", 5));
    // The new symbol has to get a place behind the migrated ones, so the places given by the
    // migration and those given by later additions must follow one scale.
    EXPECT_EQ(db_->watchlist(ann.id).value().back(), "IBM");
}

TEST_P(DatabaseTest, ListsAreNamedOrderedAndRefuseWhatWouldBreakThem) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    auto lists = db_->watchlists(ann.id).value();
    ASSERT_EQ(names_of(lists), std::vector<std::string>{"My watchlist"}) << "a new account's";
    const std::int64_t first = lists[0].id;

    auto tech = db_->create_watchlist(ann.id, "Tech", 10).value();
    ASSERT_EQ(tech.change, ListChange::done);
    // Names are compared without regard to case, also against the list that the account was given
    // at the start.
    EXPECT_EQ(db_->create_watchlist(ann.id, "tECH", 10).value().change, ListChange::name_taken);
    EXPECT_EQ(db_->create_watchlist(ann.id, "my WATCHLIST", 10).value().change,
              ListChange::name_taken);
    EXPECT_EQ(db_->create_watchlist(bob.id, "Tech", 10).value().change, ListChange::done)
        << "names are per account";
    EXPECT_EQ(db_->rename_watchlist(ann.id, tech.id, "my watchlist").value(),
              ListChange::name_taken);
    EXPECT_EQ(db_->rename_watchlist(ann.id, tech.id, "TECH").value(), ListChange::done)
        << "a list may change its own name's case";
    // Another account's list is answered as if there were none.
    EXPECT_EQ(db_->rename_watchlist(bob.id, tech.id, "Mine").value(), ListChange::no_list);
    // A rename changes the name but not the place: TECH is still second.
    EXPECT_EQ(names_of(db_->watchlists(ann.id).value()),
              (std::vector<std::string>{"My watchlist", "TECH"}));

    ASSERT_EQ(db_->add_to_list(ann.id, tech.id, "NVDA", 10).value(), ListChange::done);
    ASSERT_EQ(db_->add_to_list(ann.id, first, "NVDA", 10).value(), ListChange::done)
        << "one symbol in two lists";
    // The list call reports a repeat to its caller, while the one-list call two checks below
    // answers done for the same situation.
    EXPECT_EQ(db_->add_to_list(ann.id, tech.id, "NVDA", 10).value(), ListChange::already_listed);
    EXPECT_EQ(db_->add_to_list(bob.id, tech.id, "AMD", 10).value(), ListChange::no_list);
    EXPECT_EQ(db_->add_to_watchlist(ann.id, "NVDA", 10).value(), ListChange::done)
        << "the one-list route keeps its repeats harmless";
    EXPECT_EQ(db_->watchlist(ann.id).value(), std::vector<std::string>{"NVDA"});

    // Starts at 2 because the account already has two lists, so the loop ends with exactly
    // max_watchlists.
    for (std::size_t i = 2; i < max_watchlists; ++i) {
        ASSERT_EQ(db_->create_watchlist(ann.id, "L" + std::to_string(i), 10).value().change,
                  ListChange::done);
    }
    EXPECT_EQ(db_->create_watchlist(ann.id, "One more", 10).value().change,
              ListChange::too_many_lists);
    EXPECT_EQ(db_->watchlists(ann.id).value().size(), max_watchlists);

    EXPECT_EQ(db_->delete_watchlist(bob.id, tech.id).value(), ListChange::no_list);
    EXPECT_EQ(db_->delete_watchlist(ann.id, tech.id).value(), ListChange::done);
    EXPECT_EQ(db_->add_to_list(ann.id, tech.id, "AMD", 10).value(), ListChange::no_list);
    EXPECT_EQ(db_->watchlist(ann.id).value(), std::vector<std::string>{"NVDA"})
        << "the other list keeps its symbol";
    // This needs both effects of the deletion: the name TECH, equal to Tech but for case, is free,
    // and the account is one below its limit again.
    EXPECT_EQ(db_->create_watchlist(ann.id, "Tech", 11).value().change, ListChange::done)
        << "a deleted list's name is free again";

    // Bob has two lists by now, the one he started with and Tech from above. Deleting the older
    // leaves Tech as his first.
    const std::int64_t bobs = db_->watchlists(bob.id).value()[0].id;
    ASSERT_EQ(db_->delete_watchlist(bob.id, bobs).value(), ListChange::done);
    const auto left = db_->watchlists(bob.id).value();
    ASSERT_EQ(names_of(left), std::vector<std::string>{"Tech"});
    // An account must keep at least one list, so that the one-list calls have somewhere to write.
    EXPECT_EQ(db_->delete_watchlist(bob.id, left[0].id).value(), ListChange::last_list);
    ASSERT_TRUE(db_->add_to_watchlist(bob.id, "IBM", 12));
    EXPECT_EQ(db_->watchlists(bob.id).value()[0].symbols, std::vector<std::string>{"IBM"})
        << "the first list is the one that came first among those left";
}

TEST_P(DatabaseTest, AListHoldsAtMostItsLimitAndAFullListLosesNothing) {
    const User ann = user("ann@example.com");
    const std::int64_t list = db_->watchlists(ann.id).value()[0].id;
    for (std::size_t i = 0; i < max_watchlist_symbols; ++i) {
        ASSERT_EQ(db_->add_to_list(ann.id, list, "S" + std::to_string(i), 1).value(),
                  ListChange::done);
    }
    EXPECT_EQ(db_->add_to_list(ann.id, list, "MORE", 1).value(), ListChange::list_full);
    EXPECT_EQ(db_->add_to_watchlist(ann.id, "MORE", 1).value(), ListChange::list_full);
    // S7 is on the list already. The repeat is noticed before the limit, so a client learns the
    // real reason even when the list is full.
    EXPECT_EQ(db_->add_to_list(ann.id, list, "S7", 1).value(), ListChange::already_listed);
    const auto symbols = db_->watchlist(ann.id).value();
    ASSERT_EQ(symbols.size(), max_watchlist_symbols);
    EXPECT_EQ(symbols.front(), "S0");
    // The literal relies on a limit of 500, as the symbols run from S0 to S499. A change of
    // max_watchlist_symbols must be followed here.
    EXPECT_EQ(symbols.back(), "S499");
}

TEST_P(DatabaseTest, MovesPlaceOneSymbolAndTheLaterMoveOfASymbolWins) {
    const User ann = user("ann@example.com");
    const std::int64_t list = db_->watchlists(ann.id).value()[0].id;
    for (const char* symbol : {"A", "B", "C", "D"}) {
        ASSERT_EQ(db_->add_to_list(ann.id, list, symbol, 1).value(), ListChange::done);
    }
    const auto order = [&] { return db_->watchlist(ann.id).value(); };
    using V = std::vector<std::string>;
    // The last argument names the symbol to be placed before: D goes in front of A and the other
    // three keep their order.
    ASSERT_EQ(db_->move_in_list(ann.id, list, "D", std::string("A")).value(), ListChange::done);
    EXPECT_EQ(order(), (V{"D", "A", "B", "C"}));
    // With no symbol named, the moved one goes to the end.
    ASSERT_EQ(db_->move_in_list(ann.id, list, "D", std::nullopt).value(), ListChange::done);
    EXPECT_EQ(order(), (V{"A", "B", "C", "D"}));
    ASSERT_EQ(db_->move_in_list(ann.id, list, "A", std::string("GONE")).value(), ListChange::done)
        << "before a symbol another client removed: last";
    EXPECT_EQ(order(), (V{"B", "C", "D", "A"}));
    // A missing target is tolerated, as the move above shows, but the symbol to be moved must
    // itself be on the list.
    EXPECT_EQ(db_->move_in_list(ann.id, list, "GONE", std::nullopt).value(),
              ListChange::not_listed);
    ASSERT_EQ(db_->add_to_list(ann.id, list, "E", 1).value(), ListChange::done);
    // A was moved to the end just before. E must still come after it, so the place of a new symbol
    // is worked out from the present last place, not from the number of additions.
    EXPECT_EQ(order(), (V{"B", "C", "D", "A", "E"})) << "a new symbol comes after moved ones";
    EXPECT_EQ(db_->remove_from_list(ann.id, list, "C").value(), ListChange::done);
    EXPECT_EQ(db_->remove_from_list(ann.id, list, "C").value(), ListChange::not_listed);
    EXPECT_EQ(order(), (V{"B", "D", "A", "E"}));
}

// Two clients of one account work on one list at the same time: each adds its own symbols and
// moves them about; every symbol either added must be there once, in the place its last move
// gave it relative to the end.
TEST_P(DatabaseTest, TwoClientsEditingOneListKeepEachOthersSymbols) {
    const User ann = user("ann@example.com");
    const std::int64_t list = db_->watchlists(ann.id).value()[0].id;
    // The one symbol both clients touch. It is not removed during the test, so it remains a valid
    // target for their moves.
    ASSERT_EQ(db_->add_to_list(ann.id, list, "SHARED", 1).value(), ListChange::done);
    constexpr int per_client = 60;
    std::atomic<int> failures{0};
    // Needs both a store that worked and the result done. A result such as not_listed is a good
    // answer and would otherwise slip through.
    const auto done = [](const Answer<ListChange>& answer) {
        return answer && answer.value() == ListChange::done;
    };
    // The prefix keeps the symbols of the two clients apart, so anything but done points to one
    // client disturbing the other.
    auto client = [&](const std::string& prefix) {
        for (int i = 0; i < per_client; ++i) {
            const std::string symbol = prefix + std::to_string(i);
            if (!done(db_->add_to_list(ann.id, list, symbol, 1))) ++failures;
            if (!done(db_->move_in_list(ann.id, list, symbol, std::string("SHARED")))) ++failures;
            // Every third round, 20 times per client, SHARED itself goes to the end, so the other
            // client's target moves while it is being used.
            if (i % 3 == 0 && !done(db_->move_in_list(ann.id, list, "SHARED", std::nullopt))) {
                ++failures;
            }
        }
    };
    std::thread a(client, "A"), b(client, "B");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto symbols = db_->watchlist(ann.id).value();
    // 60 symbols from each client and SHARED make 121.
    EXPECT_EQ(symbols.size(), std::size_t{2 * per_client + 1});
    // A set drops repeats, so equal sizes mean that no symbol is listed twice.
    EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), symbols.size());

    // Last write wins per symbol: whichever client moved SHARED last put it where it is.
    ASSERT_EQ(db_->move_in_list(ann.id, list, "SHARED", std::string("A0")).value(),
              ListChange::done);
    ASSERT_EQ(db_->move_in_list(ann.id, list, "SHARED", std::nullopt).value(), ListChange::done);
    // After all the contention the list still obeys a plain move: SHARED was put before A0 and
    // then last, and the later move holds.
    EXPECT_EQ(db_->watchlist(ann.id).value().back(), "SHARED");
}

TEST_P(DatabaseTest, AlertsFollowTheirAccountAndAreReplacedByTheirId) {
    const User ann = user("ann@example.com");
    const User bob = user("bob@example.com");
    // The id comes from the caller instead of the database, which is what lets a second put with
    // the same id replace the alert.
    const SyncedAlert first{"7f3c2a1e-0000-4000-8000-000000000001", "AAPL", "crossesAbove", 150.5,
                            1'700'000'000'123};
    const SyncedAlert second{"7f3c2a1e-0000-4000-8000-000000000002", "^GSPC", "moves", 2,
                             1'700'000'000'456};
    ASSERT_EQ(db_->put_alert(ann.id, first).value(), AlertChange::done);
    ASSERT_EQ(db_->put_alert(ann.id, second).value(), AlertChange::done);
    // Same id, new price: this put must change the stored alert and not add a third one.
    SyncedAlert changed = first;
    changed.price = 149.25;
    ASSERT_EQ(db_->put_alert(ann.id, changed).value(), AlertChange::done);

    const auto alerts = db_->alerts(ann.id).value();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].id, first.id) << "a replaced alert keeps its place";
    EXPECT_EQ(alerts[0].price, 149.25);
    EXPECT_EQ(alerts[0].created_at, 1'700'000'000'123);
    EXPECT_EQ(alerts[1].direction, "moves");
    EXPECT_EQ(alerts[1].symbol, "^GSPC");

    EXPECT_TRUE(db_->alerts(bob.id).value().empty());
    EXPECT_FALSE(db_->remove_alert(bob.id, first.id).value());
    // The same id now exists under both accounts. Ann's removal below must take hers and leave
    // bob's, which the two counts confirm.
    ASSERT_EQ(db_->put_alert(bob.id, first).value(), AlertChange::done) << "ids are per account";
    EXPECT_TRUE(db_->remove_alert(ann.id, first.id).value());
    EXPECT_FALSE(db_->remove_alert(ann.id, first.id).value());
    EXPECT_EQ(db_->alerts(ann.id).value().size(), 1u);
    EXPECT_EQ(db_->alerts(bob.id).value().size(), 1u);

    // Ann has one alert left, the second, so starting at 1 adds max_synced_alerts - 1 and fills
    // the account exactly.
    for (std::size_t i = 1; i < max_synced_alerts; ++i) {
        SyncedAlert more = second;
        more.id = "id-" + std::to_string(i);
        ASSERT_EQ(db_->put_alert(ann.id, more).value(), AlertChange::done);
    }
    SyncedAlert extra = second;
    extra.id = "one-too-many";
    EXPECT_EQ(db_->put_alert(ann.id, extra).value(), AlertChange::too_many);
    // The limit counts alerts, not puts: a known id adds none and is accepted when the account is
    // full.
    EXPECT_EQ(db_->put_alert(ann.id, second).value(), AlertChange::done)
        << "replacing one at the limit";
    EXPECT_EQ(db_->alerts(ann.id).value().size(), max_synced_alerts);
}

TEST_P(DatabaseTest, ASharedSecretIsTheFirstOneStored) {
    EXPECT_EQ(db_->shared_secret("key", "first").value(), "first");
    auto other = open();
    ASSERT_NE(other, nullptr);
    // The value offered is stored only if the name has none yet, and the stored one is returned.
    // Two services that start with different values thus end up using the same one.
    EXPECT_EQ(other->shared_secret("key", "second").value(), "first");
    EXPECT_EQ(db_->shared_secret("another", "second").value(), "second");
}

// Foreign keys are enforced on the service's own connections (SQLite leaves them off unless asked).
TEST_P(DatabaseTest, RowsForAnAccountThatDoesNotExistAreRefused) {
    // An id far above those the few accounts of a test are given.
    constexpr std::int64_t nobody = 987654;
    EXPECT_FALSE(db_->add_to_watchlist(nobody, "IBM", 1000));
    EXPECT_FALSE(
        db_->add_holding(nobody, {"IBM", 1, 1, "2024-01-01T00:00:00Z", std::nullopt}, 1000));
    EXPECT_FALSE(db_->create_session(nobody, "d", 1000, 9000));
    // Reading for an unknown account is an empty list rather than an error, and it confirms that
    // the refused addition left nothing.
    EXPECT_TRUE(db_->watchlist(nobody).value().empty());
}

TEST_P(DatabaseTest, ConnectionsTheServerDroppedAreRebuilt) {
    if (GetParam() != "postgres") GTEST_SKIP() << "a SQLite file has no server to drop it";
    const User ann = user("ann@example.com");
    // Ends the sessions on this test's database except the one running the statement, which would
    // otherwise cut itself off before finishing.
    raw_sql(url_,
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE pid <> pg_backend_pid() AND datname = current_database()");
    // Every pooled connection is dead now; each call must still succeed.
    for (int i = 0; i < 12; ++i) {
        auto added = db_->add_to_watchlist(ann.id, "S" + std::to_string(i), 1000);
        EXPECT_TRUE(added) << added.error();
    }
    EXPECT_EQ(db_->watchlist(ann.id).value().size(), 12u);
}

// The tests compare GetParam() with these exact strings to choose their SQL and to skip what a
// back end lacks, so a renamed value would change which branches run.
INSTANTIATE_TEST_SUITE_P(Sqlite, DatabaseTest, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Postgres, DatabaseTest, ::testing::Values("postgres"));

// Needs no store and no parameter, so it stands outside the fixture and runs once.
TEST(OpenDatabase, RefusesUnknownUrlsAndUnopenableFiles) {
    EXPECT_FALSE(open_database("mysql://localhost/x", 1));
    // SQLite takes an empty file name to mean a private temporary database, which would lose the
    // accounts on closing, so the empty path has to be refused before it gets there.
    EXPECT_FALSE(open_database("sqlite:", 1));
    // SQLite creates a missing file but not a missing folder.
    EXPECT_FALSE(open_database("sqlite:/nonexistent-folder/accounts.db", 1));
    // Nothing is expected to listen on port 1, and the timeout keeps the test from waiting more
    // than about two seconds if the connection is not refused at once.
    EXPECT_FALSE(open_database("postgresql://127.0.0.1:1/none?connect_timeout=2", 1));
}

}  // namespace
}  // namespace tarnvale::service::db
