#include "accounts/bodies.hpp"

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
