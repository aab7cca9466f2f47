#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/error.hpp"

namespace tarnvale::service::db {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// Runs the fixed set of parameterised statements it was opened with, by index. Statements are
// written with $1, $2, … placeholders; no other SQL reaches a backend after start-up.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual Answer<Rows> run(std::size_t statement, const std::vector<Value>& params) = 0;
};

Result<std::unique_ptr<Backend>> open_sqlite(const std::string& path,
                                             std::span<const std::string_view> statements);
Result<std::unique_ptr<Backend>> open_postgres(const std::string& url,
                                               std::span<const std::string_view> statements,
                                               std::size_t connections);

}  // namespace tarnvale::service::db
