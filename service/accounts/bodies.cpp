/*
 * Turns JSON request bodies into typed values, or into the error reply for the first field that
 * does not pass. Small field readers check presence, type and range; the read functions string
 * them together and hand an inner reply on unchanged through fail. read_registration builds on
 * read_credentials, and read_import runs read_ledger_entry on its rows. Nothing is looked up or
 * stored here, so whether a portfolio or a symbol exists is left to the caller.
 */
#include "accounts/bodies.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "accounts/validation.hpp"
#include "market/symbol.hpp"
#include "text.hpp"

namespace tarnvale::service {
namespace {

// Registration and sign-in both get their address through this, so a different case or stray
// spaces still lead to the same account. Changing it would change which accounts existing users
// reach.
std::string account_key(std::string_view email) {
    return lower_ascii(trim_ascii_whitespace(email));
}

// A text field trimmed, absent when missing, null or blank.
Checked<std::optional<std::string>> trimmed_text_field(const nlohmann::json& body,
                                                       const char* name) {
    const auto field = optional_text_field(body, name);
    if (!field) return fail(field.error());
    std::optional<std::string> text;
    // The outer layer tells a wrong field from an acceptable one, the inner one an absent field
    // from a present one. A blank text ends up absent, so callers need no test for an empty
    // string.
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
    // An explicit null counts as missing, so it gets the "is required" reply and not the one about
    // the type.
    if (it == body.end() || it->is_null()) return refuse(400, std::string(name) + " is required");
    if (!it->is_number()) return refuse(400, std::string(name) + " must be a number");
    const double value = it->get<double>();
    // NaN compares false with everything, so range tests such as "<= 0" in the callers would let
    // it through if it were not stopped here.
    if (!std::isfinite(value)) return refuse(400, std::string(name) + " must be finite");
    return value;
}

// A number field that may be left out, which then reads as 0.
Checked<double> optional_number(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    // Just a missing or null field reads as 0; one of the wrong type still goes to number_field
    // and is refused.
    if (it == body.end() || it->is_null()) return 0.0;
    return number_field(body, name);
}

Checked<double> positive(const nlohmann::json& body, const char* name) {
    const auto value = number_field(body, name);
    if (!value) return value;
    if (*value <= 0) return refuse(400, std::string(name) + " must be greater than 0");
    return value;
}

// Accepts a missing field as 0, which positive does not. A field that must be sent but may be 0,
// such as a trade's price, therefore uses number_field with its own range test.
Checked<double> not_negative(const nlohmann::json& body, const char* name) {
    const auto value = optional_number(body, name);
    if (!value) return value;
    if (*value < 0) return refuse(400, std::string(name) + " must be 0 or more");
    return value;
}

Checked<std::optional<std::string>> note_field(const nlohmann::json& body, const char* name) {
    auto note = trimmed_text_field(body, name);
    if (!note) return note;
    // The length is taken after trimming, so surrounding blanks do not count. The reply spells out
    // 500, so it must change together with max_notes_length; the same goes for the limits written
    // into the other replies below.
    if (*note && character_count(**note) > max_notes_length) {
        return refuse(400, std::string(name) + " must be at most 500 characters");
    }
    if (*note && !is_storable_text(**note)) {
        return refuse(400, std::string(name) + " must not contain control characters");
    }
    return note;
}

// The symbol of a holding or transaction, where a blank one is missing rather than malformed.
Checked<std::string> symbol_field(const nlohmann::json& body) {
    const auto symbol = optional_text_field(body, "symbol");
    if (!symbol) return fail(symbol.error());
    if (!*symbol || trim_ascii_whitespace(**symbol).empty()) {
        return refuse(400, "symbol is required");
    }
    auto normalised = market::normalise_symbol(**symbol);
    if (!normalised) return refuse(400, "Enter a valid symbol");
    return std::move(*normalised);
}

// Compares plain ranges because std::isalpha depends on the locale and is undefined for negative
// char values.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// 100000 as "100,000", as the limit it is set against is written.
std::string grouped(std::size_t count) {
    std::string digits = std::to_string(count);
    // Works from the right so that earlier insertions do not shift later ones: "1234567" gets a
    // comma at 4, then at 1, and becomes "1,234,567". The index is signed because a count of one
    // or two digits starts below zero, and the loop stops at 0 so that "100" gets no leading
    // comma.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    }
    return digits;
}

}  // namespace

bool is_iso_date(std::string_view text) {
    // The length is tested first, so a text that already has a time part is refused before
    // midnight is added to borrow the date-time check.
    if (text.size() != 10) return false;
    return is_iso_date_time(std::string(text) + "T00:00:00");
}

std::string next_date(std::string_view date) {
    using namespace std::chrono;
    int y = 0;
    unsigned m = 0, d = 0;
    // An unreadable date gives an empty text. Any date sorts after that, so read_ledger_entry
    // would then refuse every entry as lying in the future.
    if (std::sscanf(std::string(date).c_str(), "%d-%u-%u", &y, &m, &d) != 3) return "";
    // Going through a day count carries the step over the end of a month or year and takes leap
    // years into account.
    return iso_date(sys_days{year{y} / month{m} / day{d}} + days{1});
}

std::string iso_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    char buffer[16];
    // The zero padding makes text order equal to date order for four-digit years, which the
    // comparison in read_ledger_entry relies on.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

Checked<std::string> read_portfolio_name(const nlohmann::json& body) {
    auto name = trimmed_text_field(body, "name");
    if (!name) return fail(name.error());
    if (!*name) return refuse(400, "name is required");
    if (character_count(**name) > max_portfolio_name_length) {
        return refuse(400, "name must be at most 60 characters");
    }
    // A portfolio name may hold no tab or line break either, a test that notes and list names do
    // not get.
    if (!is_storable_text(**name) || name->value().find_first_of("\t\r\n") != std::string::npos) {
        return refuse(400, "name must not contain control characters");
    }
    return std::move(**name);
}

// The type decides which amounts are read: quantity and price for a trade, amount for a fee, ratio
// for a split, and either form for a dividend. Fields that do not belong to the type are ignored,
// not refused, and the entry keeps its defaults for them.
Checked<db::NewLedgerEntry> read_ledger_entry(const nlohmann::json& body, std::string_view today) {
    // read_import passes list elements on as they come, so one may be a number or a text.
    if (!body.is_object()) return refuse(400, "a transaction must be a JSON object");
    db::NewLedgerEntry e;

    const auto type = optional_text_field(body, "type");
    if (!type) return fail(type.error());
    if (!*type) return refuse(400, "type is required");
    const auto known = db::entry_type_from(lower_ascii(trim_ascii_whitespace(**type)));
    if (!known) return refuse(400, "type must be one of buy, sell, dividend, split, fee");
    e.type = *known;

    const auto date = optional_text_field(body, "date");
    if (!date) return fail(date.error());
    if (!*date) return refuse(400, "date is required");
    if (!is_iso_date(**date)) return refuse(400, "date must be a date written YYYY-MM-DD");
    // One day past today is accepted, because a client's local date can be ahead of the one given
    // here. Both sides are written YYYY-MM-DD, so comparing the texts compares the dates.
    if (**date > next_date(today)) return refuse(400, "date must not be in the future");
    e.date = **date;

    auto symbol = symbol_field(body);
    if (!symbol) return fail(symbol.error());
    e.symbol = std::move(*symbol);

    const auto currency = optional_text_field(body, "currency");
    if (!currency) return fail(currency.error());
    if (!*currency) return refuse(400, "currency is required");
    const auto code = trim_ascii_whitespace(**currency);
    // This tests the form alone: any three letters pass, whether or not such a currency exists.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), is_ascii_letter)) {
        return refuse(400, "currency must be a three-letter code such as USD");
    }
    // An ISO 4217 code: amounts of a listing quoted in a minor unit (GBp) are kept in its major
    // currency (GBP), so that the ledger's sums never mix pence with pounds.
    e.currency = upper_ascii(code);

    // Read for entries of every type and 0 when left out. An entry of type fee keeps its own
    // charge in amount, apart from this field.
    const auto fee = not_negative(body, "fee");
    if (!fee) return fail(fee.error());
    e.fee = *fee;

    switch (e.type) {
        case db::EntryType::buy:
        case db::EntryType::sell: {
            const auto quantity = positive(body, "quantity");
            if (!quantity) return fail(quantity.error());
            const auto price = number_field(body, "price");
            if (!price) return fail(price.error());
            // A price of 0 is allowed, but it has to be stated; not_negative would quietly read a
            // forgotten price as 0.
            if (*price < 0) return refuse(400, "price must be 0 or more");
            e.quantity = *quantity;
            e.price = *price;
            break;
        }
        case db::EntryType::dividend: {
            // Cash per share with the shares it was paid on, or the total received.
            if (body.contains("amount") && !body["amount"].is_null()) {
                // A stated total wins: quantity and price are then not read, even when they are
                // sent along.
                const auto amount = positive(body, "amount");
                if (!amount) return fail(amount.error());
                e.amount = *amount;
            } else {
                const auto quantity = positive(body, "quantity");
                if (!quantity) return fail(quantity.error());
                const auto price = positive(body, "price");
                if (!price) return fail(price.error());
                e.quantity = *quantity;
                e.price = *price;
                // 10 shares at 0.25 give an amount of 2.5, so amount is filled for both forms of
                // dividend. Quantity and price are kept beside it.
                e.amount = *quantity * *price;
            }
            break;
        }
        case db::EntryType::split: {
            // Any ratio above 0 passes, so one below 1 is accepted too.
            const auto ratio = positive(body, "ratio");
            if (!ratio) return fail(ratio.error());
            e.ratio = *ratio;
            break;
        }
        case db::EntryType::fee: {
            // Required here, since a fee entry without an amount would record nothing.
            const auto amount = positive(body, "amount");
            if (!amount) return fail(amount.error());
            e.amount = *amount;
            break;
        }
    }

    auto note = note_field(body, "note");
    if (!note) return fail(note.error());
    e.note = std::move(*note);
    return e;
}

Checked<std::int64_t> read_portfolio_id(const nlohmann::json& body) {
    auto id = body.find("portfolioId");
    if (id == body.end() || id->is_null()) return refuse(400, "portfolioId is required");
    // The test is on the JSON type and not on the value, so 3 passes while 3.0, which is parsed as
    // a floating-point number, is refused.
    if (!id->is_number_integer()) return refuse(400, "portfolioId must be a whole number");
    return id->get<std::int64_t>();
}

// One bad row refuses the whole import, so the caller gets either all the rows, in the order sent,
// or none.
Checked<Import> read_import(const nlohmann::json& body, std::string_view today) {
    Import out;
    const auto portfolio = read_portfolio_id(body);
    if (!portfolio) return fail(portfolio.error());
    out.portfolio_id = *portfolio;

    const auto key = optional_text_field(body, "importId");
    if (!key) return fail(key.error());
    // The key may be left out, but one that is sent must be usable: an empty text is refused here,
    // not treated as absent. It is kept exactly as sent, without trimming.
    if (*key) {
        if (key->value().empty() || key->value().size() > 100 || !is_storable_text(**key)) {
            return refuse(400, "importId must be a text of 1 to 100 characters");
        }
        out.key = **key;
    }

    auto rows = body.find("transactions");
    if (rows == body.end() || !rows->is_array()) {
        return refuse(400, "transactions must be a list");
    }
    if (rows->empty()) return refuse(400, "An import needs at least one transaction");
    // Tested before any row is read, so an oversized list costs no further work.
    if (rows->size() > max_import_entries) {
        return refuse(400, "An import holds at most " + grouped(max_import_entries) +
                               " transactions; this one holds " + grouped(rows->size()));
    }
    out.entries.reserve(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto entry = read_ledger_entry((*rows)[i], today);
        if (!entry) {
            const nlohmann::json& detail = entry.error().body;
            // The row's own reply is opened up to put the row number in front of its reason. A
            // body of another form gets a general reason, since reading a missing key or one of
            // the wrong type would fail.
            const std::string reason =
                detail.is_object() && detail.contains("error") && detail["error"].is_string()
                    ? detail["error"].get<std::string>()
                    : std::string("not a valid transaction");
            // Rows are counted from 1 for the reader, so index 1 is reported as "Row 2".
            return refuse(400, "Row " + std::to_string(i + 1) + ": " + reason);
        }
        out.entries.push_back(std::move(*entry));
    }
    return out;
}

// Checks just presence and type. The form of the address is left to the callers, because sign_in
// answers a malformed one with the same 401 as a wrong password, while registration explains it
// with a 400.
Checked<Credentials> read_credentials(const nlohmann::json& body) {
    auto email = body.find("email");
    auto password = body.find("password");
    if (email == body.end() || email->is_null()) return refuse(400, "email is required");
    if (!email->is_string()) return refuse(400, "email must be a string");
    if (password == body.end() || password->is_null()) return refuse(400, "password is required");
    if (!password->is_string()) return refuse(400, "password must be a string");
    // The address is normalised, but the password is passed on untouched: trimming it or changing
    // its case would alter what is hashed and compared.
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
    // The length rule applies when a password is chosen and not in read_credentials, so raising
    // the minimum would not lock out users with older, shorter passwords. It is measured by
    // utf16_length, where names use character_count.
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

// Unlike symbol_field, this has no separate answer for a blank text, which goes on to
// normalise_symbol like any other.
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
    // Measured on the trimmed name, which is also the form returned.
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
        // Without this reply a malformed "before" would leave move.before empty, just as if the
        // field had not been sent, and the mistake would go unnoticed.
        if (!move.before) return refuse(400, "Enter a valid symbol");
    }
    return move;
}

namespace {

// Client-made identifiers: a UUID's letters, digits and hyphens, never anything a log or a
// query could read differently.
bool is_alert_id(std::string_view id) {
    // A UUID is written in 36 characters, so 64 leaves room. Length and alphabet are all that is
    // tested; the grouping of a UUID is not.
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Matched exactly, case included. The reply in read_alert lists the same words, so a new direction
// has to be added in both places.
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
    // Every direction needs a price above 0, "moves" included.
    if (*price <= 0) return refuse(400, "price must be greater than 0");
    alert.price = *price;

    const auto created = number_field(body, "createdAt");
    if (!created) return fail(created.error());
    // The number arrives as a double, which holds whole numbers exactly up to 2^53, about
    // 9.007e15. The limit of 1e15 stays below that and well inside 64 bits, so the cast loses
    // nothing. Comparing with floor refuses fractions such as 1.5.
    if (*created < 0 || *created > 1e15 || std::floor(*created) != *created) {
        return refuse(400, "createdAt must be a time in epoch milliseconds");
    }
    alert.created_at = static_cast<std::int64_t>(*created);
    return alert;
}

// Reads the fields in a fixed order and stops at the first bad one, so a body with several
// mistakes reports them one request at a time.
Checked<db::NewHolding> read_holding(const nlohmann::json& body) {
    db::NewHolding h;

    auto symbol = symbol_field(body);
    if (!symbol) return fail(symbol.error());
    h.symbol = std::move(*symbol);

    const auto shares = number_field(body, "shares");
    if (!shares) return fail(shares.error());
    h.shares = *shares;
    if (h.shares <= 0) return refuse(400, "shares must be greater than 0");

    const auto cost = number_field(body, "costBasis");
    if (!cost) return fail(cost.error());
    h.cost_basis = *cost;
    // A cost of 0 is allowed, as for shares received free of charge, but the field has to be sent.
    if (h.cost_basis < 0) return refuse(400, "costBasis must be 0 or more");

    const auto purchased = optional_text_field(body, "purchasedAt");
    if (!purchased) return fail(purchased.error());
    if (!*purchased) return refuse(400, "purchasedAt is required");
    if (!is_iso_date_time(**purchased)) {
        return refuse(400, "purchasedAt must be an ISO 8601 date and time");
    }
    // Kept as the text that was sent, with no conversion to another form or time zone.
    h.purchased_at = **purchased;

    auto notes = note_field(body, "notes");
    if (!notes) return fail(notes.error());
    h.notes = std::move(*notes);
    return h;
}

}  // namespace tarnvale::service
