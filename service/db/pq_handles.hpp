#pragma once

#include <libpq-fe.h>

#include <memory>

namespace tarnvale::service::db {

// libpq's connection and result handles, released with the library's own calls.
struct FinishConnection {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgConnection = std::unique_ptr<PGconn, FinishConnection>;
using PgResult = std::unique_ptr<PGresult, ClearResult>;

}  // namespace tarnvale::service::db
