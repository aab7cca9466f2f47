/*
 * Answers the HTTP requests that read and change a user's watchlists. Each handler identifies the
 * user, checks the path, query or body as the request needs, makes its database call through
 * stored(), and returns the error reply of the first step that fails. Refused changes come back as
 * a db::ListChange, which refusal() turns into a status and a message. One group of routes works
 * on a watchlist without naming it, the other takes a list id from the path. The handlers keep no
 * state between requests; register_watchlist_routes ties them to their paths.
 */
#include <charconv>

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
    // Starting from an explicit array makes an empty watchlist answer [] rather than null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& symbol : *symbols) items.push_back({{"symbol", symbol}});
    return json_reply({{"items", std::move(items)}});
}

// What a refused change of the lists tells the user; `list` names the list when one is known.
ApiResponse refusal(db::ListChange change, const std::string& symbol = {},
                    const std::string& list = {}) {
    // A caller has to pass the names that its possible outcomes print: name_taken uses the list,
    // already_listed and not_listed use both the symbol and the list. The other messages need
    // neither.
    switch (change) {
        case db::ListChange::no_list:
            return error_reply(404, "No such watchlist");
        case db::ListChange::name_taken:
            return error_reply(400, "A list named \"" + list + "\" exists already");
        case db::ListChange::too_many_lists:
            return error_reply(400, "At most 50 lists: delete one to make another");
        case db::ListChange::list_full:
            return error_reply(400, "A list holds at most 500 symbols");
        case db::ListChange::already_listed:
            return error_reply(400, symbol + " is already in " + list);
        case db::ListChange::not_listed:
            return error_reply(404, symbol + " is not in " + list);
        case db::ListChange::last_list:
            return error_reply(400, "An account keeps at least one list");
        // Success falls through to an empty object with status 200, which lets delete_list hand
        // over its outcome without testing it first.
        case db::ListChange::done:
            break;
    }
    return json_reply(nlohmann::json::object());
}

// Uses posted() to get the user's id and the JSON body in one step, then reads the symbol from the
// body. The reply repeats the symbol as read_watchlist_item returned it, which is also the form
// given to the database.
ApiResponse add_item(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto symbol = read_watchlist_item(asked->body);
    if (!symbol) return symbol.error();
    const auto added =
        stored(accounts.db.add_to_watchlist(asked->user_id, *symbol, epoch_seconds_now()));
    if (!added) return added.error();
    if (*added != db::ListChange::done) return refusal(*added, *symbol);
    return json_reply({{"symbol", *symbol}});
}

// The symbol a removal names in its query.
Checked<std::string> query_symbol(const ApiRequest& request) {
    const auto text = request.query_value("symbol");
    // A missing parameter and one of nothing but whitespace get the same message, and neither
    // reaches normalise_symbol.
    if (!text || trim_ascii_whitespace(*text).empty()) return refuse(400, "symbol is required");
    auto symbol = market::normalise_symbol(*text);
    if (!symbol) return refuse(400, "Enter a valid symbol");
    // The local is not const so that its text can be moved into the result instead of copied.
    return std::move(*symbol);
}

// Removing a symbol that is not listed leaves the list as the caller wants it, so it answers
// success like a removal does.
ApiResponse remove_item(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto symbol = query_symbol(request);
    if (!symbol) return symbol.error();
    const auto removed = stored(accounts.db.remove_from_watchlist(user->id, *symbol));
    // Only a failed database call is an error here. The outcome inside the value is not looked at,
    // which is how removing an unlisted symbol comes to answer success.
    if (!removed) return removed.error();
    return json_reply(nlohmann::json::object());
}

// The one JSON shape of a full list, shared by list_lists and create_list so that a new list looks
// the same as one read back.
nlohmann::json list_json(const db::Watchlist& list) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& symbol : list.symbols) items.push_back({{"symbol", symbol}});
    return {{"id", list.id}, {"name", list.name}, {"items", std::move(items)}};
}

// Reads the {id} segment of the path as a positive number. Malformed text gets the same 404 as a
// list that does not exist, so a client has one case to handle.
Checked<std::int64_t> list_id(const ApiRequest& request) {
    const auto it = request.params.find("id");
    const std::string text = it == request.params.end() ? "" : it->second;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character that does not fit, so the end must be compared too:
    // "12x" reads as 12 but stops one short and is refused. An overflowing number is caught by ec,
    // and "0" and "-3" by the last test.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || id <= 0) {
        return refuse(404, "No such watchlist");
    }
    return id;
}

// The account's lists as they are now, and the one named by the path among them.
struct ListsInView {
    std::vector<db::Watchlist> lists;
    // Points into `lists` of the same object. Moving the struct keeps it valid, because a moved
    // vector hands over its buffer, but a copy would still point into the original, and adding to
    // `lists` could leave it dangling.
    const db::Watchlist* named = nullptr;
};

// Reads all of the user's lists and picks out the one with this id. A successful result always has
// `named` set, so callers can use it without a null test.
Checked<ListsInView> lists_of(db::Database& db, std::int64_t user_id, std::int64_t id) {
    auto lists = stored(db.watchlists(user_id));
    if (!lists) return fail(lists.error());
    // The lists go into the view before the search, so that `named` is taken from the vector that
    // is returned.
    ListsInView view{std::move(*lists)};
    for (const auto& list : view.lists) {
        if (list.id == id) view.named = &list;
    }
    if (!view.named) return fail(refusal(db::ListChange::no_list));
    return view;
}

// Returns every list with its symbols in one reply, in the order the database call gives them.
ApiResponse list_lists(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto lists = stored(accounts.db.watchlists(user->id));
    if (!lists) return lists.error();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& list : *lists) out.push_back(list_json(list));
    return json_reply({{"lists", std::move(out)}});
}

ApiResponse create_list(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto name = read_list_name(asked->body);
    if (!name) return name.error();
    const auto created =
        stored(accounts.db.create_watchlist(asked->user_id, *name, epoch_seconds_now()));
    if (!created) return created.error();
    // The name is passed on because the name_taken message quotes it.
    if (created->change != db::ListChange::done) return refusal(created->change, {}, *name);
    // The reply is put together from the new id and the name just read, with no symbols, which
    // saves reading the list back.
    return json_reply({{"list", list_json({created->id, *name, {}})}});
}

// Checks the path before the body, so a bad id answers 404 even when the body is faulty as well.
// The database call gets the user's id along with the list's, as in the other handlers that take a
// list id.
ApiResponse rename_list(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = list_id(request);
    if (!id) return id.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto name = read_list_name(*body);
    if (!name) return name.error();
    const auto renamed = stored(accounts.db.rename_watchlist(user->id, *id, *name));
    if (!renamed) return renamed.error();
    if (*renamed != db::ListChange::done) return refusal(*renamed, {}, *name);
    // Only the id and name are sent back; unlike the reply to create_list, this one has no items.
    return json_reply({{"list", {{"id", *id}, {"name", *name}}}});
}

ApiResponse delete_list(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = list_id(request);
    if (!id) return id.error();
    const auto deleted = stored(accounts.db.delete_watchlist(user->id, *id));
    if (!deleted) return deleted.error();
    // Every outcome goes through refusal(), including done, which becomes the empty success reply.
    return refusal(*deleted);
}

// Adds a symbol to the list named in the path. Success needs one database call; a refusal makes a
// second one to find the list's name for the message.
ApiResponse add_to_list(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = list_id(request);
    if (!id) return id.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto symbol = read_watchlist_item(*body);
    if (!symbol) return symbol.error();
    const auto added = stored(accounts.db.add_to_list(user->id, *id, *symbol, epoch_seconds_now()));
    if (!added) return added.error();
    if (*added == db::ListChange::done) return json_reply({{"symbol", *symbol}});
    const auto view = lists_of(accounts.db, user->id, *id);
    // The name is only for the wording, so a failed lookup falls back to "the list" and the
    // original refusal is still reported. The lookup can fail when the list has gone, and then the
    // no_list message does not use the name at all.
    return refusal(*added, *symbol, view ? view->named->name : std::string("the list"));
}

// Removing a symbol that is not listed leaves the list as the caller wants it.
ApiResponse remove_from_list(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = list_id(request);
    if (!id) return id.error();
    const auto symbol = query_symbol(request);
    if (!symbol) return symbol.error();
    const auto removed = stored(accounts.db.remove_from_list(user->id, *id, *symbol));
    if (!removed) return removed.error();
    // A missing list is the one outcome refused. Others, not_listed among them, go on to the
    // success reply below.
    if (*removed == db::ListChange::no_list) return refusal(*removed);
    return json_reply(nlohmann::json::object());
}

// Passes the symbol and the `before` value from the body to the database. Unlike a removal, a move
// of a symbol that is not listed is refused, with 404, since there is nothing to put in order.
ApiResponse move_in_list(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = list_id(request);
    if (!id) return id.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto move = read_list_move(*body);
    if (!move) return move.error();
    const auto moved = stored(accounts.db.move_in_list(user->id, *id, move->symbol, move->before));
    if (!moved) return moved.error();
    if (*moved == db::ListChange::done) return json_reply(nlohmann::json::object());
    const auto view = lists_of(accounts.db, user->id, *id);
    return refusal(*moved, move->symbol, view ? view->named->name : std::string("the list"));
}

}  // namespace

// The handlers capture `accounts` by reference and the router keeps them, so `accounts` must
// outlive the router.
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
    router.add(
        "GET", "/api/watchlists",
        [&accounts](const ApiRequest& r) { return list_lists(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/watchlists",
        [&accounts](const ApiRequest& r) { return create_list(r, accounts); }, Pace::Store);
    // The router puts the {id} segment into request.params under "id", the key list_id looks up.
    // Renaming the placeholder here would make every such request answer 404.
    router.add(
        "POST", "/api/watchlists/{id}",
        [&accounts](const ApiRequest& r) { return rename_list(r, accounts); }, Pace::Store);
    router.add(
        "DELETE", "/api/watchlists/{id}",
        [&accounts](const ApiRequest& r) { return delete_list(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/watchlists/{id}/items",
        [&accounts](const ApiRequest& r) { return add_to_list(r, accounts); }, Pace::Store);
    router.add(
        "DELETE", "/api/watchlists/{id}/items",
        [&accounts](const ApiRequest& r) { return remove_from_list(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/watchlists/{id}/order",
        [&accounts](const ApiRequest& r) { return move_in_list(r, accounts); }, Pace::Store);
}

}  // namespace tarnvale::service
