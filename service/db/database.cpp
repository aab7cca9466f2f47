/*
 * Implements the account store on top of a Backend that runs a fixed table of parameterised
 * statements by index. open_database picks the back end from the URL's scheme and wraps it in
 * SqlDatabase, whose methods turn rows into users, lists, alerts, ledgers and counters. Plain
 * reads go straight to the backend, while a change that must first check something opens a
 * transaction, takes a row lock through an UPDATE, reads, decides and commits. An early return
 * drops the uncommitted transaction, which rolls it back. Ledger changes are replayed in memory
 * before they are stored, so that an oversold position is refused. Store failures travel as failed
 * Answers, and refusals the caller can act on travel inside the successful value.
 */
#include "db/database.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "db/backend.hpp"
#include "text.hpp"

namespace tarnvale::service::db {
namespace {

namespace sql {
// Each name is the index of its text in `statements` below, so the two must stay in the same
// order. The compiler catches a missing text but not two that are swapped, so add, move or remove
// a name and its text together.
enum Statement : std::size_t {
    insert_user,
    find_user_by_email,
    delete_expired_sessions,
    insert_session,
    find_session_user,
    find_session_user_marked,
    list_first_watchlist,
    delete_first_watchlist_entry,
    lock_user,
    first_watchlist,
    list_watchlists,
    list_user_entries,
    insert_watchlist,
    rename_watchlist,
    delete_watchlist,
    lock_watchlist,
    list_entries,
    insert_entry,
    delete_entry,
    set_entry_place,
    list_alerts,
    list_alert_keys,
    put_alert,
    delete_alert,
    list_portfolios,
    insert_portfolio,
    find_portfolio_by_name,
    rename_portfolio,
    delete_portfolio,
    lock_portfolio,
    list_ledger,
    list_all_ledger,
    find_ledger_entry,
    insert_ledger_entry,
    update_ledger_entry,
    delete_ledger_entry,
    delete_symbol_ledger,
    insert_import,
    find_import,
    schema_version,
    lock_sign_in_counters,
    read_sign_in_totals,
    read_sign_in_counters,
    write_sign_in_counter,
    delete_sign_in_counter,
    sweep_sign_in_counters,
    write_sign_in_totals,
    insert_secret,
    find_secret,
    // Must stay last: it is the number of statements and gives the array its size.
    statement_count,
};
}  // namespace sql
using sql::Statement;

// Both back ends accept this dialect: RETURNING, ON CONFLICT … DO NOTHING, numbered parameters.
constexpr std::array<std::string_view, sql::statement_count> statements{
    "INSERT INTO users (email, name, password_hash, created_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (email) DO NOTHING RETURNING id",
    "SELECT id, email, name, password_hash FROM users WHERE email = $1",
    "DELETE FROM sessions WHERE user_id = $1 AND expires_at <= $2",
    "INSERT INTO sessions (token_digest, user_id, created_at, expires_at) VALUES ($1, $2, $3, $4)",
    "SELECT u.id, u.email, u.name, u.password_hash FROM sessions s JOIN users u ON u.id = "
    "s.user_id WHERE s.token_digest = $1 AND s.expires_at > $2",
    "SELECT u.id, u.email, u.name, u.password_hash, p.id, p.revision FROM sessions s JOIN users u "
    "ON u.id = s.user_id LEFT JOIN portfolios p ON p.user_id = u.id WHERE s.token_digest = $1 "
    "AND s.expires_at > $2",
    "SELECT symbol FROM watchlist_entries WHERE list_id = (SELECT id FROM watchlists WHERE "
    "user_id = $1 ORDER BY place, id LIMIT 1) ORDER BY place, id",
    "DELETE FROM watchlist_entries WHERE symbol = $2 AND list_id = (SELECT id FROM watchlists "
    "WHERE user_id = $1 ORDER BY place, id LIMIT 1) RETURNING id",
    // Changes of an account's set of lists begin here, so that they run one at a time.
    "UPDATE users SET email = email WHERE id = $1 RETURNING id",
    "SELECT id FROM watchlists WHERE user_id = $1 ORDER BY place, id LIMIT 1",
    "SELECT id, name, place FROM watchlists WHERE user_id = $1 ORDER BY place, id",
    "SELECT e.list_id, e.symbol FROM watchlist_entries e JOIN watchlists w ON w.id = e.list_id "
    "WHERE w.user_id = $1 ORDER BY e.list_id, e.place, e.id",
    "INSERT INTO watchlists (user_id, name, place, created_at) VALUES ($1, $2, $3, $4) "
    "RETURNING id",
    "UPDATE watchlists SET name = $3 WHERE user_id = $1 AND id = $2",
    "DELETE FROM watchlists WHERE user_id = $1 AND id = $2 RETURNING id",
    // Changes of one list's symbols begin here, so that they run one at a time.
    "UPDATE watchlists SET place = place WHERE user_id = $1 AND id = $2 RETURNING id",
    "SELECT id, symbol, place FROM watchlist_entries WHERE list_id = $1 ORDER BY place, id",
    "INSERT INTO watchlist_entries (list_id, symbol, place, added_at) VALUES ($1, $2, $3, $4)",
    "DELETE FROM watchlist_entries WHERE list_id = $1 AND symbol = $2 RETURNING id",
    "UPDATE watchlist_entries SET place = $2 WHERE id = $1",
    "SELECT alert_key, symbol, direction, target, created_at FROM alerts WHERE user_id = $1 "
    "ORDER BY id",
    "SELECT alert_key FROM alerts WHERE user_id = $1",
    "INSERT INTO alerts (user_id, alert_key, symbol, direction, target, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_id, alert_key) DO UPDATE SET "
    "symbol = excluded.symbol, direction = excluded.direction, target = excluded.target, "
    "created_at = excluded.created_at",
    "DELETE FROM alerts WHERE user_id = $1 AND alert_key = $2 RETURNING id",
    "SELECT id, name FROM portfolios WHERE user_id = $1 ORDER BY id",
    "INSERT INTO portfolios (user_id, name, created_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (user_id, name) DO NOTHING RETURNING id",
    "SELECT id FROM portfolios WHERE user_id = $1 AND name = $2",
    "UPDATE portfolios SET name = $3 WHERE user_id = $1 AND id = $2 RETURNING id",
    "DELETE FROM portfolios WHERE user_id = $1 AND id = $2 RETURNING id",
    // Every change of a portfolio's ledger begins here, so that the changes of one portfolio,
    // from every instance, check the ledger one at a time.
    "UPDATE portfolios SET revision = revision + 1 WHERE user_id = $1 AND id = $2 RETURNING id",
    "SELECT e.id, e.portfolio_id, e.kind, e.traded_on, e.symbol, e.quantity, e.price, e.fee, "
    "e.amount, e.ratio, e.currency, e.note FROM ledger_entries e JOIN portfolios p ON p.id = "
    "e.portfolio_id WHERE p.user_id = $1 AND e.portfolio_id = $2 ORDER BY e.traded_on, e.id",
    "SELECT e.id, e.portfolio_id, e.kind, e.traded_on, e.symbol, e.quantity, e.price, e.fee, "
    "e.amount, e.ratio, e.currency, e.note FROM ledger_entries e JOIN portfolios p ON p.id = "
    "e.portfolio_id WHERE p.user_id = $1 ORDER BY e.traded_on, e.id",
    "SELECT e.portfolio_id, e.symbol FROM ledger_entries e JOIN portfolios p ON p.id = "
    "e.portfolio_id WHERE p.user_id = $1 AND e.id = $2",
    "INSERT INTO ledger_entries (portfolio_id, kind, traded_on, symbol, quantity, price, fee, "
    "amount, ratio, currency, note, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
    "UPDATE ledger_entries SET kind = $3, traded_on = $4, symbol = $5, quantity = $6, price = $7, "
    "fee = $8, amount = $9, ratio = $10, currency = $11, note = $12 "
    "WHERE portfolio_id = $1 AND id = $2 RETURNING id",
    "DELETE FROM ledger_entries WHERE portfolio_id = $1 AND id = $2 RETURNING id",
    "DELETE FROM ledger_entries WHERE portfolio_id = $1 AND symbol = $2 RETURNING id",
    "INSERT INTO portfolio_imports (portfolio_id, import_key, entries) VALUES ($1, $2, $3) "
    "ON CONFLICT (portfolio_id, import_key) DO NOTHING RETURNING entries",
    "SELECT entries FROM portfolio_imports WHERE portfolio_id = $1 AND import_key = $2",
    "SELECT MAX(version) FROM schema_version",
    // Every step of the throttle begins here, so the one row orders them all across instances.
    "UPDATE sign_in_totals SET pairs = pairs WHERE id = 1 RETURNING pairs, addresses, accounts",
    "SELECT pairs, addresses, accounts FROM sign_in_totals WHERE id = 1",
    "SELECT kind, digest, failures, last_failure, blocked_until FROM sign_in_counters "
    "WHERE digest IN ($1, $2, $3, '')",
    "INSERT INTO sign_in_counters (kind, digest, failures, last_failure, blocked_until) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (kind, digest) DO UPDATE SET "
    "failures = excluded.failures, last_failure = excluded.last_failure, "
    "blocked_until = excluded.blocked_until",
    "DELETE FROM sign_in_counters WHERE kind = $1 AND digest = $2 AND digest <> '' "
    "RETURNING digest",
    "DELETE FROM sign_in_counters WHERE kind = $1 AND digest <> '' AND blocked_until <= $2 "
    "AND last_failure < $3 RETURNING digest",
    "UPDATE sign_in_totals SET pairs = $1, addresses = $2, accounts = $3 WHERE id = 1",
    "INSERT INTO service_secrets (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
    "SELECT value FROM service_secrets WHERE name = $1",
};
// One text per statement: a name without its text would leave the last ones empty.
static_assert(!statements.back().empty());

// An absent text is sent as SQL NULL, which keeps it distinct from an empty text when the row is
// read back through optional_text().
Value text_or_null(const std::optional<std::string>& text) {
    if (text) return *text;
    return nullptr;
}

// A null or a number gives nothing. Use this rather than text() for columns where null has a
// meaning of its own, such as a user's name or an entry's note.
std::optional<std::string> optional_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::nullopt;
}

// A null reads as an empty text here, so the caller cannot tell the two apart.
std::string text(const Value& value) { return optional_text(value).value_or(""); }

// Accepts either numeric form a column may come back in. A double is cut toward zero, so 2.9 reads
// as 2, and a null or a text reads as 0.
std::int64_t integer(const Value& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
    if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
    return 0;
}

// The mirror of integer(): a whole number that arrives as an integer, say 5, becomes 5.0, and a
// null or a text becomes 0.
double real(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
    return 0;
}

// Reads by position, so the column lists of list_ledger and list_all_ledger must both keep this
// order. A row with fewer columns makes at() throw. A kind that entry_type_from() does not know is
// read as a buy.
LedgerEntry entry_from(const Row& row) {
    LedgerEntry e;
    e.id = integer(row.at(0));
    e.portfolio_id = integer(row.at(1));
    e.type = entry_type_from(text(row.at(2))).value_or(EntryType::buy);
    e.date = text(row.at(3));
    e.symbol = text(row.at(4));
    e.quantity = real(row.at(5));
    e.price = real(row.at(6));
    e.fee = real(row.at(7));
    e.amount = real(row.at(8));
    e.ratio = real(row.at(9));
    e.currency = text(row.at(10));
    // The note alone keeps null apart from empty; the other texts of an entry go through text().
    e.note = optional_text(row.at(11));
    return e;
}

// Keeps the order of the rows, which both ledger statements sort by trade date and then by id.
std::vector<LedgerEntry> entries_from(const Rows& rows) {
    std::vector<LedgerEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(entry_from(row));
    return entries;
}

// The entry's columns after the leading parameters `head`, as insert_entry and update_entry take
// them.
std::vector<Value> entry_params(std::vector<Value> head, const NewLedgerEntry& e) {
    // The order here has to match the placeholders of both statements. With one leading parameter,
    // the portfolio, the kind is $2 and the note $11, as insert_ledger_entry expects. With two,
    // the portfolio and the entry, the kind is $3 and the note $12, as update_ledger_entry
    // expects. The elements of a braced list are const, so the loop takes a copy that it may move
    // from.
    for (Value v : {Value(std::string(entry_type_name(e.type))), Value(e.date), Value(e.symbol),
                    Value(e.quantity), Value(e.price), Value(e.fee), Value(e.amount),
                    Value(e.ratio), Value(e.currency), text_or_null(e.note)}) {
        head.push_back(std::move(v));
    }
    return head;
}

// The statements filter by user_id, so a portfolio of another account and one that does not exist
// get this same answer.
Refusal missing_portfolio() { return Refusal{404, "No such portfolio"}; }
Refusal missing_entry() { return Refusal{404, "No such transaction"}; }

// Whether the entries of the symbols in `touched` still stand, the changed ones in place.
std::optional<Refusal> ledger_refuses(const std::vector<LedgerEntry>& entries,
                                      const std::set<std::string>& touched) {
    // Only the touched symbols are replayed, so a change is judged by the positions it affects and
    // not by the rest of the ledger. The caller must therefore name the symbols on both sides of
    // its change, the old one as well as the new.
    std::vector<LedgerEntry> concerned;
    for (const auto& e : entries) {
        if (touched.contains(e.symbol)) concerned.push_back(e);
    }
    auto replayed = replay(std::move(concerned));
    // The replay's own message goes to the caller, with a 409 because the request conflicts with
    // what the ledger already holds.
    if (replayed.oversold) return Refusal{409, replayed.oversold->message};
    return std::nullopt;
}

// Needs id, email, name and password_hash as the first four columns, in that order.
// find_session_user_marked puts its portfolio columns after these, so its rows can be read here
// too.
User user_from(const Row& row) {
    return User{integer(row.at(0)), text(row.at(1)), optional_text(row.at(2)), text(row.at(3))};
}

// For statements whose rows do not matter. Success means only that the statement ran: an UPDATE or
// DELETE that matched no row also succeeds, so a caller who must know has to run the statement
// itself and look at its RETURNING rows.
Done run_in(Transaction& transaction, Statement statement, const std::vector<Value>& params) {
    auto rows = transaction.run(statement, params);
    if (!rows) return fail(rows.error());
    return Unit{};
}

// Shared by create_user() and first_list_id(), so a list that is made again gets the name a new
// account's list has.
constexpr const char* first_list_name = "My watchlist";

// One row of list_watchlists. Places order an account's lists, with the id deciding between equal
// places, and they may have gaps.
struct ListRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t place = 0;
};

// Reads inside the caller's transaction. The callers run lock_user first, so the names, places and
// number of lists they then check stay as read against other changes that begin with that lock.
Answer<std::vector<ListRow>> list_rows(Transaction& transaction, std::int64_t user_id) {
    auto rows = transaction.run(sql::list_watchlists, {user_id});
    if (!rows) return fail(rows.error());
    std::vector<ListRow> out;
    for (const Row& row : rows.value()) {
        out.push_back({integer(row.at(0)), text(row.at(1)), integer(row.at(2))});
    }
    return out;
}

// Names are compared without regard to ASCII case, so "Tech" and "tech" collide. The list
// `except_id` is left out of the comparison, which lets a rename change only the capitals of a
// list's own name.
bool name_taken(const std::vector<ListRow>& lists, const std::string& name,
                std::int64_t except_id) {
    const std::string key = lower_ascii(name);
    return std::any_of(lists.begin(), lists.end(), [&](const ListRow& list) {
        return list.id != except_id && lower_ascii(list.name) == key;
    });
}

// One row of list_entries: a symbol and its place within its list.
struct EntryRow {
    std::int64_t id = 0;
    std::string symbol;
    std::int64_t place = 0;
};

// The statement filters by list id alone and does not check the account, so the caller must
// already have established that the list belongs to the user.
Answer<std::vector<EntryRow>> entry_rows(Transaction& transaction, std::int64_t list_id) {
    auto rows = transaction.run(sql::list_entries, {list_id});
    if (!rows) return fail(rows.error());
    std::vector<EntryRow> out;
    for (const Row& row : rows.value()) {
        out.push_back({integer(row.at(0)), text(row.at(1)), integer(row.at(2))});
    }
    return out;
}

// Appends the symbol to a list whose row the transaction holds.
Answer<ListChange> append_entry(Transaction& transaction, std::int64_t list_id,
                                const std::string& symbol, std::int64_t now) {
    // One pass both looks for the symbol and finds the highest place. Removals leave gaps, so the
    // new place comes from that maximum and not from the count: places 1, 2 and 5 give 6, and an
    // empty list gives 1. Nothing is committed here; that is left to the caller.
    auto entries = entry_rows(transaction, list_id);
    if (!entries) return fail(entries.error());
    std::int64_t last = 0;
    for (const EntryRow& entry : entries.value()) {
        // Looked for before the limit is tested, so a symbol that is already on a full list is
        // reported as listed and not as a full list.
        if (entry.symbol == symbol) return ListChange::already_listed;
        last = std::max(last, entry.place);
    }
    if (entries->size() >= max_watchlist_symbols) return ListChange::list_full;
    if (auto done = run_in(transaction, sql::insert_entry, {list_id, symbol, last + 1, now});
        !done) {
        return fail(done.error());
    }
    return ListChange::done;
}

// The first list's id in a transaction that holds the account's row; an account left without
// one (none is, but a store edited by hand could be) gets "My watchlist" again.
Answer<std::int64_t> first_list_id(Transaction& transaction, std::int64_t user_id,
                                   std::int64_t now) {
    // Callers hold lock_user, so two requests for an account without a list cannot both find none
    // and each insert one. The statement returns at most one row, the list with the lowest place,
    // then the lowest id.
    auto rows = transaction.run(sql::first_watchlist, {user_id});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return integer(rows->front().at(0));
    // Place 0 is also what create_user() gives the first list. create_watchlist() goes one above
    // the highest place, so lists added later sort after it.
    auto created = transaction.run(sql::insert_watchlist,
                                   {user_id, std::string(first_list_name), std::int64_t{0}, now});
    if (!created) return fail(created.error());
    if (created->empty()) return fail(Error{"the first list got no id"});
    return integer(created->front().at(0));
}

// Takes the whole answer so that both the locking statement and the plain read can be passed
// straight in. The columns pairs, addresses and accounts become kinds 0, 1 and 2, the same order
// CounterKeys uses. A missing totals row is an error rather than zeros, since counting on from
// zero would store wrong totals.
Answer<std::array<std::int64_t, counter_kinds>> totals_from(const Answer<Rows>& rows) {
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(Error{"the sign-in counters' totals are missing"});
    const Row& totals = rows->front();
    return std::array<std::int64_t, counter_kinds>{integer(totals.at(0)), integer(totals.at(1)),
                                                   integer(totals.at(2))};
}

// The rows of read_sign_in_counters, by kind.
std::array<HeldCounter, counter_kinds> counters_from(const Rows& rows, const CounterKeys& keys) {
    // The statement matches any of the three digests in any kind, so a row can come back whose
    // digest was given for another kind. Comparing with keys[kind] drops such a row. Kinds without
    // a row keep both counters absent.
    std::array<HeldCounter, counter_kinds> found{};
    for (const Row& row : rows) {
        // A negative kind becomes a very large unsigned number in the cast, so the one test below
        // skips kinds that are out of range on either side.
        const auto kind = static_cast<std::size_t>(integer(row.at(0)));
        if (kind >= counter_kinds) continue;
        const std::string digest = text(row.at(1));
        const Counter counter{integer(row.at(2)), integer(row.at(3)), integer(row.at(4))};
        // A row with an empty digest is the counter shared by its whole kind. It is kept apart
        // from the key's own counter, and the totals do not count it.
        if (digest.empty()) {
            found[kind].shared = counter;
        } else if (digest == keys[kind]) {
            found[kind].own = counter;
        }
    }
    return found;
}

// One step of the sign-in throttle, owning the transaction that holds the totals row. The totals
// are kept up to date in memory while counters are written and removed, and are stored once in
// commit(). Destroying the step without committing undoes its writes.
class SqlCounterStep final : public CounterStep {
  public:
    // The totals are kept twice: held_ moves with the step's changes, while stored_held_ stays as
    // read, so that commit() can tell whether there is anything to write.
    SqlCounterStep(std::unique_ptr<Transaction> transaction,
                   std::array<std::int64_t, counter_kinds> held)
        : transaction_(std::move(transaction)), held_(held), stored_held_(held) {}

    // Includes the changes this step has made so far, not just what was stored when it began.
    std::int64_t held(std::size_t kind) const override { return held_.at(kind); }

    // A key has to be read before it is written in the same step. Reading records in present_ that
    // its counter is already stored; without that, write() would take an update of an existing row
    // for a new one and raise the total.
    Answer<CounterView> read(const CounterKeys& keys) override {
        auto rows = transaction_->run(sql::read_sign_in_counters, {keys[0], keys[1], keys[2]});
        if (!rows) return fail(rows.error());
        CounterView view{counters_from(rows.value(), keys), held_};
        for (std::size_t kind = 0; kind < counter_kinds; ++kind) {
            if (view.found[kind].own) present_[kind].insert(keys[kind]);
        }
        return view;
    }

    // The statement inserts or updates without telling which, so present_ decides whether the
    // total grows. With 10 held, writing a key that read() did not find makes 11, and writing it
    // again leaves 11 because the second insert into the set reports false.
    Done write(std::size_t kind, const std::string& key, const Counter& counter) override {
        auto done = run_in(*transaction_, sql::write_sign_in_counter,
                           {static_cast<std::int64_t>(kind), key, counter.failures,
                            counter.last_failure, counter.blocked_until});
        // The order of the tests matters: a failed write must not mark the key as present, and the
        // shared counter, which has an empty key, must not be counted.
        if (done && !key.empty() && present_.at(kind).insert(key).second) ++held_[kind];
        return done;
    }

    // The statement spares the shared counter, whose digest is empty. The total falls by the
    // number of rows really deleted, so removing a counter that is not stored changes nothing.
    Done remove(std::size_t kind, const std::string& key) override {
        auto rows =
            transaction_->run(sql::delete_sign_in_counter, {static_cast<std::int64_t>(kind), key});
        if (!rows) return fail(rows.error());
        held_[kind] -= static_cast<std::int64_t>(rows->size());
        // Once forgotten, the key counts as new again if this step writes it later.
        present_.at(kind).erase(key);
        return Unit{};
    }

    // Drops the kind's own counters that no longer block anyone and whose last failure is old
    // enough. With now 1000 and stale_before 400, a counter blocked until 1000 that last failed at
    // 399 goes; one that last failed at 400, or is blocked until 1001, stays.
    Done sweep(std::size_t kind, std::int64_t now, std::int64_t stale_before) override {
        auto rows = transaction_->run(sql::sweep_sign_in_counters,
                                      {static_cast<std::int64_t>(kind), now, stale_before});
        if (!rows) return fail(rows.error());
        held_[kind] -= static_cast<std::int64_t>(rows->size());
        // The deleted digests must leave present_ as well, or a later write of one of them in this
        // step would not be counted. The digest is the first column here, but the second in
        // read_sign_in_counters.
        for (const Row& row : rows.value()) present_.at(kind).erase(text(row.at(0)));
        return Unit{};
    }

    // The totals are written in the transaction of the counters they describe, so both are stored
    // or neither is. When additions and removals cancel out, the totals match what was read and
    // that write is skipped.
    Done commit() override {
        if (held_ != stored_held_) {
            if (auto done = run_in(*transaction_, sql::write_sign_in_totals,
                                   {held_[0], held_[1], held_[2]});
                !done) {
                return done;
            }
        }
        return transaction_->commit();
    }

  private:
    // Open for the life of the step, and with it the lock on the totals row, so a step should be
    // finished or dropped quickly.
    std::unique_ptr<Transaction> transaction_;
    std::array<std::int64_t, counter_kinds> held_;
    // The totals as the locked row gave them, for comparison in commit().
    std::array<std::int64_t, counter_kinds> stored_held_;
    // The own counters known to be stored, so that the totals count each once.
    std::array<std::set<std::string>, counter_kinds> present_;
};

// Keeps no data between calls; what must hold across requests is kept by the store's locks and
// constraints. This lets several instances work on one store.
class SqlDatabase final : public Database {
  public:
    explicit SqlDatabase(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

    // Stores the user, the first session and the first watchlist together, so that no account is
    // left without a list or a usable sign-in if a later statement fails. An absent user in a
    // successful answer means the email is already taken.
    Answer<std::optional<User>> create_user(const std::string& email,
                                            const std::optional<std::string>& name,
                                            const std::string& password_hash, std::int64_t now,
                                            const NewSession& first_session) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto rows =
            (*transaction)->run(sql::insert_user, {email, text_or_null(name), password_hash, now});
        if (!rows) return fail(rows.error());
        // ON CONFLICT DO NOTHING returns no row for a known email. Nothing has been written at
        // this point, so leaving without a commit loses nothing.
        if (rows->empty()) return std::optional<User>{};
        // Only the id comes from the store; the other fields are the values just inserted.
        const User user{integer(rows->front().at(0)), email, name, password_hash};
        if (auto session =
                run_in(**transaction, sql::insert_session,
                       {first_session.token_digest, user.id, now, first_session.expires_at});
            !session) {
            return fail(session.error());
        }
        if (auto list = run_in(**transaction, sql::insert_watchlist,
                               {user.id, std::string(first_list_name), std::int64_t{0}, now});
            !list) {
            return fail(list.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return std::optional<User>{user};
    }

    Answer<std::optional<User>> find_user_by_email(const std::string& email) override {
        return single_user(sql::find_user_by_email, {email});
    }

    // Also clears the user's expired sessions, so that they do not pile up from one sign-in to the
    // next. It deletes those with expires_at <= now, while the lookups require expires_at > now,
    // so a session that can still be found is not swept.
    Done create_session(std::int64_t user_id, const std::string& token_digest, std::int64_t now,
                        std::int64_t expires_at) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        if (auto swept = run_in(**transaction, sql::delete_expired_sessions, {user_id, now});
            !swept) {
            return swept;
        }
        if (auto done = run_in(**transaction, sql::insert_session,
                               {token_digest, user_id, now, expires_at});
            !done) {
            return done;
        }
        return (*transaction)->commit();
    }

    // No user means that the token is unknown or its session has expired. A session whose
    // expires_at equals `now` has already expired.
    Answer<std::optional<User>> find_session_user(const std::string& token_digest,
                                                  std::int64_t now) override {
        return single_user(sql::find_session_user, {token_digest, now});
    }

    // One statement fetches the user together with the id and revision of each portfolio. Changes
    // made through lock_portfolio raise the revision, so a mark that differs from an earlier one
    // shows that the ledger may have changed.
    Answer<std::optional<MarkedUser>> find_session_user_marked(const std::string& token_digest,
                                                               std::int64_t now) override {
        return marked_user(backend_->run(sql::find_session_user_marked, {token_digest, now}));
    }

    // The layers mean different things. An empty outer optional says that the statement would have
    // had to wait, and find_session_user_marked() should be used instead. A failed Answer is a
    // store error, and an empty inner optional means there is no valid session.
    std::optional<Answer<std::optional<MarkedUser>>> find_session_user_marked_at_once(
        const std::string& token_digest, std::int64_t now) override {
        auto rows = backend_->run_at_once(sql::find_session_user_marked, {token_digest, now});
        if (!rows) return std::nullopt;
        return marked_user(std::move(*rows));
    }

    // Returns the symbols of the account's first list in their order. An account without a list
    // gets an empty answer, as the inner SELECT then matches nothing.
    Answer<std::vector<std::string>> watchlist(std::int64_t user_id) override {
        auto rows = backend_->run(sql::list_first_watchlist, {user_id});
        if (!rows) return fail(rows.error());
        std::vector<std::string> symbols;
        for (const auto& row : rows.value()) symbols.push_back(text(row.at(0)));
        return symbols;
    }

    // Works on the account's first list, and makes that list if there is none. Adding a symbol
    // that is already there counts as success.
    Answer<ListChange> add_to_watchlist(std::int64_t user_id, const std::string& symbol,
                                        std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        // The account's row is held because first_list_id() may insert a list, which changes the
        // account's set of lists.
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        if (held->empty()) return fail(Error{"no such account"});
        auto list = first_list_id(**transaction, user_id, now);
        if (!list) return fail(list.error());
        auto change = append_entry(**transaction, list.value(), symbol, now);
        if (!change) return change;
        // Returning without a commit is harmless here: a symbol can be found only on a list that
        // already existed, so first_list_id() has inserted nothing that would be lost.
        if (change.value() == ListChange::already_listed) return ListChange::done;
        if (change.value() != ListChange::done) return change;
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // One statement both finds the first list and deletes from it, so no transaction is opened.
    // False means that the symbol was not there.
    Answer<bool> remove_from_watchlist(std::int64_t user_id, const std::string& symbol) override {
        return removed(sql::delete_first_watchlist_entry, {user_id, symbol});
    }

    // Makes two reads, one for the lists and one for all their entries, rather than one read per
    // list. The entries are grouped by list id in a map, and the first read alone fixes which
    // lists appear and in what order.
    Answer<std::vector<Watchlist>> watchlists(std::int64_t user_id) override {
        auto lists = backend_->run(sql::list_watchlists, {user_id});
        if (!lists) return fail(lists.error());
        auto entries = backend_->run(sql::list_user_entries, {user_id});
        if (!entries) return fail(entries.error());
        std::map<std::int64_t, std::vector<std::string>> symbols;
        for (const Row& row : entries.value()) {
            // The rows arrive sorted by place within each list, so appending keeps the user's
            // order of symbols.
            symbols[integer(row.at(0))].push_back(text(row.at(1)));
        }
        std::vector<Watchlist> out;
        for (const Row& row : lists.value()) {
            const std::int64_t id = integer(row.at(0));
            // For a list without entries, operator[] makes an empty vector, so the list is still
            // returned. Each id occurs once among the lists, so its symbols can be moved out.
            out.push_back({id, text(row.at(1)), std::move(symbols[id])});
        }
        return out;
    }

    // The number of lists, the names and the highest place are all read under lock_user. Two
    // requests at once therefore cannot both take the last free slot, the same name or the same
    // place.
    Answer<ListCreated> create_watchlist(std::int64_t user_id, const std::string& name,
                                         std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        if (held->empty()) return ListCreated{ListChange::no_list};
        auto lists = list_rows(**transaction, user_id);
        if (!lists) return fail(lists.error());
        if (lists->size() >= max_watchlists) return ListCreated{ListChange::too_many_lists};
        if (name_taken(lists.value(), name, 0)) return ListCreated{ListChange::name_taken};
        std::int64_t last = 0;
        // A new list goes after the others: places 0, 1 and 3 give 4. Counting the lists would
        // give 3 and tie with an existing one.
        for (const ListRow& list : lists.value()) last = std::max(last, list.place);
        auto created = (*transaction)->run(sql::insert_watchlist, {user_id, name, last + 1, now});
        if (!created) return fail(created.error());
        if (created->empty()) return fail(Error{"the new list got no id"});
        const std::int64_t id = integer(created->front().at(0));
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListCreated{ListChange::done, id};
    }

    // lock_user keeps the account's other names from changing between the check and the update.
    // Whether it returned a row is not looked at, because an account with no lists ends at the
    // ownership check anyway.
    Answer<ListChange> rename_watchlist(std::int64_t user_id, std::int64_t list_id,
                                        const std::string& name) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        auto lists = list_rows(**transaction, user_id);
        if (!lists) return fail(lists.error());
        const bool owned = std::any_of(lists->begin(), lists->end(),
                                       [&](const ListRow& list) { return list.id == list_id; });
        if (!owned) return ListChange::no_list;
        // Passing the list's own id lets "tech" be renamed to "Tech".
        if (name_taken(lists.value(), name, list_id)) return ListChange::name_taken;
        if (auto done = run_in(**transaction, sql::rename_watchlist, {user_id, list_id, name});
            !done) {
            return fail(done.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // The lock on the account protects the rule that one list always remains. Without it, two
    // requests deleting different lists of an account with two could each see two and leave none.
    Answer<ListChange> delete_watchlist(std::int64_t user_id, std::int64_t list_id) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        auto lists = list_rows(**transaction, user_id);
        if (!lists) return fail(lists.error());
        const bool owned = std::any_of(lists->begin(), lists->end(),
                                       [&](const ListRow& list) { return list.id == list_id; });
        // Ownership comes before the count, so someone else's list id gives no_list even when the
        // account has a single list.
        if (!owned) return ListChange::no_list;
        if (lists->size() == 1) return ListChange::last_list;
        if (auto done = run_in(**transaction, sql::delete_watchlist, {user_id, list_id}); !done) {
            return fail(done.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // Locks the list's row rather than the account's, so changes to different lists do not wait
    // for each other. The same statement proves ownership, since it returns no row for another
    // account's list. Unlike add_to_watchlist(), this reports already_listed to the caller.
    Answer<ListChange> add_to_list(std::int64_t user_id, std::int64_t list_id,
                                   const std::string& symbol, std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_watchlist, {user_id, list_id});
        if (!held) return fail(held.error());
        if (held->empty()) return ListChange::no_list;
        auto change = append_entry(**transaction, list_id, symbol, now);
        // A failure or any result other than done leaves here uncommitted. In those cases
        // append_entry() has stored nothing.
        if (!change || change.value() != ListChange::done) return change;
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // The remaining entries keep their places. The gap does no harm, as append_entry() counts on
    // from the highest place and the reads only sort by it.
    Answer<ListChange> remove_from_list(std::int64_t user_id, std::int64_t list_id,
                                        const std::string& symbol) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_watchlist, {user_id, list_id});
        if (!held) return fail(held.error());
        if (held->empty()) return ListChange::no_list;
        auto rows = (*transaction)->run(sql::delete_entry, {list_id, symbol});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return ListChange::not_listed;
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // Rebuilds the order in memory and stores the places that differ. With A, B, C and D at 1 to
    // 4, moving D before B gives A, D, B, C, so D is written as 2, B as 3 and C as 4, while A is
    // left alone.
    Answer<ListChange> move_in_list(std::int64_t user_id, std::int64_t list_id,
                                    const std::string& symbol,
                                    const std::optional<std::string>& before) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_watchlist, {user_id, list_id});
        if (!held) return fail(held.error());
        if (held->empty()) return ListChange::no_list;
        auto entries = entry_rows(**transaction, list_id);
        if (!entries) return fail(entries.error());
        std::vector<EntryRow> order = std::move(entries.value());
        const auto moved = std::find_if(order.begin(), order.end(),
                                        [&](const EntryRow& e) { return e.symbol == symbol; });
        if (moved == order.end()) return ListChange::not_listed;
        // Copied before the erase, which invalidates the iterator and shifts the later entries
        // down.
        const EntryRow entry = *moved;
        order.erase(moved);
        // Looked up after the erase, so that the position is right for the shortened vector. With
        // no `before`, or one that is not on the list, the symbol goes to the end.
        auto at = before ? std::find_if(order.begin(), order.end(),
                                        [&](const EntryRow& e) { return e.symbol == *before; })
                         : order.end();
        order.insert(at, entry);
        // Places are renumbered from 1 and only those that change are written.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto place = static_cast<std::int64_t>(i + 1);
            // A row is skipped only if its stored place already equals its new one, so a move also
            // closes gaps left by earlier removals.
            if (order[i].place == place) continue;
            if (auto done = run_in(**transaction, sql::set_entry_place, {order[i].id, place});
                !done) {
                return fail(done.error());
            }
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    // The id handed out is the alert_key the alert was stored under, not the row's id. The rows
    // are sorted by row id, and put_alert updates an existing row in place, so a changed alert
    // keeps its position.
    Answer<std::vector<SyncedAlert>> alerts(std::int64_t user_id) override {
        auto rows = backend_->run(sql::list_alerts, {user_id});
        if (!rows) return fail(rows.error());
        std::vector<SyncedAlert> out;
        for (const Row& row : rows.value()) {
            out.push_back({text(row.at(0)), text(row.at(1)), text(row.at(2)), real(row.at(3)),
                           integer(row.at(4))});
        }
        return out;
    }

    // Inserts the alert, or replaces the one with the same id. The account's row is locked first
    // so that requests running at once cannot each find room for one more and together exceed the
    // limit.
    Answer<AlertChange> put_alert(std::int64_t user_id, const SyncedAlert& alert) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        if (held->empty()) return fail(Error{"no such account"});
        auto keys = (*transaction)->run(sql::list_alert_keys, {user_id});
        if (!keys) return fail(keys.error());
        const bool known = std::any_of(keys->begin(), keys->end(),
                                       [&](const Row& row) { return text(row.at(0)) == alert.id; });
        // The limit applies only to new alerts. An account that is already at max_synced_alerts
        // can still change the ones it has.
        if (!known && keys->size() >= max_synced_alerts) return AlertChange::too_many;
        if (auto done = run_in(
                **transaction, sql::put_alert,
                {user_id, alert.id, alert.symbol, alert.direction, alert.price, alert.created_at});
            !done) {
            return fail(done.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return AlertChange::done;
    }

    Answer<bool> remove_alert(std::int64_t user_id, const std::string& alert_id) override {
        return removed(sql::delete_alert, {user_id, alert_id});
    }

    // Derives the holdings from the ledger of the account's first portfolio; they are not stored
    // as such. An account without a portfolio gets an empty answer, and none is created for it by
    // this read.
    Answer<std::vector<Holding>> holdings(std::int64_t user_id) override {
        auto listed = list_portfolios(*backend_, user_id);
        if (!listed) return fail(listed.error());
        if (listed->empty()) return std::vector<Holding>{};
        auto rows = backend_->run(sql::list_ledger, {user_id, listed->front().id});
        if (!rows) return fail(rows.error());
        std::vector<Holding> out;
        for (const auto& p : replay(entries_from(*rows)).positions) {
            // The replay also reports positions that have been sold off, which are no longer
            // holdings.
            if (p.quantity <= 0) continue;
            // The ledger keeps only the day, so midnight UTC is added to give a full timestamp.
            // The id is that of the position's first entry, which remove_holding() accepts.
            out.push_back(Holding{{p.symbol, p.quantity, p.average_cost(),
                                   p.first_date + "T00:00:00.000Z", p.first_note},
                                  p.first_id});
        }
        return out;
    }

    // Records the holding as a buy in the account's first portfolio, which is created if missing.
    // The id returned is that of the new ledger entry.
    Answer<Holding> add_holding(std::int64_t user_id, const NewHolding& h,
                                std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto portfolio = first_portfolio(**transaction, user_id, now);
        if (!portfolio) return fail(portfolio.error());
        // Besides ordering this change with others to the same ledger, the statement raises the
        // portfolio's revision, so marks read earlier no longer match.
        if (auto locked = run_in(**transaction, sql::lock_portfolio, {user_id, *portfolio});
            !locked) {
            return fail(locked.error());
        }
        NewLedgerEntry buy;
        buy.type = EntryType::buy;
        // The first ten characters are the day, and the time of day is not stored. The answer
        // below repeats the caller's own timestamp, whereas holdings() later shows midnight.
        buy.date = h.purchased_at.substr(0, 10);
        buy.symbol = h.symbol;
        buy.quantity = h.shares;
        buy.price = h.cost_basis;
        buy.currency = "USD";
        buy.note = h.notes;
        auto rows =
            (*transaction)
                ->run(sql::insert_ledger_entry, with_time(entry_params({*portfolio}, buy), now));
        if (!rows) return fail(rows.error());
        if (rows->empty()) return fail(Error{"the new holding got no id"});
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return Holding{h, integer(rows->front().at(0))};
    }

    // The id names a ledger entry, but the whole holding goes: every entry of its symbol in that
    // portfolio is deleted. No replay is needed, because nothing of that symbol is left that could
    // be oversold. False means that the account has no such entry.
    Answer<bool> remove_holding(std::int64_t user_id, std::int64_t holding_id) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto found = (*transaction)->run(sql::find_ledger_entry, {user_id, holding_id});
        if (!found) return fail(found.error());
        if (found->empty()) return false;
        const std::int64_t portfolio = integer(found->front().at(0));
        if (auto locked = run_in(**transaction, sql::lock_portfolio, {user_id, portfolio});
            !locked) {
            return fail(locked.error());
        }
        if (auto removed = run_in(**transaction, sql::delete_symbol_ledger,
                                  {portfolio, text(found->front().at(1))});
            !removed) {
            return fail(removed.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return true;
    }

    // Creates the first portfolio when the account has none, which is why a read takes `now`.
    Answer<std::vector<Portfolio>> portfolios(std::int64_t user_id, std::int64_t now) override {
        auto listed = list_portfolios(*backend_, user_id);
        // Returns both a failure and a list that has something in it; only a successful empty
        // answer goes on.
        if (!listed || !listed->empty()) return listed;
        {
            // The enclosing block ends the transaction before the list is read again through the
            // backend. An open transaction keeps its connection to itself, so reading while it is
            // still open could wait for this very request.
            auto transaction = backend_->begin();
            if (!transaction) return fail(transaction.error());
            if (auto first = first_portfolio(**transaction, user_id, now); !first) {
                return fail(first.error());
            }
            if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        }
        return list_portfolios(*backend_, user_id);
    }

    // The unique name per account is enforced by the insert itself: a conflict returns no row,
    // which is answered as a taken name. No earlier lookup is needed, so two equal requests at
    // once cannot both succeed.
    Answer<Outcome<Portfolio>> create_portfolio(std::int64_t user_id, const std::string& name,
                                                std::int64_t now) override {
        auto rows = backend_->run(sql::insert_portfolio, {user_id, name, now});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return Outcome<Portfolio>{portfolio_name_taken(name)};
        return Outcome<Portfolio>{Portfolio{integer(rows->front().at(0)), name}};
    }

    // The name is looked up first. If the portfolio itself has it, the call succeeds without a
    // write; if another portfolio of the account has it, the answer is a 409, even when
    // portfolio_id does not exist.
    Answer<Outcome<Portfolio>> rename_portfolio(std::int64_t user_id, std::int64_t portfolio_id,
                                                const std::string& name) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto taken = (*transaction)->run(sql::find_portfolio_by_name, {user_id, name});
        if (!taken) return fail(taken.error());
        if (!taken->empty()) {
            if (integer(taken->front().at(0)) == portfolio_id) {
                return Outcome<Portfolio>{Portfolio{portfolio_id, name}};
            }
            return Outcome<Portfolio>{portfolio_name_taken(name)};
        }
        auto renamed = (*transaction)->run(sql::rename_portfolio, {user_id, portfolio_id, name});
        if (!renamed) return fail(renamed.error());
        if (renamed->empty()) return Outcome<Portfolio>{missing_portfolio()};
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return Outcome<Portfolio>{Portfolio{portfolio_id, name}};
    }

    // Ownership is decided before the count, so an unknown id is answered with a 404 even when the
    // account has a single portfolio, which itself could not be removed.
    Answer<Outcome<Unit>> remove_portfolio(std::int64_t user_id,
                                           std::int64_t portfolio_id) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto listed = (*transaction)->run(sql::list_portfolios, {user_id});
        if (!listed) return fail(listed.error());
        const bool owned = std::any_of(listed->begin(), listed->end(), [&](const Row& row) {
            return integer(row.at(0)) == portfolio_id;
        });
        if (!owned) return Outcome<Unit>{missing_portfolio()};
        if (listed->size() == 1) {
            return Outcome<Unit>{Refusal{409, "An account keeps at least one portfolio"}};
        }
        if (auto removed = run_in(**transaction, sql::delete_portfolio, {user_id, portfolio_id});
            !removed) {
            return fail(removed.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return Outcome<Unit>{Unit{}};
    }

    // Without a portfolio_id the entries of all the account's portfolios come back together,
    // sorted by date and then id.
    Answer<Outcome<std::vector<LedgerEntry>>> ledger(
        std::int64_t user_id, std::optional<std::int64_t> portfolio_id) override {
        using Out = Outcome<std::vector<LedgerEntry>>;
        // list_ledger returns no rows both for an empty portfolio and for one the account does not
        // have. This check tells them apart, so the second gets a 404.
        if (portfolio_id) {
            auto listed = list_portfolios(*backend_, user_id);
            if (!listed) return fail(listed.error());
            if (std::none_of(listed->begin(), listed->end(),
                             [&](const Portfolio& p) { return p.id == *portfolio_id; })) {
                return Out{missing_portfolio()};
            }
        }
        auto rows = portfolio_id ? backend_->run(sql::list_ledger, {user_id, *portfolio_id})
                                 : backend_->run(sql::list_all_ledger, {user_id});
        if (!rows) return fail(rows.error());
        return Out{entries_from(*rows)};
    }

    // Stores all the entries or none. Under the portfolio's lock it handles a repeated import,
    // replays the ledger with the new entries added, and only then inserts them.
    Answer<Outcome<Recorded>> record(std::int64_t user_id, std::int64_t portfolio_id,
                                     const std::vector<NewLedgerEntry>& entries,
                                     const std::optional<std::string>& import_key,
                                     std::int64_t now) override {
        using Out = Outcome<Recorded>;
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = locked_ledger(**transaction, user_id, portfolio_id);
        if (!held) return fail(held.error());
        if (!*held) return Out{missing_portfolio()};
        std::vector<LedgerEntry>& ledger = **held;

        // The key goes in before the entries but in the same transaction. If the ledger is then
        // refused or an insert fails, the key is rolled back too, and the same import can be tried
        // again after it is corrected.
        if (import_key) {
            auto first = (*transaction)
                             ->run(sql::insert_import, {portfolio_id, *import_key,
                                                        static_cast<std::int64_t>(entries.size())});
            if (!first) return fail(first.error());
            // No row means that the key is already stored for this portfolio. The answer gives the
            // number of entries recorded with it, stores nothing and is marked as repeated. The
            // revision raised by the lock is rolled back as well.
            if (first->empty()) {
                auto earlier = (*transaction)->run(sql::find_import, {portfolio_id, *import_key});
                if (!earlier) return fail(earlier.error());
                Recorded repeated;
                repeated.repeated = true;
                if (!earlier->empty()) repeated.count = integer(earlier->front().at(0));
                return Out{std::move(repeated)};
            }
        }

        // Entries not yet stored come after every stored one of their date, in the order given,
        // as the ids the store will give them do.
        std::int64_t next_id = 0;
        // These ids serve only the trial replay. If the highest stored id in the portfolio is 9,
        // two new entries get 10 and 11 and keep their given order within a day.
        for (const auto& e : ledger) next_id = std::max(next_id, e.id);
        std::set<std::string> touched;
        for (const auto& e : entries) {
            // Appended at the end whatever their dates, so from here on the vector is not sorted
            // by date.
            ledger.push_back(placed(e, ++next_id, portfolio_id));
            touched.insert(e.symbol);
        }
        // Checked before the first insert, for all the entries together.
        if (auto refused = ledger_refuses(ledger, touched)) return Out{std::move(*refused)};

        Recorded recorded;
        recorded.entries.reserve(entries.size());
        // Inserted in the order given, so that the ids keep that order among entries of the same
        // day. The answer carries the ids the store returned, not the trial ones.
        for (const auto& e : entries) {
            auto rows = (*transaction)
                            ->run(sql::insert_ledger_entry,
                                  with_time(entry_params({portfolio_id}, e), now));
            if (!rows) return fail(rows.error());
            if (rows->empty()) return fail(Error{"a new transaction got no id"});
            recorded.entries.push_back(placed(e, integer(rows->front().at(0)), portfolio_id));
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        recorded.count = static_cast<std::int64_t>(recorded.entries.size());
        return Out{std::move(recorded)};
    }

    // Changes the entry in the locked ledger in memory, replays it, and then stores it. The entry
    // stays in its portfolio and keeps its id.
    Answer<Outcome<LedgerEntry>> replace_entry(std::int64_t user_id, std::int64_t entry_id,
                                               const NewLedgerEntry& entry) override {
        using Out = Outcome<LedgerEntry>;
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = held_entry(**transaction, user_id, entry_id);
        if (!held) return fail(held.error());
        if (!*held) return Out{missing_entry()};
        auto& [portfolio, ledger, at] = **held;
        LedgerEntry& replaced = ledger[at];
        // Taken before the assignment overwrites the old symbol, because both sides need checking.
        // Turning a buy of one symbol into a buy of another takes shares from the first, whose
        // later sales may then be uncovered.
        const std::set<std::string> touched{replaced.symbol, entry.symbol};
        // Assigns only the NewLedgerEntry part, leaving the id and portfolio_id of the stored
        // entry as they are.
        static_cast<NewLedgerEntry&>(replaced) = entry;
        if (auto refused = ledger_refuses(ledger, touched)) return Out{std::move(*refused)};
        auto rows = (*transaction)
                        ->run(sql::update_ledger_entry, entry_params({portfolio, entry_id}, entry));
        if (!rows) return fail(rows.error());
        if (rows->empty()) return Out{missing_entry()};
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return Out{replaced};
    }

    // Removing an entry can break later ones. With a buy of 10 and a sale of 8, removing the sale
    // is fine, but removing the buy leaves 8 sold with nothing held, and is refused.
    Answer<Outcome<Unit>> remove_entry(std::int64_t user_id, std::int64_t entry_id) override {
        using Out = Outcome<Unit>;
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = held_entry(**transaction, user_id, entry_id);
        if (!held) return fail(held.error());
        if (!*held) return Out{missing_entry()};
        auto& [portfolio, ledger, at] = **held;
        // Copied before the erase, after which `at` would refer to the next entry or to none.
        const std::set<std::string> touched{ledger[at].symbol};
        ledger.erase(ledger.begin() + static_cast<std::ptrdiff_t>(at));
        if (auto refused = ledger_refuses(ledger, touched)) return Out{std::move(*refused)};
        if (auto removed = run_in(**transaction, sql::delete_ledger_entry, {portfolio, entry_id});
            !removed) {
            return fail(removed.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return Out{Unit{}};
    }

    // Starts a throttle step by locking the totals row, so steps run one after another across
    // instances. The returned step owns the transaction, and other steps wait until it commits or
    // is destroyed.
    Answer<std::unique_ptr<CounterStep>> sign_in_counters() override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto totals = totals_from((*transaction)->run(sql::lock_sign_in_counters, {}));
        if (!totals) return fail(totals.error());
        return std::unique_ptr<CounterStep>(
            std::make_unique<SqlCounterStep>(std::move(transaction.value()), totals.value()));
    }

    // Reads without the lock and in two separate statements, so the totals and the counters may
    // come from slightly different moments. A decision that leads to a write belongs in a step
    // from sign_in_counters().
    Answer<CounterView> peek_sign_in_counters(const CounterKeys& keys) override {
        auto totals = totals_from(backend_->run(sql::read_sign_in_totals, {}));
        if (!totals) return fail(totals.error());
        auto rows = backend_->run(sql::read_sign_in_counters, {keys[0], keys[1], keys[2]});
        if (!rows) return fail(rows.error());
        return CounterView{counters_from(rows.value(), keys), totals.value()};
    }

    // The first candidate stored under a name wins. The insert does nothing if the name exists,
    // and the value is then read back, so instances that start together with different candidates
    // end up with the same secret. The result can therefore differ from `candidate`.
    Answer<std::string> shared_secret(const std::string& name,
                                      const std::string& candidate) override {
        if (auto stored = backend_->run(sql::insert_secret, {name, candidate}); !stored) {
            return fail(stored.error());
        }
        auto rows = backend_->run(sql::find_secret, {name});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return fail(Error{"the secret " + name + " was not stored"});
        return text(rows->front().at(0));
    }

    // Runs a real query, so success shows that the store answers. The schema version that comes
    // back is not checked.
    Done ping() override {
        auto rows = backend_->run(sql::schema_version, {});
        if (!rows) return fail(rows.error());
        return Unit{};
    }

  private:
    // Takes its vector by value, so the temporary from entry_params() is extended and not copied.
    static std::vector<Value> with_time(std::vector<Value> params, std::int64_t now) {
        params.push_back(now);
        return params;
    }

    // Gives an entry its id and portfolio. record() uses it twice: with a trial id for the replay,
    // and with the stored id for its answer.
    static LedgerEntry placed(const NewLedgerEntry& e, std::int64_t id, std::int64_t portfolio_id) {
        LedgerEntry out;
        static_cast<NewLedgerEntry&>(out) = e;
        out.id = id;
        out.portfolio_id = portfolio_id;
        return out;
    }

    static Refusal portfolio_name_taken(const std::string& name) {
        return Refusal{409, "A portfolio named " + name + " already exists"};
    }

    // Sorted by id, so the front is the account's oldest portfolio, the one that holdings() reads.
    // It runs on the backend, so it should not be called while this request has a transaction
    // open.
    static Answer<std::vector<Portfolio>> list_portfolios(Backend& backend, std::int64_t user_id) {
        auto rows = backend.run(sql::list_portfolios, {user_id});
        if (!rows) return fail(rows.error());
        std::vector<Portfolio> out;
        for (const auto& row : *rows) out.push_back(Portfolio{integer(row.at(0)), text(row.at(1))});
        return out;
    }

    // The account's first portfolio, made when it has none.
    static Answer<std::int64_t> first_portfolio(Transaction& transaction, std::int64_t user_id,
                                                std::int64_t now) {
        // The caller commits, since a portfolio made here is otherwise lost. The choice of the
        // lowest id agrees with list_portfolios(), so holdings are written to the portfolio they
        // are read from.
        auto rows = transaction.run(sql::list_portfolios, {user_id});
        if (!rows) return fail(rows.error());
        if (!rows->empty()) return integer(rows->front().at(0));
        auto made = transaction.run(sql::insert_portfolio, {user_id, std::string("Main"), now});
        if (!made) return fail(made.error());
        if (!made->empty()) return integer(made->front().at(0));
        // Another request made it meanwhile; its row is committed once the insert gave way.
        auto again = transaction.run(sql::list_portfolios, {user_id});
        if (!again) return fail(again.error());
        if (again->empty()) return fail(Error{"the first portfolio got no id"});
        return integer(again->front().at(0));
    }

    // One of the account's entries in its portfolio's ledger, that portfolio's lock held; absent
    // when the account has no such entry.
    struct HeldEntry {
        std::int64_t portfolio_id;
        std::vector<LedgerEntry> ledger;
        // An index into `ledger`, valid until an entry at or before it is inserted or erased.
        std::size_t at;
    };

    static Answer<std::optional<HeldEntry>> held_entry(Transaction& transaction,
                                                       std::int64_t user_id,
                                                       std::int64_t entry_id) {
        using Out = std::optional<HeldEntry>;
        // The entry is first looked up without a lock, because its portfolio has to be known
        // before that can be locked. The statement joins the account, so another account's entry
        // looks absent.
        auto rows = transaction.run(sql::find_ledger_entry, {user_id, entry_id});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return Out{};
        const std::int64_t portfolio = integer(rows->front().at(0));
        auto held = locked_ledger(transaction, user_id, portfolio);
        if (!held) return fail(held.error());
        if (!*held) return Out{};
        std::vector<LedgerEntry>& ledger = **held;
        // Searched again in the ledger read under the lock, as another request may have deleted
        // the entry between the lookup and the lock.
        const auto it = std::find_if(ledger.begin(), ledger.end(),
                                     [&](const LedgerEntry& e) { return e.id == entry_id; });
        if (it == ledger.end()) return Out{};
        // Worked out before the vector is moved into the result.
        const auto at = static_cast<std::size_t>(it - ledger.begin());
        return Out{HeldEntry{portfolio, std::move(ledger), at}};
    }

    // The portfolio's entries once its lock is held; absent when the account has no such
    // portfolio.
    static Answer<std::optional<std::vector<LedgerEntry>>> locked_ledger(
        Transaction& transaction, std::int64_t user_id, std::int64_t portfolio_id) {
        using Out = std::optional<std::vector<LedgerEntry>>;
        // The UPDATE does three things: it proves that the account owns the portfolio, makes other
        // changers wait, and raises the revision. The ledger must be read after it, so that the
        // read includes what the previous holder of the lock committed.
        auto locked = transaction.run(sql::lock_portfolio, {user_id, portfolio_id});
        if (!locked) return fail(locked.error());
        if (locked->empty()) return Out{};
        auto rows = transaction.run(sql::list_ledger, {user_id, portfolio_id});
        if (!rows) return fail(rows.error());
        return Out{entries_from(*rows)};
    }

    // No row is a normal result, returned as an absent user, and is kept apart from a store error.
    Answer<std::optional<User>> single_user(Statement statement, const std::vector<Value>& params) {
        auto rows = backend_->run(statement, params);
        if (!rows) return fail(rows.error());
        if (rows->empty()) return std::optional<User>{};
        return std::optional<User>{user_from(rows->front())};
    }

    // The session's owner and the marks of its portfolios, one row per portfolio in any order:
    // sorting the few of them here spares the statement a sorter of its own, which cost it more
    // than its lookups.
    static Answer<std::optional<MarkedUser>> marked_user(Answer<Rows> rows) {
        // The LEFT JOIN repeats the user's columns in each row, so the user is taken from the
        // first one. Two portfolios give two rows and two marks. A user without a portfolio still
        // gives one row, with null portfolio columns.
        if (!rows) return fail(rows.error());
        if (rows->empty()) return std::optional<MarkedUser>{};
        MarkedUser found{user_from(rows->front()), {}};
        for (const Row& row : *rows) {
            // The null has to be tested before integer(), which would turn it into a mark for
            // portfolio 0.
            if (std::holds_alternative<std::nullptr_t>(row.at(4))) continue;
            found.portfolios.push_back(LedgerMark{integer(row.at(4)), integer(row.at(5))});
        }
        // The statement has no ORDER BY, so this sort gives the same portfolios the same order on
        // each call.
        std::ranges::sort(found.portfolios, {}, &LedgerMark::portfolio_id);
        return std::optional<MarkedUser>{std::move(found)};
    }

    // The statement must end in RETURNING. Without it a DELETE yields no rows, and the answer
    // would be false even after a deletion.
    Answer<bool> removed(Statement statement, const std::vector<Value>& params) {
        auto rows = backend_->run(statement, params);
        if (!rows) return fail(rows.error());
        return !rows->empty();
    }

    std::unique_ptr<Backend> backend_;
};

}  // namespace

// Chooses the back end by the start of the URL and reports a bad address or a failed opening as a
// message. `statements` is a constant with static lifetime, so the span passed on stays valid.
Result<std::unique_ptr<Database>> open_database(std::string_view url, std::size_t connections) {
    using Opened = Result<std::unique_ptr<Database>>;
    Result<std::unique_ptr<Backend>> backend = Result<std::unique_ptr<Backend>>::failure("");
    if (url.starts_with("sqlite:")) {
        // Skips the seven characters of "sqlite:", so sqlite:tarnvale.db gives the path
        // tarnvale.db.
        const std::string path(url.substr(7));
        if (path.empty())
            return Opened::failure("--db sqlite: needs a file path, as in sqlite:tarnvale.db");
        // The same number means different things to the two: here it is the count of reading
        // connections beside the writing one, while open_postgres takes it as its number of
        // connections.
        backend = open_sqlite(path, statements, connections);
    } else if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
        // The URL is passed whole, scheme included, unlike the path for SQLite.
        backend = open_postgres(std::string(url), statements, connections);
    } else {
        return Opened::failure("--db must be sqlite:PATH or a postgresql:// URL");
    }
    if (!backend) return Opened::failure(backend.error());
    return std::unique_ptr<Database>(std::make_unique<SqlDatabase>(std::move(backend.value())));
}

}  // namespace tarnvale::service::db
