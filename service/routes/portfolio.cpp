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
std::variant<double, ApiResponse> number_field(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return error_reply(400, std::string(name) + " is required");
    if (!it->is_number()) return error_reply(400, std::string(name) + " must be a number");
    const double value = it->get<double>();
    if (!std::isfinite(value)) return error_reply(400, std::string(name) + " must be finite");
    return value;
}

std::variant<db::NewHolding, ApiResponse> read_holding(const nlohmann::json& body) {
    db::NewHolding h;

    auto symbol = optional_text_field(body, "symbol");
    if (auto* reply = std::get_if<ApiResponse>(&symbol)) return *reply;
    const auto& symbol_text = std::get<std::optional<std::string>>(symbol);
    if (!symbol_text || trim_ascii_whitespace(*symbol_text).empty())
        return error_reply(400, "symbol is required");
    auto normalised = normalise_symbol(*symbol_text);
    if (!normalised) return error_reply(400, "Enter a valid symbol");
    h.symbol = std::move(*normalised);

    auto shares = number_field(body, "shares");
    if (auto* reply = std::get_if<ApiResponse>(&shares)) return *reply;
    h.shares = std::get<double>(shares);
    if (h.shares <= 0) return error_reply(400, "shares must be greater than 0");

    auto cost = number_field(body, "costBasis");
    if (auto* reply = std::get_if<ApiResponse>(&cost)) return *reply;
    h.cost_basis = std::get<double>(cost);
    if (h.cost_basis < 0) return error_reply(400, "costBasis must be 0 or more");

    auto purchased = optional_text_field(body, "purchasedAt");
    if (auto* reply = std::get_if<ApiResponse>(&purchased)) return *reply;
    const auto& purchased_text = std::get<std::optional<std::string>>(purchased);
    if (!purchased_text) return error_reply(400, "purchasedAt is required");
    if (!is_iso_date_time(*purchased_text)) {
        return error_reply(400, "purchasedAt must be an ISO 8601 date and time");
    }
    h.purchased_at = *purchased_text;

    auto notes = optional_text_field(body, "notes");
    if (auto* reply = std::get_if<ApiResponse>(&notes)) return *reply;
    if (const auto& text = std::get<std::optional<std::string>>(notes)) {
        if (const auto trimmed = trim_ascii_whitespace(*text); !trimmed.empty()) {
            h.notes = std::string(trimmed);
        }
    }
    if (h.notes && character_count(*h.notes) > max_notes_length) {
        return error_reply(400, "notes must be at most 500 characters");
    }
    if (h.notes && !is_storable_text(*h.notes)) {
        return error_reply(400, "notes must not contain control characters");
    }
    return h;
}

ApiResponse list_holdings(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    auto holdings = accounts.db.holdings(std::get<db::User>(user).id);
    if (!holdings) return storage_failure(holdings.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : holdings.value()) out.push_back(holding_json(h));
    return json_reply({{"holdings", std::move(out)}});
}

ApiResponse add_holding(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    auto parsed = parse_json_object(request.body);
    if (auto* reply = std::get_if<ApiResponse>(&parsed)) return *reply;
    auto holding = read_holding(std::get<nlohmann::json>(parsed));
    if (auto* reply = std::get_if<ApiResponse>(&holding)) return *reply;
    auto added = accounts.db.add_holding(std::get<db::User>(user).id,
                                         std::get<db::NewHolding>(holding), epoch_seconds_now());
    if (!added) return storage_failure(added.error());
    return json_reply(holding_json(added.value()), 201);
}

ApiResponse remove_holding(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    const auto text = request.query_value("id");
    if (!text || text->empty()) return error_reply(400, "id is required");
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (ec != std::errc{} || end != text->data() + text->size()) {
        return error_reply(400, "id must be a whole number");
    }
    auto removed = accounts.db.remove_holding(std::get<db::User>(user).id, id);
    if (!removed) return storage_failure(removed.error());
    // Another account's holding is reported exactly like a missing one.
    if (!removed.value()) return error_reply(404, "No such holding");
    return json_reply(nlohmann::json::object());
}

}  // namespace

void register_portfolio_routes(Router& router, Accounts& accounts) {
    router.add("GET", "/api/portfolio/holdings",
               [&accounts](const ApiRequest& r) { return list_holdings(r, accounts); });
    router.add("POST", "/api/portfolio/holdings",
               [&accounts](const ApiRequest& r) { return add_holding(r, accounts); });
    router.add("DELETE", "/api/portfolio/holdings",
               [&accounts](const ApiRequest& r) { return remove_holding(r, accounts); });
}

}  // namespace tarnvale::service
