/*
 * Checks `replay` on ledgers built in memory, with no store. Short builders turn a few arguments
 * into entries for the symbol AAA, and tables of cases run them through `replay`. Accepted ledgers
 * are compared with hand-worked figures, refused ones by their `oversold` message, and a last test
 * looks at how positions are split by symbol and ordered.
 */
#include "db/ledger.hpp"

#include <gtest/gtest.h>

#include "ledger_cases.hpp"

namespace tarnvale::service::db {
namespace {

LedgerEntry entry(std::int64_t id, NewLedgerEntry e) {
    LedgerEntry out;
    // Assigning through a base reference fills just the `NewLedgerEntry` part of `out`; the id is
    // not in that part, so it is set separately.
    static_cast<NewLedgerEntry&>(out) = std::move(e);
    out.id = id;
    return out;
}

LedgerEntry buy(std::int64_t id, const char* date, double q, double p, double fee = 0) {
    return entry(id, trade(EntryType::buy, date, "AAA", q, p, fee));
}
LedgerEntry sell(std::int64_t id, const char* date, double q, double p, double fee = 0) {
    return entry(id, trade(EntryType::sell, date, "AAA", q, p, fee));
}
LedgerEntry dividend(std::int64_t id, const char* date, double amount, double fee = 0) {
    // The 0 is the ratio, passed only to reach the fee argument behind it.
    return entry(id, income(EntryType::dividend, date, amount, 0, fee));
}
LedgerEntry split(std::int64_t id, const char* date, double ratio) {
    return entry(id, income(EntryType::split, date, 0, ratio));
}
LedgerEntry fee(std::int64_t id, const char* date, double amount) {
    // The charge goes into `amount`, not into the entry's own `fee` field; a position's `fees`
    // total takes in both.
    return entry(id, income(EntryType::fee, date, amount));
}

// `figures` is filled by position: quantity, average cost, realised, dividends, fees. All are
// doubles, so a swapped pair still compiles.
struct Case {
    const char* name;
    std::vector<LedgerEntry> entries;
    Figures figures;
};

// Each figure worked out by hand under the average-cost rule.
TEST(Ledger, PositionsRealisedAndIncomeOfLedgers) {
    // Fees stay out of cost, gain and dividends: in the fees row 4 sold at 110 against 100 realise
    // 40, while 5 + 1.5 + 2 + 3 give 11.5. In the binary fractions row 0.1 + 0.2 slightly exceeds
    // 0.3, yet the average cost must come out as 0, so the tiny remainder may not count as a
    // holding.
    const Case cases[] = {
        {"one buy", {buy(1, "2024-01-02", 10, 100)}, {10, 100, 0, 0, 0}},
        {"two buys average their prices",
         {buy(1, "2024-01-02", 10, 100), buy(2, "2024-02-01", 30, 120)},
         {40, 115, 0, 0, 0}},
        // 40 at 115; 10 sold at 130 realise 10 × 15; 30 stay at 115.
        {"a partial sale realises against the average",
         {buy(1, "2024-01-02", 10, 100), buy(2, "2024-02-01", 30, 120),
          sell(3, "2024-03-01", 10, 130)},
         {30, 115, 150, 0, 0}},
        {"selling everything closes the position",
         {buy(1, "2024-01-02", 10, 100), sell(2, "2024-03-01", 10, 90)},
         {0, 0, -100, 0, 0}},
        // 10 at 100 split 2:1 are 20 at 50; 5 sold at 60 realise 50; 15 stay at 50.
        {"a split changes shares, not cost, and realises nothing",
         {buy(1, "2024-01-02", 10, 100), split(2, "2024-02-01", 2), sell(3, "2024-03-01", 5, 60)},
         {15, 50, 50, 0, 0}},
        {"a reverse split",
         {buy(1, "2024-01-02", 100, 2), split(2, "2024-02-01", 0.1)},
         {10, 20, 0, 0, 0}},
        {"dividends and fees are summed apart",
         {buy(1, "2024-01-02", 10, 100, 5), dividend(2, "2024-02-01", 12.5, 1.5),
          sell(3, "2024-03-01", 4, 110, 2), fee(4, "2024-03-02", 3)},
         {6, 100, 40, 12.5, 11.5}},
        {"entries count in date order, not in the order recorded",
         {sell(1, "2024-03-01", 5, 120), buy(2, "2024-01-02", 10, 100)},
         {5, 100, 100, 0, 0}},
        {"a sale of lots that add up in binary fractions closes the position",
         {buy(1, "2024-01-02", 0.1, 10), buy(2, "2024-01-03", 0.2, 10),
          sell(3, "2024-01-04", 0.3, 20)},
         {0, 0, 3, 0, 0}},
        {"buy again after selling out starts a fresh average",
         {buy(1, "2024-01-02", 10, 100), sell(2, "2024-02-01", 10, 100),
          buy(3, "2024-03-01", 5, 40)},
         {5, 40, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A failed ASSERT inside the helper returns from the helper alone, so the remaining cases
        // still run.
        expect_one_position(replay(c.entries), c.figures, c.name);
    }
}

TEST(Ledger, ASaleBeyondWhatIsHeldThenIsRefused) {
    const struct {
        const char* name;
        std::vector<LedgerEntry> entries;
    } cases[] = {
        {"more than bought", {buy(1, "2024-01-02", 10, 100), sell(2, "2024-02-01", 11, 100)}},
        {"before the buy", {buy(1, "2024-03-01", 10, 100), sell(2, "2024-02-01", 5, 100)}},
        {"nothing held", {sell(1, "2024-02-01", 1, 100)}},
        {"twice the whole",
         {buy(1, "2024-01-02", 10, 100), sell(2, "2024-02-01", 10, 100),
          sell(3, "2024-02-02", 10, 100)}},
    };
    for (const auto& c : cases) {
        const Replay r = replay(c.entries);
        // Must be an ASSERT, since the next line reads through `oversold`.
        ASSERT_TRUE(r.oversold) << c.name;
        EXPECT_NE(r.oversold->message.find("Cannot sell"), std::string::npos) << c.name;
    }
    // Same ledger as the first case, so `oversold` is already known to be set here. Quantities
    // print without trailing decimals.
    EXPECT_EQ(
        replay({buy(1, "2024-01-02", 10, 100), sell(2, "2024-02-01", 11, 100)}).oversold->message,
        "Cannot sell 11 AAA on 2024-02-01: only 10 held then");
}

TEST(Ledger, SymbolsKeepPositionsOfTheirOwnInTheOrderFirstSeen) {
    auto other = buy(2, "2024-01-01", 3, 7);
    other.symbol = "BBB";
    // BBB is passed second but dated a day earlier, so "first seen" means by date, not by id or by
    // place in the input.
    const Replay r = replay({buy(1, "2024-01-02", 10, 100), other});
    ASSERT_EQ(r.positions.size(), 2u);
    EXPECT_EQ(r.positions[0].symbol, "BBB");
    EXPECT_EQ(r.positions[0].first_id, 2);
    EXPECT_EQ(r.positions[1].quantity, 10);
}

}  // namespace
}  // namespace tarnvale::service::db
