#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "accounts/auth.hpp"
#include "db/database.hpp"
#include "http/router.hpp"

namespace tarnvale::service {

// What the account routes share; owned by main and alive as long as the router.
struct Accounts {
    db::Database& db;
    auth::SignInThrottle& throttle;
};

void register_auth_routes(Router& router, Accounts& accounts);
void register_watchlist_routes(Router& router, Accounts& accounts);
void register_portfolio_routes(Router& router, Accounts& accounts);
void register_alert_routes(Router& router, Accounts& accounts);
// GET /healthz (the process serves) and GET /readyz (the store answers, its schema in place).
void register_health_routes(Router& router, db::Database& db);

// The account that the request's bearer token belongs to, or the 401 (or 500) reply.
Checked<db::User> authenticate(const ApiRequest& request, db::Database& db);
// The same, with the mark of the account's holdings (db::Database::find_session_user_marked).
Checked<db::MarkedUser> authenticate_marked(const ApiRequest& request, db::Database& db);
// The same when the store answers it without waiting, and nothing otherwise.
std::optional<Checked<db::MarkedUser>> authenticate_marked_at_once(const ApiRequest& request,
                                                                   db::Database& db);

// The signed-in account and the JSON object it sent.
struct Posted {
    std::int64_t user_id;
    nlohmann::json body;
};
Checked<Posted> posted(const ApiRequest& request, Accounts& accounts);

std::int64_t epoch_seconds_now();

// Failures of the store reach the user as one plain text, the detail goes to the log: a busy or
// unreachable store is a 503 worth retrying, with a Retry-After, a broken one a 500.
ApiResponse storage_failure(const db::Error& error);

// The store's answer as a handler's step.
template <class T>
Checked<T> stored(db::Answer<T> answer) {
    if (!answer) return fail(storage_failure(answer.error()));
    return std::move(answer.value());
}

}  // namespace tarnvale::service
