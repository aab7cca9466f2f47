/*
 * Holds the account store's schema as an ordered list of SQL scripts and fills in a back end's
 * column types when they are asked for. The scripts build on one another and must run in order:
 * the third copies `watchlist_items` into named lists and drops it, the fifth does the same with
 * `holdings` and the ledger. Both copies join on the user and rely on the list or portfolio just
 * inserted being that user's only one, so no row is doubled.
 */
#include "db/schema.hpp"

#include <array>

namespace tarnvale::service::db {
namespace {

// {id}, {big} and {real} stand for the back end's types.
constexpr std::string_view migrations[] = {
    R"sql(
CREATE TABLE users (
  id {id},
  email TEXT NOT NULL UNIQUE,
  name TEXT,
  password_hash TEXT NOT NULL,
  created_at {big} NOT NULL
);
CREATE TABLE sessions (
  token_digest TEXT PRIMARY KEY,
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at {big} NOT NULL,
  expires_at {big} NOT NULL
);
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE TABLE watchlist_items (
  id {id},
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  symbol TEXT NOT NULL,
  added_at {big} NOT NULL,
  UNIQUE (user_id, symbol)
);
CREATE TABLE holdings (
  id {id},
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  symbol TEXT NOT NULL,
  shares {real} NOT NULL,
  cost_basis {real} NOT NULL,
  purchased_at TEXT NOT NULL,
  notes TEXT,
  created_at {big} NOT NULL
);
CREATE INDEX holdings_by_user ON holdings(user_id);
)sql",
    R"sql(
CREATE TABLE service_secrets (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE sign_in_counters (
  kind INTEGER NOT NULL,
  digest TEXT NOT NULL,
  failures INTEGER NOT NULL,
  last_failure {big} NOT NULL,
  blocked_until {big} NOT NULL,
  PRIMARY KEY (kind, digest)
);
CREATE INDEX sign_in_counters_by_age ON sign_in_counters(kind, last_failure);
INSERT INTO sign_in_counters VALUES (0, '', 0, 0, 0), (1, '', 0, 0, 0), (2, '', 0, 0, 0);
CREATE TABLE sign_in_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pairs {big} NOT NULL,
  addresses {big} NOT NULL,
  accounts {big} NOT NULL
);
INSERT INTO sign_in_totals VALUES (1, 0, 0, 0);
)sql",
    // Named lists in an order of their own: every account's one list becomes "My watchlist",
    // its symbols kept in the order they were added.
    R"sql(
CREATE TABLE watchlists (
  id {id},
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  place {big} NOT NULL,
  created_at {big} NOT NULL,
  UNIQUE (user_id, name)
);
CREATE INDEX watchlists_by_user ON watchlists(user_id, place);
INSERT INTO watchlists (user_id, name, place, created_at)
  SELECT id, 'My watchlist', 0, created_at FROM users;
CREATE TABLE watchlist_entries (
  id {id},
  list_id {big} NOT NULL REFERENCES watchlists(id) ON DELETE CASCADE,
  symbol TEXT NOT NULL,
  place {big} NOT NULL,
  added_at {big} NOT NULL,
  UNIQUE (list_id, symbol)
);
INSERT INTO watchlist_entries (list_id, symbol, place, added_at)
  SELECT w.id, i.symbol, i.id, i.added_at FROM watchlist_items i JOIN watchlists w
  ON w.user_id = i.user_id ORDER BY i.id;
DROP TABLE watchlist_items;
)sql",
    // Price alerts that follow the account; the client names each by its own id.
    R"sql(
CREATE TABLE alerts (
  id {id},
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  alert_key TEXT NOT NULL,
  symbol TEXT NOT NULL,
  direction TEXT NOT NULL,
  target {real} NOT NULL,
  created_at {big} NOT NULL,
  UNIQUE (user_id, alert_key)
);
)sql",
    // Holdings become the buys of each account's first portfolio, "Main".
    R"sql(
CREATE TABLE portfolios (
  id {id},
  user_id {big} NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  revision {big} NOT NULL DEFAULT 0,
  created_at {big} NOT NULL,
  UNIQUE (user_id, name)
);
INSERT INTO portfolios (user_id, name, created_at) SELECT id, 'Main', created_at FROM users ORDER BY id;
CREATE TABLE ledger_entries (
  id {id},
  portfolio_id {big} NOT NULL REFERENCES portfolios(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  traded_on TEXT NOT NULL,
  symbol TEXT NOT NULL,
  quantity {real} NOT NULL,
  price {real} NOT NULL,
  fee {real} NOT NULL,
  amount {real} NOT NULL,
  ratio {real} NOT NULL,
  currency TEXT NOT NULL,
  note TEXT,
  created_at {big} NOT NULL
);
CREATE INDEX ledger_entries_by_portfolio ON ledger_entries(portfolio_id, symbol);
INSERT INTO ledger_entries (portfolio_id, kind, traded_on, symbol, quantity, price, fee, amount,
                            ratio, currency, note, created_at)
  SELECT p.id, 'buy', substr(h.purchased_at, 1, 10), h.symbol, h.shares, h.cost_basis, 0, 0, 0,
         'USD', h.notes, h.created_at
  FROM holdings h JOIN portfolios p ON p.user_id = h.user_id ORDER BY h.id;
DROP TABLE holdings;
CREATE TABLE portfolio_imports (
  portfolio_id {big} NOT NULL REFERENCES portfolios(id) ON DELETE CASCADE,
  import_key TEXT NOT NULL,
  entries {big} NOT NULL,
  PRIMARY KEY (portfolio_id, import_key)
);
)sql",
};

// Walks the text from left to right, trying the placeholders at each position and copying one
// character when none fits. With SQLite's types, `user_id {big} NOT NULL` comes out as `user_id
// INTEGER NOT NULL`. Each turn takes at least one character off the front, so the loop ends.
std::string with_types(std::string_view sql, const SqlTypes& types) {
    // The pairs only view the caller's strings, which have to last until this returns.
    const std::array<std::pair<std::string_view, std::string_view>, 3> names{
        {{"{id}", types.identity}, {"{big}", types.big_integer}, {"{real}", types.real}}};
    std::string out;
    // A first guess, not a bound: `{id}` goes from 4 characters to 33 as `INTEGER PRIMARY KEY
    // AUTOINCREMENT`, and the string then grows by itself.
    out.reserve(sql.size());
    while (!sql.empty()) {
        bool replaced = false;
        for (const auto& [name, type] : names) {
            // No placeholder is the start of another, so the order of the pairs does not matter.
            if (sql.starts_with(name)) {
                // The type goes straight to the output and is not scanned again, so braces in it
                // would stay as they are.
                out += type;
                sql.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        // A brace that opens none of the three names is copied like other text.
        if (!replaced) {
            out += sql.front();
            sql.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

// Each string holds several statements, so a back end has to run it as a script, not as one
// prepared statement. A new script belongs at the end of the list: one inserted earlier would
// shift the meaning of the version that existing databases have recorded.
std::vector<std::string> schema_migrations(const SqlTypes& types) {
    std::vector<std::string> out;
    for (const auto sql : migrations) out.push_back(with_types(sql, types));
    return out;
}

}  // namespace tarnvale::service::db
