#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

}  // namespace tarnvale::service
