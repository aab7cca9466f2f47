/*
 * Turns a portfolio's entries into one running position per symbol, and entry types into their
 * stored names and back. The replay sorts its own copy of the entries, then folds each into its
 * symbol's position, found through a map from symbol to place in the result. It stops at the first
 * sale of more than is held, so a caller must look at `oversold` before it uses the positions.
 */
#include "db/ledger.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

namespace tarnvale::service::db {
namespace {

constexpr std::array<std::pair<EntryType, std::string_view>, 5> type_names{{
    {EntryType::buy, "buy"},
    {EntryType::sell, "sell"},
    {EntryType::dividend, "dividend"},
    {EntryType::split, "split"},
    {EntryType::fee, "fee"},
}};

// Shares held as binary fractions drift by a few units in the last place: a sale of "all" of
// 0.1 + 0.2 shares bought in two lots must close the position, not be refused.
bool exceeds(double wanted, double held) {
    // The slack is relative above one share and fixed below it: 1e-9 shares when 0.3 are held,
    // 0.001 when 1,000,000 are.
    return wanted > held + 1e-9 * std::max(1.0, std::fabs(held));
}

std::string shares_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string_view entry_type_name(EntryType type) {
    for (const auto& [t, name] : type_names) {
        if (t == type) return name;
    }
    return "buy";
}

std::optional<EntryType> entry_type_from(std::string_view name) {
    for (const auto& [t, known] : type_names) {
        if (known == name) return t;
    }
    return std::nullopt;
}

Replay replay(std::vector<LedgerEntry> entries) {
    // Dates compare as text, which is calendar order for YYYY-MM-DD.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.date != b.date ? a.date < b.date : a.id < b.id;
    });
    Replay out;
    std::map<std::string, std::size_t> index;
    for (const auto& e : entries) {
        // The size is read before the push below, so a new symbol maps to the slot it is about to
        // fill.
        auto [it, added] = index.try_emplace(e.symbol, out.positions.size());
        if (added) {
            Position p;
            p.symbol = e.symbol;
            p.currency = e.currency;
            p.first_id = e.id;
            p.first_date = e.date;
            p.first_note = e.note;
            out.positions.push_back(std::move(p));
        }
        Position& p = out.positions[it->second];
        p.fees += e.fee;
        switch (e.type) {
            case EntryType::buy:
                p.quantity += e.quantity;
                p.cost += e.quantity * e.price;
                break;
            case EntryType::sell: {
                if (exceeds(e.quantity, p.quantity)) {
                    out.oversold = Oversold{"Cannot sell " + shares_text(e.quantity) + " " +
                                            e.symbol + " on " + e.date + ": only " +
                                            shares_text(p.quantity) + " held then"};
                    // The positions stop short of the refused sale, though its fee is already
                    // counted.
                    return out;
                }
                // Lots of 10 at 5 and 10 at 7 average 6: selling 5 at 9 takes out 30 and realises
                // 15.
                const double taken = p.average_cost() * e.quantity;
                p.realised += e.quantity * e.price - taken;
                // A remainder within the slack becomes an exact zero, with no stray cost.
                if (exceeds(p.quantity, e.quantity)) {
                    p.quantity -= e.quantity;
                    p.cost -= taken;
                } else {
                    p.quantity = 0;
                    p.cost = 0;
                }
                break;
            }
            case EntryType::dividend:
                p.dividends += e.amount;
                break;
            case EntryType::split:
                p.quantity *= e.ratio;
                break;
            case EntryType::fee:
                p.fees += e.amount;
                break;
        }
    }
    return out;
}

}  // namespace tarnvale::service::db
