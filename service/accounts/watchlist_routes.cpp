#include "accounts/bodies.hpp"
#include "accounts/routes.hpp"
#include "accounts/validation.hpp"
#include "market/symbol.hpp"
#include "text.hpp"

namespace tarnvale::service {
namespace {

ApiResponse list_items(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto symbols = stored(accounts.db.watchlist(user->id));
    if (!symbols) return symbols.error();
    nlohmann::json items = nlohmann::json::array();
    for (const auto& symbol : *symbols) items.push_back({{"symbol", symbol}});
    return json_reply({{"items", std::move(items)}});
}

ApiResponse add_item(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto symbol = read_watchlist_item(*body);
    if (!symbol) return symbol.error();
    const auto added = stored(accounts.db.add_to_watchlist(user->id, *symbol, epoch_seconds_now()));
    if (!added) return added.error();
    return json_reply({{"symbol", *symbol}});
}

// Removing a symbol that is not listed leaves the list as the caller wants it, so it answers
// success like a removal does.
ApiResponse remove_item(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto text = request.query_value("symbol");
    if (!text || trim_ascii_whitespace(*text).empty()) {
        return error_reply(400, "symbol is required");
    }
    const auto symbol = market::normalise_symbol(*text);
    if (!symbol) return error_reply(400, "Enter a valid symbol");
    const auto removed = stored(accounts.db.remove_from_watchlist(user->id, *symbol));
    if (!removed) return removed.error();
    return json_reply(nlohmann::json::object());
}

}  // namespace

void register_watchlist_routes(Router& router, Accounts& accounts) {
    router.add(
        "GET", "/api/watchlist/items",
        [&accounts](const ApiRequest& r) { return list_items(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/watchlist/items",
        [&accounts](const ApiRequest& r) { return add_item(r, accounts); }, Pace::Store);
    router.add(
        "DELETE", "/api/watchlist/items",
        [&accounts](const ApiRequest& r) { return remove_item(r, accounts); }, Pace::Store);
}

}  // namespace tarnvale::service
