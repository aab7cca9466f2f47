#include <charconv>

#include "accounts/bodies.hpp"
#include "accounts/routes.hpp"
#include "accounts/validation.hpp"

namespace tarnvale::service {
namespace {

nlohmann::json holding_json(const db::Holding& h) {
    nlohmann::json out{{"id", h.id},
                       {"symbol", h.symbol},
                       {"shares", h.shares},
                       {"costBasis", h.cost_basis},
                       {"purchasedAt", h.purchased_at}};
    if (h.notes) out["notes"] = *h.notes;
    return out;
}

Checked<std::int64_t> read_holding_id(const ApiRequest& request) {
    const auto text = request.query_value("id");
    if (!text || text->empty()) return refuse(400, "id is required");
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (ec != std::errc{} || end != text->data() + text->size()) {
        return refuse(400, "id must be a whole number");
    }
    return id;
}

ApiResponse list_holdings(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto holdings = stored(accounts.db.holdings(user->id));
    if (!holdings) return holdings.error();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : *holdings) out.push_back(holding_json(h));
    return json_reply({{"holdings", std::move(out)}});
}

ApiResponse add_holding(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto holding = read_holding(*body);
    if (!holding) return holding.error();
    const auto added = stored(accounts.db.add_holding(user->id, *holding, epoch_seconds_now()));
    if (!added) return added.error();
    return json_reply(holding_json(*added), 201);
}

ApiResponse remove_holding(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = read_holding_id(request);
    if (!id) return id.error();
    const auto removed = stored(accounts.db.remove_holding(user->id, *id));
    if (!removed) return removed.error();
    // Another account's holding is reported exactly like a missing one.
    if (!*removed) return error_reply(404, "No such holding");
    return json_reply(nlohmann::json::object());
}

}  // namespace

void register_portfolio_routes(Router& router, Accounts& accounts) {
    router.add(
        "GET", "/api/portfolio/holdings",
        [&accounts](const ApiRequest& r) { return list_holdings(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/portfolio/holdings",
        [&accounts](const ApiRequest& r) { return add_holding(r, accounts); }, Pace::Store);
    router.add(
        "DELETE", "/api/portfolio/holdings",
        [&accounts](const ApiRequest& r) { return remove_holding(r, accounts); }, Pace::Store);
}

}  // namespace tarnvale::service
