#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace tarnvale::service::db {

struct User {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> name;
    std::string password_hash;
};

struct NewHolding {
    std::string symbol;
    double shares = 0;
    double cost_basis = 0;
    std::string purchased_at;
    std::optional<std::string> notes;
};

struct Holding : NewHolding {
    std::int64_t id = 0;
};

// The accounts store. Every call is safe from any thread; every account-owned row is reached
// only through its owner's id, so one account can never name another's rows. Times are epoch
// seconds.
class Database {
  public:
    virtual ~Database() = default;

    // Absent when the e-mail address is already registered.
    virtual Answer<std::optional<User>> create_user(const std::string& email,
                                                    const std::optional<std::string>& name,
                                                    const std::string& password_hash,
                                                    std::int64_t now) = 0;
    virtual Answer<std::optional<User>> find_user_by_email(const std::string& email) = 0;

    virtual Done create_session(std::int64_t user_id, const std::string& token_digest,
                                std::int64_t now, std::int64_t expires_at) = 0;
    // The owner of an unexpired session.
    virtual Answer<std::optional<User>> find_session_user(const std::string& token_digest,
                                                          std::int64_t now) = 0;

    // In the order the symbols were added.
    virtual Answer<std::vector<std::string>> watchlist(std::int64_t user_id) = 0;
    // Adding a listed symbol changes nothing and is no failure.
    virtual Done add_to_watchlist(std::int64_t user_id, const std::string& symbol,
                                  std::int64_t now) = 0;
    // False when the symbol was not listed.
    virtual Answer<bool> remove_from_watchlist(std::int64_t user_id, const std::string& symbol) = 0;

    // In the order the holdings were added.
    virtual Answer<std::vector<Holding>> holdings(std::int64_t user_id) = 0;
    virtual Answer<Holding> add_holding(std::int64_t user_id, const NewHolding& holding,
                                        std::int64_t now) = 0;
    // False when the account has no holding with that id.
    virtual Answer<bool> remove_holding(std::int64_t user_id, std::int64_t holding_id) = 0;

    // Reaches the store and reads its schema's version: it answers when the store can serve.
    virtual Done ping() = 0;
};

// "sqlite:PATH" or a libpq URL ("postgresql://…" or "postgres://…"). Creates or migrates the
// schema before returning. `connections` bounds the PostgreSQL pool.
Result<std::unique_ptr<Database>> open_database(std::string_view url, std::size_t connections);

}  // namespace tarnvale::service::db
