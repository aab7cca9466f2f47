/*
 * Lists, adds and removes the holdings of the signed-in user. A handler first authenticates, then
 * reads its input, then calls the database with the user's id, and stops at the first step that
 * yields an error reply. read_holding() turns the JSON body into a checked db::NewHolding, so
 * add_holding() has nothing left to validate; holding_json() shapes both the list entries and the
 * reply to an addition.
 */
#include <charconv>
#include <cmath>

#include "routes/routes.hpp"
#include "text.hpp"
#include "validation.hpp"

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

// A finite JSON number (booleans and numeric texts are not numbers), or the 400 reply.
Checked<double> number_field(const nlohmann::json& body, const char* name) {
    // Integers pass is_number() as well and are widened to double, so 10 and 10.0 are read alike.
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return refuse(400, std::string(name) + " is required");
    if (!it->is_number()) return refuse(400, std::string(name) + " must be a number");
    const double value = it->get<double>();
    if (!std::isfinite(value)) return refuse(400, std::string(name) + " must be finite");
    return value;
}

// Fields are checked in a fixed order and the first bad one decides the reply, so a body with
// several mistakes reports one at a time.
Checked<db::NewHolding> read_holding(const nlohmann::json& body) {
    db::NewHolding h;

    const auto symbol = optional_text_field(body, "symbol");
    if (!symbol) return fail(symbol.error());
    // Two layers again: the outer result says whether the field could be read, the inner optional
    // whether it was given. A blank symbol is reported as missing rather than invalid.
    if (!*symbol || trim_ascii_whitespace(**symbol).empty()) {
        return refuse(400, "symbol is required");
    }
    auto normalised = normalise_symbol(**symbol);
    if (!normalised) return refuse(400, "Enter a valid symbol");
    h.symbol = std::move(*normalised);

    const auto shares = number_field(body, "shares");
    if (!shares) return fail(shares.error());
    h.shares = *shares;
    // Fractions such as 0.5 are accepted, zero is not. The cost below may be 0, for shares that
    // were received free.
    if (h.shares <= 0) return refuse(400, "shares must be greater than 0");

    const auto cost = number_field(body, "costBasis");
    if (!cost) return fail(cost.error());
    h.cost_basis = *cost;
    if (h.cost_basis < 0) return refuse(400, "costBasis must be 0 or more");

    const auto purchased = optional_text_field(body, "purchasedAt");
    if (!purchased) return fail(purchased.error());
    if (!*purchased) return refuse(400, "purchasedAt is required");
    if (!is_iso_date_time(**purchased)) {
        return refuse(400, "purchasedAt must be an ISO 8601 date and time");
    }
    // Kept as the client wrote it, with no conversion to another form or time zone.
    h.purchased_at = **purchased;

    const auto notes = optional_text_field(body, "notes");
    if (!notes) return fail(notes.error());
    // Notes are trimmed before they are measured, so 500 characters with spaces around them still
    // fit, and notes of whitespace alone are stored as absent.
    if (*notes) {
        if (const auto trimmed = trim_ascii_whitespace(**notes); !trimmed.empty()) {
            h.notes = std::string(trimmed);
        }
    }
    if (h.notes && character_count(*h.notes) > max_notes_length) {
        return refuse(400, "notes must be at most 500 characters");
    }
    if (h.notes && !is_storable_text(*h.notes)) {
        return refuse(400, "notes must not contain control characters");
    }
    return h;
}

Checked<std::int64_t> read_holding_id(const ApiRequest& request) {
    const auto text = request.query_value("id");
    if (!text || text->empty()) return refuse(400, "id is required");
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    // from_chars stops at the first character it cannot use, so "12abc" parses as 12 but leaves
    // end short of the text and is refused. " 5" and "+5" fail too, as does a number too large for
    // 64 bits. "-5" is read as a number and goes on to the database.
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
    // Starts as an array because a default json value is null; a user without holdings gets an
    // empty list.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : *holdings) out.push_back(holding_json(h));
    return json_reply({{"holdings", std::move(out)}});
}

ApiResponse add_holding(const ApiRequest& request, Accounts& accounts) {
    // Comes before the body is parsed, so a caller who is not signed in gets the authentication
    // reply whatever the body holds.
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto holding = read_holding(*body);
    if (!holding) return holding.error();
    const auto added = stored(accounts.db.add_holding(user->id, *holding, epoch_seconds_now()));
    if (!added) return added.error();
    // Built from the row the database returned, which carries the new id the client needs for a
    // later removal.
    return json_reply(holding_json(*added), 201);
}

ApiResponse remove_holding(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto id = read_holding_id(request);
    if (!id) return id.error();
    // The user's id goes along with the holding's, which ties the removal to the caller's own
    // holdings. A store failure is answered first; false then means that nothing was removed.
    const auto removed = stored(accounts.db.remove_holding(user->id, *id));
    if (!removed) return removed.error();
    // Another account's holding is reported exactly like a missing one.
    if (!*removed) return error_reply(404, "No such holding");
    return json_reply(nlohmann::json::object());
}

}  // namespace

// The three routes share one path and differ by method. The lambdas hold accounts by reference, so
// it has to outlive the router.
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
