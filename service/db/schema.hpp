#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::service::db {

// How a back end spells the column types that differ between SQLite and PostgreSQL.
struct SqlTypes {
    std::string_view identity;     // an integer key the database numbers itself
    std::string_view big_integer;  // seconds since 1970, counters
    std::string_view real;         // shares and prices
};

// The account store's schema, written once for every back end so that they cannot drift apart.
// Index i moves the schema from version i to i + 1; released versions are never edited.
std::vector<std::string> schema_migrations(const SqlTypes& types);

}  // namespace tarnvale::service::db
