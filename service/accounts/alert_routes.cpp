/*
 * Answers HTTP requests to list, store and remove a user's alerts. Each handler first settles who
 * is asking, then checks any input it takes, then calls the database, and the first step to fail
 * supplies the reply. The user id given to the database comes from that first step, never from the
 * alert or the query.
 */
#include "accounts/bodies.hpp"
#include "accounts/routes.hpp"
#include "accounts/validation.hpp"

namespace tarnvale::service {
namespace {

nlohmann::json alert_json(const db::SyncedAlert& alert) {
    return {{"id", alert.id},
            {"symbol", alert.symbol},
            {"direction", alert.direction},
            {"price", alert.price},
            {"createdAt", alert.created_at}};
}

ApiResponse list_alerts(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto alerts = stored(accounts.db.alerts(user->id));
    if (!alerts) return alerts.error();
    // Made an array explicitly, so a user without alerts gets [] where a default json value would
    // give null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& alert : *alerts) out.push_back(alert_json(alert));
    return json_reply({{"alerts", std::move(out)}});
}

// Storing an alert under an id it holds already replaces it, so a client that sends the same
// alert again after a lost reply stores it once.
ApiResponse put_alert(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto alert = read_alert(asked->body);
    if (!alert) return alert.error();
    const auto put = stored(accounts.db.put_alert(asked->user_id, *alert));
    if (!put) return put.error();
    // Reaching the limit is a value of a successful call, so the error check above does not catch
    // it.
    if (*put == db::AlertChange::too_many) {
        return error_reply(400, "At most 500 alerts: remove one to add another");
    }
    return json_reply({{"alert", alert_json(*alert)}});
}

ApiResponse remove_alert(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = request.query_value("id");
    // A missing id and an empty one (?id=) both end here, before the database is called.
    if (!id || id->empty()) return error_reply(400, "id is required");
    const auto removed = stored(accounts.db.remove_alert(user->id, *id));
    if (!removed) return removed.error();
    return json_reply(nlohmann::json::object());
}

}  // namespace

// The routes capture `accounts` by reference, so it must outlive every call the router makes to
// them.
void register_alert_routes(Router& router, Accounts& accounts) {
    router.add(
        "GET", "/api/alerts", [&accounts](const ApiRequest& r) { return list_alerts(r, accounts); },
        Pace::Store);
    router.add(
        "POST", "/api/alerts", [&accounts](const ApiRequest& r) { return put_alert(r, accounts); },
        Pace::Store);
    router.add(
        "DELETE", "/api/alerts",
        [&accounts](const ApiRequest& r) { return remove_alert(r, accounts); }, Pace::Store);
}

}  // namespace tarnvale::service
