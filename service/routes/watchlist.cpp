/*
 * Lists, adds and removes the symbols on the signed-in user's watchlist. The handlers authenticate
 * first and use the resulting user id in the database call, so a request can reach no list but its
 * own. Adding and removing both pass the symbol through normalise_symbol(), which lets a removal
 * match what an addition stored.
 */
#include "routes/routes.hpp"
#include "text.hpp"
#include "validation.hpp"

namespace tarnvale::service {
namespace {

ApiResponse list_items(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    auto symbols = accounts.db.watchlist(std::get<db::User>(user).id);
    if (!symbols) return storage_failure(symbols.error());
    // An explicit array, so an empty watchlist is sent as [] and not as null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& symbol : symbols.value()) items.push_back({{"symbol", symbol}});
    return json_reply({{"items", std::move(items)}});
}

ApiResponse add_item(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    auto parsed = parse_json_object(request.body);
    if (auto* reply = std::get_if<ApiResponse>(&parsed)) return *reply;
    auto field = optional_text_field(std::get<nlohmann::json>(parsed), "symbol");
    if (auto* reply = std::get_if<ApiResponse>(&field)) return *reply;
    const auto& text = std::get<std::optional<std::string>>(field);
    // Absent text is told apart from text that is no symbol: the first is "required", the second
    // "valid symbol".
    if (!text) return error_reply(400, "symbol is required");
    const auto symbol = normalise_symbol(*text);
    if (!symbol) return error_reply(400, "Enter a valid symbol");

    // Just the error is looked at, so the reply does not say whether the symbol was on the list
    // already.
    if (auto s =
            accounts.db.add_to_watchlist(std::get<db::User>(user).id, *symbol, epoch_seconds_now());
        !s) {
        return storage_failure(s.error());
    }
    // Sends back the normalised symbol, which is the form stored and can differ from what the
    // client typed.
    return json_reply({{"symbol", *symbol}});
}

// Removing a symbol that is not listed leaves the list as the caller wants it, so it answers
// success like a removal does.
ApiResponse remove_item(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    // The symbol comes from the query string here, not from a JSON body as in add_item().
    const auto text = request.query_value("symbol");
    if (!text || trim_ascii_whitespace(*text).empty())
        return error_reply(400, "symbol is required");
    const auto symbol = normalise_symbol(*text);
    if (!symbol) return error_reply(400, "Enter a valid symbol");
    auto removed = accounts.db.remove_from_watchlist(std::get<db::User>(user).id, *symbol);
    // The value inside removed is not examined, which is how an unlisted symbol reaches the
    // success reply.
    if (!removed) return storage_failure(removed.error());
    return json_reply(nlohmann::json::object());
}

}  // namespace

// The handlers keep a reference to accounts, which must live as long as the router.
void register_watchlist_routes(Router& router, Accounts& accounts) {
    router.add("GET", "/api/watchlist/items",
               [&accounts](const ApiRequest& r) { return list_items(r, accounts); });
    router.add("POST", "/api/watchlist/items",
               [&accounts](const ApiRequest& r) { return add_item(r, accounts); });
    router.add("DELETE", "/api/watchlist/items",
               [&accounts](const ApiRequest& r) { return remove_item(r, accounts); });
}

}  // namespace tarnvale::service
