// Every kind of account body (sign-in, registration, watchlist item, holding) read from the same
// bytes: each either refuses with a 400 that carries a text, or yields a value that keeps the
// rules the store relies on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/bodies.hpp"
#include "accounts/validation.hpp"
#include "market/symbol.hpp"
#include "text.hpp"

namespace {

using namespace tarnvale::service;

// Aborts by itself rather than through assert, so the rules are still checked when NDEBUG is
// defined.
void check(bool holds) {
    if (!holds) std::abort();
}

template <class T>
bool refused_or_kept(const Checked<T>& read, bool (*keeps)(const T&)) {
    // The predicate is a plain function pointer, so a lambda passed for it can capture nothing; it
    // runs only when a value was read.
    if (read) return keeps(*read);
    const auto& reply = read.error();
    return reply.status == 400 && reply.body.contains("error") &&
           reply.body.at("error").is_string();
}

// Normalising again must change nothing: the readers have to hand out the normalised form, not the
// text as typed.
bool is_normal_symbol(const std::string& symbol) {
    return market::normalise_symbol(symbol) == symbol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = parse_json_object(std::string(reinterpret_cast<const char*>(data), size));
    if (!body) {
        check(body.error().status == 400);
        return 0;
    }
    check(refused_or_kept<Credentials>(read_credentials(*body), [](const Credentials& c) {
        return tarnvale::lower_ascii(tarnvale::trim_ascii_whitespace(c.email)) == c.email;
    }));
    check(refused_or_kept<Registration>(read_registration(*body), [](const Registration& r) {
        // A missing name is fine, but one that is present may not be empty.
        return is_valid_email(r.email) && utf16_length(r.password) >= min_password_length &&
               (!r.name || (!r.name->empty() && is_storable_text(*r.name) &&
                            character_count(*r.name) <= max_name_length));
    }));
    check(refused_or_kept<std::string>(read_watchlist_item(*body), is_normal_symbol));
    check(refused_or_kept<tarnvale::service::db::NewHolding>(
        read_holding(*body), [](const tarnvale::service::db::NewHolding& h) {
            // Infinity is greater than 0, so the comparison alone would let it by. Zero is a valid
            // cost basis but not a valid number of shares.
            return is_normal_symbol(h.symbol) && std::isfinite(h.shares) && h.shares > 0 &&
                   std::isfinite(h.cost_basis) && h.cost_basis >= 0 &&
                   is_iso_date_time(h.purchased_at) &&
                   (!h.notes ||
                    (is_storable_text(*h.notes) && character_count(*h.notes) <= max_notes_length));
        }));
    return 0;
}
