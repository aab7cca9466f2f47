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
enum Statement : std::size_t {
    insert_user,
    find_user_by_email,
    delete_expired_sessions,
    insert_session,
    find_session_user,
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
    list_holdings,
    insert_holding,
    delete_holding,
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
    "SELECT id, symbol, shares, cost_basis, purchased_at, notes FROM holdings "
    "WHERE user_id = $1 ORDER BY id",
    "INSERT INTO holdings (user_id, symbol, shares, cost_basis, purchased_at, notes, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
    "DELETE FROM holdings WHERE user_id = $1 AND id = $2 RETURNING id",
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

Value text_or_null(const std::optional<std::string>& text) {
    if (text) return *text;
    return nullptr;
}

std::optional<std::string> optional_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::nullopt;
}

std::string text(const Value& value) { return optional_text(value).value_or(""); }

std::int64_t integer(const Value& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
    if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
    return 0;
}

double real(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
    return 0;
}

User user_from(const Row& row) {
    return User{integer(row.at(0)), text(row.at(1)), optional_text(row.at(2)), text(row.at(3))};
}

Done run_in(Transaction& transaction, Statement statement, const std::vector<Value>& params) {
    auto rows = transaction.run(statement, params);
    if (!rows) return fail(rows.error());
    return Unit{};
}

constexpr const char* first_list_name = "My watchlist";

struct ListRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t place = 0;
};

Answer<std::vector<ListRow>> list_rows(Transaction& transaction, std::int64_t user_id) {
    auto rows = transaction.run(sql::list_watchlists, {user_id});
    if (!rows) return fail(rows.error());
    std::vector<ListRow> out;
    for (const Row& row : rows.value()) {
        out.push_back({integer(row.at(0)), text(row.at(1)), integer(row.at(2))});
    }
    return out;
}

bool name_taken(const std::vector<ListRow>& lists, const std::string& name,
                std::int64_t except_id) {
    const std::string key = lower_ascii(name);
    return std::any_of(lists.begin(), lists.end(), [&](const ListRow& list) {
        return list.id != except_id && lower_ascii(list.name) == key;
    });
}

struct EntryRow {
    std::int64_t id = 0;
    std::string symbol;
    std::int64_t place = 0;
};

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
    auto entries = entry_rows(transaction, list_id);
    if (!entries) return fail(entries.error());
    std::int64_t last = 0;
    for (const EntryRow& entry : entries.value()) {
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
    auto rows = transaction.run(sql::first_watchlist, {user_id});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return integer(rows->front().at(0));
    auto created = transaction.run(sql::insert_watchlist,
                                   {user_id, std::string(first_list_name), std::int64_t{0}, now});
    if (!created) return fail(created.error());
    if (created->empty()) return fail(Error{"the first list got no id"});
    return integer(created->front().at(0));
}

Answer<std::array<std::int64_t, counter_kinds>> totals_from(const Answer<Rows>& rows) {
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(Error{"the sign-in counters' totals are missing"});
    const Row& totals = rows->front();
    return std::array<std::int64_t, counter_kinds>{integer(totals.at(0)), integer(totals.at(1)),
                                                   integer(totals.at(2))};
}

// The rows of read_sign_in_counters, by kind.
std::array<HeldCounter, counter_kinds> counters_from(const Rows& rows, const CounterKeys& keys) {
    std::array<HeldCounter, counter_kinds> found{};
    for (const Row& row : rows) {
        const auto kind = static_cast<std::size_t>(integer(row.at(0)));
        if (kind >= counter_kinds) continue;
        const std::string digest = text(row.at(1));
        const Counter counter{integer(row.at(2)), integer(row.at(3)), integer(row.at(4))};
        if (digest.empty()) {
            found[kind].shared = counter;
        } else if (digest == keys[kind]) {
            found[kind].own = counter;
        }
    }
    return found;
}

class SqlCounterStep final : public CounterStep {
  public:
    SqlCounterStep(std::unique_ptr<Transaction> transaction,
                   std::array<std::int64_t, counter_kinds> held)
        : transaction_(std::move(transaction)), held_(held), stored_held_(held) {}

    std::int64_t held(std::size_t kind) const override { return held_.at(kind); }

    Answer<CounterView> read(const CounterKeys& keys) override {
        auto rows = transaction_->run(sql::read_sign_in_counters, {keys[0], keys[1], keys[2]});
        if (!rows) return fail(rows.error());
        CounterView view{counters_from(rows.value(), keys), held_};
        for (std::size_t kind = 0; kind < counter_kinds; ++kind) {
            if (view.found[kind].own) present_[kind].insert(keys[kind]);
        }
        return view;
    }

    Done write(std::size_t kind, const std::string& key, const Counter& counter) override {
        auto done = run_in(*transaction_, sql::write_sign_in_counter,
                           {static_cast<std::int64_t>(kind), key, counter.failures,
                            counter.last_failure, counter.blocked_until});
        if (done && !key.empty() && present_.at(kind).insert(key).second) ++held_[kind];
        return done;
    }

    Done remove(std::size_t kind, const std::string& key) override {
        auto rows =
            transaction_->run(sql::delete_sign_in_counter, {static_cast<std::int64_t>(kind), key});
        if (!rows) return fail(rows.error());
        held_[kind] -= static_cast<std::int64_t>(rows->size());
        present_.at(kind).erase(key);
        return Unit{};
    }

    Done sweep(std::size_t kind, std::int64_t now, std::int64_t stale_before) override {
        auto rows = transaction_->run(sql::sweep_sign_in_counters,
                                      {static_cast<std::int64_t>(kind), now, stale_before});
        if (!rows) return fail(rows.error());
        held_[kind] -= static_cast<std::int64_t>(rows->size());
        for (const Row& row : rows.value()) present_.at(kind).erase(text(row.at(0)));
        return Unit{};
    }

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
    std::unique_ptr<Transaction> transaction_;
    std::array<std::int64_t, counter_kinds> held_;
    std::array<std::int64_t, counter_kinds> stored_held_;
    // The own counters known to be stored, so that the totals count each once.
    std::array<std::set<std::string>, counter_kinds> present_;
};

class SqlDatabase final : public Database {
  public:
    explicit SqlDatabase(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

    Answer<std::optional<User>> create_user(const std::string& email,
                                            const std::optional<std::string>& name,
                                            const std::string& password_hash, std::int64_t now,
                                            const NewSession& first_session) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto rows =
            (*transaction)->run(sql::insert_user, {email, text_or_null(name), password_hash, now});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return std::optional<User>{};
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

    Answer<std::optional<User>> find_session_user(const std::string& token_digest,
                                                  std::int64_t now) override {
        return single_user(sql::find_session_user, {token_digest, now});
    }

    Answer<std::vector<std::string>> watchlist(std::int64_t user_id) override {
        auto rows = backend_->run(sql::list_first_watchlist, {user_id});
        if (!rows) return fail(rows.error());
        std::vector<std::string> symbols;
        for (const auto& row : rows.value()) symbols.push_back(text(row.at(0)));
        return symbols;
    }

    Answer<ListChange> add_to_watchlist(std::int64_t user_id, const std::string& symbol,
                                        std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        if (held->empty()) return fail(Error{"no such account"});
        auto list = first_list_id(**transaction, user_id, now);
        if (!list) return fail(list.error());
        auto change = append_entry(**transaction, list.value(), symbol, now);
        if (!change) return change;
        if (change.value() == ListChange::already_listed) return ListChange::done;
        if (change.value() != ListChange::done) return change;
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    Answer<bool> remove_from_watchlist(std::int64_t user_id, const std::string& symbol) override {
        return removed(sql::delete_first_watchlist_entry, {user_id, symbol});
    }

    Answer<std::vector<Watchlist>> watchlists(std::int64_t user_id) override {
        auto lists = backend_->run(sql::list_watchlists, {user_id});
        if (!lists) return fail(lists.error());
        auto entries = backend_->run(sql::list_user_entries, {user_id});
        if (!entries) return fail(entries.error());
        std::map<std::int64_t, std::vector<std::string>> symbols;
        for (const Row& row : entries.value()) {
            symbols[integer(row.at(0))].push_back(text(row.at(1)));
        }
        std::vector<Watchlist> out;
        for (const Row& row : lists.value()) {
            const std::int64_t id = integer(row.at(0));
            out.push_back({id, text(row.at(1)), std::move(symbols[id])});
        }
        return out;
    }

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
        for (const ListRow& list : lists.value()) last = std::max(last, list.place);
        auto created = (*transaction)->run(sql::insert_watchlist, {user_id, name, last + 1, now});
        if (!created) return fail(created.error());
        if (created->empty()) return fail(Error{"the new list got no id"});
        const std::int64_t id = integer(created->front().at(0));
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListCreated{ListChange::done, id};
    }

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
        if (name_taken(lists.value(), name, list_id)) return ListChange::name_taken;
        if (auto done = run_in(**transaction, sql::rename_watchlist, {user_id, list_id, name});
            !done) {
            return fail(done.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    Answer<ListChange> delete_watchlist(std::int64_t user_id, std::int64_t list_id) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_user, {user_id});
        if (!held) return fail(held.error());
        auto lists = list_rows(**transaction, user_id);
        if (!lists) return fail(lists.error());
        const bool owned = std::any_of(lists->begin(), lists->end(),
                                       [&](const ListRow& list) { return list.id == list_id; });
        if (!owned) return ListChange::no_list;
        if (lists->size() == 1) return ListChange::last_list;
        if (auto done = run_in(**transaction, sql::delete_watchlist, {user_id, list_id}); !done) {
            return fail(done.error());
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

    Answer<ListChange> add_to_list(std::int64_t user_id, std::int64_t list_id,
                                   const std::string& symbol, std::int64_t now) override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto held = (*transaction)->run(sql::lock_watchlist, {user_id, list_id});
        if (!held) return fail(held.error());
        if (held->empty()) return ListChange::no_list;
        auto change = append_entry(**transaction, list_id, symbol, now);
        if (!change || change.value() != ListChange::done) return change;
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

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
        const EntryRow entry = *moved;
        order.erase(moved);
        auto at = before ? std::find_if(order.begin(), order.end(),
                                        [&](const EntryRow& e) { return e.symbol == *before; })
                         : order.end();
        order.insert(at, entry);
        // Places are renumbered from 1 and only those that change are written.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto place = static_cast<std::int64_t>(i + 1);
            if (order[i].place == place) continue;
            if (auto done = run_in(**transaction, sql::set_entry_place, {order[i].id, place});
                !done) {
                return fail(done.error());
            }
        }
        if (auto done = (*transaction)->commit(); !done) return fail(done.error());
        return ListChange::done;
    }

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

    Answer<std::vector<Holding>> holdings(std::int64_t user_id) override {
        auto rows = backend_->run(sql::list_holdings, {user_id});
        if (!rows) return fail(rows.error());
        std::vector<Holding> out;
        for (const auto& row : rows.value()) {
            out.push_back(Holding{{text(row.at(1)), real(row.at(2)), real(row.at(3)),
                                   text(row.at(4)), optional_text(row.at(5))},
                                  integer(row.at(0))});
        }
        return out;
    }

    Answer<Holding> add_holding(std::int64_t user_id, const NewHolding& h,
                                std::int64_t now) override {
        auto rows =
            backend_->run(sql::insert_holding, {user_id, h.symbol, h.shares, h.cost_basis,
                                                h.purchased_at, text_or_null(h.notes), now});
        if (!rows) return fail(rows.error());
        if (rows->empty()) return fail(Error{"the new holding got no id"});
        return Holding{h, integer(rows->front().at(0))};
    }

    Answer<bool> remove_holding(std::int64_t user_id, std::int64_t holding_id) override {
        return removed(sql::delete_holding, {user_id, holding_id});
    }

    Answer<std::unique_ptr<CounterStep>> sign_in_counters() override {
        auto transaction = backend_->begin();
        if (!transaction) return fail(transaction.error());
        auto totals = totals_from((*transaction)->run(sql::lock_sign_in_counters, {}));
        if (!totals) return fail(totals.error());
        return std::unique_ptr<CounterStep>(
            std::make_unique<SqlCounterStep>(std::move(transaction.value()), totals.value()));
    }

    Answer<CounterView> peek_sign_in_counters(const CounterKeys& keys) override {
        auto totals = totals_from(backend_->run(sql::read_sign_in_totals, {}));
        if (!totals) return fail(totals.error());
        auto rows = backend_->run(sql::read_sign_in_counters, {keys[0], keys[1], keys[2]});
        if (!rows) return fail(rows.error());
        return CounterView{counters_from(rows.value(), keys), totals.value()};
    }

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

    Done ping() override {
        auto rows = backend_->run(sql::schema_version, {});
        if (!rows) return fail(rows.error());
        return Unit{};
    }

  private:
    Answer<std::optional<User>> single_user(Statement statement, const std::vector<Value>& params) {
        auto rows = backend_->run(statement, params);
        if (!rows) return fail(rows.error());
        if (rows->empty()) return std::optional<User>{};
        return std::optional<User>{user_from(rows->front())};
    }

    Answer<bool> removed(Statement statement, const std::vector<Value>& params) {
        auto rows = backend_->run(statement, params);
        if (!rows) return fail(rows.error());
        return !rows->empty();
    }

    std::unique_ptr<Backend> backend_;
};

}  // namespace

Result<std::unique_ptr<Database>> open_database(std::string_view url, std::size_t connections) {
    using Opened = Result<std::unique_ptr<Database>>;
    Result<std::unique_ptr<Backend>> backend = Result<std::unique_ptr<Backend>>::failure("");
    if (url.starts_with("sqlite:")) {
        const std::string path(url.substr(7));
        if (path.empty())
            return Opened::failure("--db sqlite: needs a file path, as in sqlite:tarnvale.db");
        backend = open_sqlite(path, statements);
    } else if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
        backend = open_postgres(std::string(url), statements, connections);
    } else {
        return Opened::failure("--db must be sqlite:PATH or a postgresql:// URL");
    }
    if (!backend) return Opened::failure(backend.error());
    return std::unique_ptr<Database>(std::make_unique<SqlDatabase>(std::move(backend.value())));
}

}  // namespace tarnvale::service::db
