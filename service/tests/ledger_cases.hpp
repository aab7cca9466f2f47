#pragma once
// What the ledger's tests share, with the store and without: transactions in few words, and the
// figures a ledger's position is held to.
#include <gtest/gtest.h>

#include <string>

#include "db/ledger.hpp"

namespace tarnvale::service::db {

// A buy or sale in US dollars.
inline NewLedgerEntry trade(EntryType type, const char* date, const char* symbol, double quantity,
                            double price, double fee = 0) {
    NewLedgerEntry e;
    e.type = type;
    e.date = date;
    e.symbol = symbol;
    e.quantity = quantity;
    e.price = price;
    e.fee = fee;
    e.currency = "USD";
    return e;
}

// A dividend or fee of AAA by its amount, or a split of AAA by its ratio.
inline NewLedgerEntry income(EntryType type, const char* date, double amount, double ratio = 0,
                             double fee = 0) {
    NewLedgerEntry e = trade(type, date, "AAA", 0, 0, fee);
    e.amount = amount;
    e.ratio = ratio;
    return e;
}

// A position's figures, worked out by hand under the average-cost rule.
struct Figures {
    double quantity, average_cost, realised, dividends, fees;
};

// The ledger replays to one position, of these figures.
inline void expect_one_position(const Replay& r, const Figures& f, const std::string& name) {
    ASSERT_FALSE(r.oversold) << name << ": " << r.oversold->message;
    ASSERT_EQ(r.positions.size(), 1u) << name;
    const Position& p = r.positions.front();
    EXPECT_NEAR(p.quantity, f.quantity, 1e-12) << name;
    EXPECT_NEAR(p.average_cost(), f.average_cost, 1e-9) << name;
    EXPECT_NEAR(p.realised, f.realised, 1e-9) << name;
    EXPECT_NEAR(p.dividends, f.dividends, 1e-12) << name;
    EXPECT_NEAR(p.fees, f.fees, 1e-12) << name;
}

}  // namespace tarnvale::service::db
