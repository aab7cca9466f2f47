#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::service::db {

enum class EntryType { buy, sell, dividend, split, fee };

std::string_view entry_type_name(EntryType type);
std::optional<EntryType> entry_type_from(std::string_view name);

// One line of a portfolio's ledger. Which amounts matter depends on the type:
// buy and sell: quantity (shares) at price (per share, in the instrument's currency), fee;
// dividend: amount (the cash received; quantity × price when it was given per share), fee;
// split: ratio (new shares per old share); fee: amount.
struct NewLedgerEntry {
    EntryType type = EntryType::buy;
    std::string date;  // YYYY-MM-DD
    std::string symbol;
    double quantity = 0;
    double price = 0;
    double fee = 0;
    double amount = 0;
    double ratio = 0;
    std::string currency;
    std::optional<std::string> note;
};

struct LedgerEntry : NewLedgerEntry {
    std::int64_t id = 0;
    std::int64_t portfolio_id = 0;
};

// What one symbol's entries add up to, under the average-cost rule: a buy adds its shares at
// their price to the cost; a sale takes out its shares at the average cost and realises the
// difference to its price; a split multiplies the shares and leaves the cost; fees are summed
// apart and never enter cost or realised P/L.
struct Position {
    std::string symbol;
    std::string currency;  // of the symbol's first entry
    double quantity = 0;   // open shares
    double cost = 0;       // what the open shares cost
    double realised = 0;
    double dividends = 0;
    double fees = 0;
    std::int64_t first_id = 0;  // the symbol's earliest entry in the ledger's order
    std::string first_date;
    std::optional<std::string> first_note;

    double average_cost() const { return quantity > 0 ? cost / quantity : 0; }
};

// A ledger that cannot stand: a sale of more shares than were held at its date.
struct Oversold {
    std::string message;
};

// The positions of a ledger in the order of each symbol's first entry. Entries are taken in
// order of date, then of id. Absent when a sale goes beyond what is held, with the reason.
struct Replay {
    std::vector<Position> positions;
    std::optional<Oversold> oversold;
};
Replay replay(std::vector<LedgerEntry> entries);

}  // namespace tarnvale::service::db
