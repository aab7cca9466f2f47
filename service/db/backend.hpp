#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/error.hpp"

namespace tarnvale::service::db {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// Statements that take effect together: all of them when commit() succeeds, none otherwise.
// Destroying one that was not committed rolls it back. While it is open its connection serves
// nobody else, so it must be short and never wait for anything but the store.
class Transaction {
  public:
    virtual ~Transaction() = default;
    virtual Answer<Rows> run(std::size_t statement, const std::vector<Value>& params) = 0;
    // Fails, and stores nothing, once any statement of the transaction has failed.
    virtual Done commit() = 0;
};

// Runs the fixed set of parameterised statements it was opened with, by index. Statements are
// written with $1, $2, … placeholders; no other SQL reaches a backend after start-up.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual Answer<Rows> run(std::size_t statement, const std::vector<Value>& params) = 0;
    // The same when it can run without waiting for anything, and nothing otherwise.
    virtual std::optional<Answer<Rows>> run_at_once(std::size_t, const std::vector<Value>&) {
        return std::nullopt;
    }
    // A transaction that may write: it holds the store's write lock, or the row locks it takes,
    // until it ends, so that what it reads cannot change under it before it writes.
    virtual Answer<std::unique_ptr<Transaction>> begin() = 0;
};

// Statements that only read run on `readers` connections of their own, beside the one that
// writes (none for a database in memory, which is its connection's alone).
Result<std::unique_ptr<Backend>> open_sqlite(const std::string& path,
                                             std::span<const std::string_view> statements,
                                             std::size_t readers);
Result<std::unique_ptr<Backend>> open_postgres(const std::string& url,
                                               std::span<const std::string_view> statements,
                                               std::size_t connections);

}  // namespace tarnvale::service::db
