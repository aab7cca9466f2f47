#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "http/api.hpp"

namespace tarnvale::service {

// The JSON bodies of the account routes, each read from a parsed object and checked, or the 400
// reply that says what is wrong with it.

struct Credentials {
    std::string email;  // trimmed and lower-cased, as accounts are keyed; not checked otherwise
    std::string password;
};

struct Registration {
    std::string email;
    std::string password;
    std::optional<std::string> name;  // trimmed, absent when blank
};

// A sign-in: {email, password}.
Checked<Credentials> read_credentials(const nlohmann::json& body);
// A registration: {email, password, name?}, with a valid address, a long enough password and a
// storable name.
Checked<Registration> read_registration(const nlohmann::json& body);
// A watchlist item: {symbol}, normalised.
Checked<std::string> read_watchlist_item(const nlohmann::json& body);
// A watchlist's name: {name}, trimmed, 1 to max_list_name_length characters.
Checked<std::string> read_list_name(const nlohmann::json& body);
// Where a symbol moves in its list: {symbol, before?}, both normalised; last without `before`.
struct ListMove {
    std::string symbol;
    std::optional<std::string> before;
};
Checked<ListMove> read_list_move(const nlohmann::json& body);
// A synced alert: {id, symbol, direction, price, createdAt}.
Checked<db::SyncedAlert> read_alert(const nlohmann::json& body);
// A NewHolding: {symbol, shares, costBasis, purchasedAt, notes?}.
Checked<db::NewHolding> read_holding(const nlohmann::json& body);

// The most transactions one import may hold.
inline constexpr std::size_t max_import_entries = 20000;
inline constexpr std::size_t max_portfolio_name_length = 60;  // characters

// A portfolio's name: {name}, trimmed, not blank.
Checked<std::string> read_portfolio_name(const nlohmann::json& body);

// A transaction: {type, date, symbol, quantity, price, fee?, amount?, ratio?, currency, note?}.
// `today` is the current date (YYYY-MM-DD, UTC); a date after the day that follows it is in the
// future everywhere on Earth.
Checked<db::NewLedgerEntry> read_ledger_entry(const nlohmann::json& body, std::string_view today);

// The portfolioId of a body, a whole number.
Checked<std::int64_t> read_portfolio_id(const nlohmann::json& body);

// An import: {portfolioId, importId?, transactions: [...]}; a row's fault is told with its
// position, counted from 1.
struct Import {
    std::int64_t portfolio_id = 0;
    std::optional<std::string> key;
    std::vector<db::NewLedgerEntry> entries;
};
Checked<Import> read_import(const nlohmann::json& body, std::string_view today);

// YYYY-MM-DD of a real calendar date.
bool is_iso_date(std::string_view text);
// The date after a YYYY-MM-DD date.
std::string next_date(std::string_view date);
// A day as YYYY-MM-DD.
std::string iso_date(std::chrono::sys_days day);

}  // namespace tarnvale::service
