#include "accounts/routes.hpp"

namespace tarnvale::service {

void register_health_routes(Router& router, db::Database& db) {
    // The process is up and serving: answered from memory, whatever the store is doing.
    router.add(
        "GET", "/healthz",
        [](const ApiRequest&) {
            return json_reply({{"status", "ok"}});
        },
        Pace::Quick);
    // The store answers and its schema is in place: a load balancer may send requests here.
    router.add(
        "GET", "/readyz",
        [&db](const ApiRequest&) {
            const auto ready = stored(db.ping());
            if (!ready) return error_reply(503, "The account store is unavailable");
            return json_reply({{"status", "ready"}});
        },
        Pace::Store);
}

}  // namespace tarnvale::service
