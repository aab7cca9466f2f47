#include "accounts/bodies.hpp"

#include <algorithm>
#include <cmath>

#include "accounts/validation.hpp"
#include "market/symbol.hpp"
#include "text.hpp"

namespace tarnvale::service {
namespace {

std::string account_key(std::string_view email) {
    return lower_ascii(trim_ascii_whitespace(email));
}

// A text field trimmed, absent when missing, null or blank.
Checked<std::optional<std::string>> trimmed_text_field(const nlohmann::json& body,
                                                       const char* name) {
    const auto field = optional_text_field(body, name);
    if (!field) return fail(field.error());
    std::optional<std::string> text;
    if (*field) {
        if (const auto trimmed = trim_ascii_whitespace(**field); !trimmed.empty()) {
            text = std::string(trimmed);
        }
    }
    return text;
}

// A finite JSON number (booleans and numeric texts are not numbers), or the 400 reply.
Checked<double> number_field(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return refuse(400, std::string(name) + " is required");
    if (!it->is_number()) return refuse(400, std::string(name) + " must be a number");
    const double value = it->get<double>();
    if (!std::isfinite(value)) return refuse(400, std::string(name) + " must be finite");
    return value;
}

}  // namespace

Checked<Credentials> read_credentials(const nlohmann::json& body) {
    auto email = body.find("email");
    auto password = body.find("password");
    if (email == body.end() || email->is_null()) return refuse(400, "email is required");
    if (!email->is_string()) return refuse(400, "email must be a string");
    if (password == body.end() || password->is_null()) return refuse(400, "password is required");
    if (!password->is_string()) return refuse(400, "password must be a string");
    return Credentials{account_key(email->get<std::string>()), password->get<std::string>()};
}

Checked<Registration> read_registration(const nlohmann::json& body) {
    auto credentials = read_credentials(body);
    if (!credentials) return fail(credentials.error());
    auto name = trimmed_text_field(body, "name");
    if (!name) return fail(name.error());
    Registration r{std::move(credentials->email), std::move(credentials->password),
                   std::move(*name)};

    if (!is_valid_email(r.email)) return refuse(400, "Enter a valid e-mail address");
    if (utf16_length(r.password) < min_password_length) {
        return refuse(400, "Password must be at least 8 characters");
    }
    if (r.name && character_count(*r.name) > max_name_length) {
        return refuse(400, "Name must be at most 100 characters");
    }
    if (r.name && !is_storable_text(*r.name)) {
        return refuse(400, "Name must not contain control characters");
    }
    return r;
}

Checked<std::string> read_watchlist_item(const nlohmann::json& body) {
    const auto text = optional_text_field(body, "symbol");
    if (!text) return fail(text.error());
    if (!*text) return refuse(400, "symbol is required");
    auto symbol = market::normalise_symbol(**text);
    if (!symbol) return refuse(400, "Enter a valid symbol");
    return std::move(*symbol);
}

Checked<std::string> read_list_name(const nlohmann::json& body) {
    auto name = trimmed_text_field(body, "name");
    if (!name) return fail(name.error());
    if (!*name) return refuse(400, "Enter a name for the list");
    if (character_count(**name) > max_list_name_length) {
        return refuse(400, "A list name must be at most 60 characters");
    }
    if (!is_storable_text(**name)) {
        return refuse(400, "A list name must not contain control characters");
    }
    return std::move(**name);
}

Checked<ListMove> read_list_move(const nlohmann::json& body) {
    auto symbol = read_watchlist_item(body);
    if (!symbol) return fail(symbol.error());
    const auto before = optional_text_field(body, "before");
    if (!before) return fail(before.error());
    ListMove move{std::move(*symbol), std::nullopt};
    if (*before) {
        move.before = market::normalise_symbol(**before);
        if (!move.before) return refuse(400, "Enter a valid symbol");
    }
    return move;
}

namespace {

// Client-made identifiers: a UUID's letters, digits and hyphens, never anything a log or a
// query could read differently.
bool is_alert_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

constexpr std::string_view alert_directions[] = {"above", "below", "crossesAbove", "crossesBelow",
                                                 "moves"};

}  // namespace

Checked<db::SyncedAlert> read_alert(const nlohmann::json& body) {
    db::SyncedAlert alert;
    const auto id = optional_text_field(body, "id");
    if (!id) return fail(id.error());
    if (!*id || !is_alert_id(**id)) return refuse(400, "id must be the alert's UUID");
    alert.id = **id;

    auto symbol = read_watchlist_item(body);
    if (!symbol) return fail(symbol.error());
    alert.symbol = std::move(*symbol);

    const auto direction = optional_text_field(body, "direction");
    if (!direction) return fail(direction.error());
    if (!*direction || std::find(std::begin(alert_directions), std::end(alert_directions),
                                 **direction) == std::end(alert_directions)) {
        return refuse(400, "direction must be above, below, crossesAbove, crossesBelow or moves");
    }
    alert.direction = **direction;

    const auto price = number_field(body, "price");
    if (!price) return fail(price.error());
    if (*price <= 0) return refuse(400, "price must be greater than 0");
    alert.price = *price;

    const auto created = number_field(body, "createdAt");
    if (!created) return fail(created.error());
    if (*created < 0 || *created > 1e15 || std::floor(*created) != *created) {
        return refuse(400, "createdAt must be a time in epoch milliseconds");
    }
    alert.created_at = static_cast<std::int64_t>(*created);
    return alert;
}

Checked<db::NewHolding> read_holding(const nlohmann::json& body) {
    db::NewHolding h;

    const auto symbol = optional_text_field(body, "symbol");
    if (!symbol) return fail(symbol.error());
    if (!*symbol || trim_ascii_whitespace(**symbol).empty()) {
        return refuse(400, "symbol is required");
    }
    auto normalised = market::normalise_symbol(**symbol);
    if (!normalised) return refuse(400, "Enter a valid symbol");
    h.symbol = std::move(*normalised);

    const auto shares = number_field(body, "shares");
    if (!shares) return fail(shares.error());
    h.shares = *shares;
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
    h.purchased_at = **purchased;

    auto notes = trimmed_text_field(body, "notes");
    if (!notes) return fail(notes.error());
    h.notes = std::move(*notes);
    if (h.notes && character_count(*h.notes) > max_notes_length) {
        return refuse(400, "notes must be at most 500 characters");
    }
    if (h.notes && !is_storable_text(*h.notes)) {
        return refuse(400, "notes must not contain control characters");
    }
    return h;
}

}  // namespace tarnvale::service
