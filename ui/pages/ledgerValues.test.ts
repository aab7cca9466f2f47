import { describe, expect, it } from "vitest";
import type { Quote } from "../../core/records";
import type { Position, Transaction } from "../../core/ledger";
import {
  filterTransactions,
  historyRange,
  ledgerTotals,
  newestFirst,
  positionHoldings,
  valueHistory,
} from "./ledgerValues";
import { quotesBySymbol } from "./portfolioValues";

let nextId = 0;
function tx(
  over: Partial<Transaction> & Pick<Transaction, "type" | "date" | "symbol">,
): Transaction {
  return {
    id: ++nextId,
    portfolioId: 1,
    quantity: 0,
    price: 0,
    fee: 0,
    amount: 0,
    ratio: 0,
    currency: "USD",
    ...over,
  };
}

function position(over: Partial<Position> & Pick<Position, "symbol">): Position {
  return {
    currency: "USD",
    quantity: 0,
    averageCost: 0,
    cost: 0,
    realised: 0,
    dividends: 0,
    fees: 0,
    ...over,
  };
}

const day = (date: string) => Date.parse(`${date}T20:00:00Z`) / 1000;

describe("valueHistory", () => {
  const closes = new Map([
    [
      "AAPL",
      [
        { t: day("2024-01-01"), c: 100 },
        { t: day("2024-01-02"), c: 110 },
        { t: day("2024-01-03"), c: 120 },
        { t: day("2024-01-04"), c: 60 },
      ],
    ],
  ]);
  const ledger = [
    tx({ type: "buy", date: "2024-01-01", symbol: "AAPL", quantity: 10, price: 100 }),
    tx({ type: "sell", date: "2024-01-02", symbol: "AAPL", quantity: 4, price: 110 }),
    tx({ type: "split", date: "2024-01-04", symbol: "AAPL", ratio: 2 }),
  ];

  it("values the shares held at each close and keeps the open cost at average cost", () => {
    const points = valueHistory({
      transactions: ledger,
      closes,
      perMajor: new Map(),
      usdRates: new Map(),
      base: "USD",
    });
    expect(points.map((p) => [p.value, p.cost])).toEqual([
      [1000, 1000],
      [660, 600],
      [720, 600],
      // The split doubles the shares and leaves the cost.
      [720, 600],
    ]);
  });

  it("converts at each day's rate, and leaves out a day the base currency has no rate for", () => {
    const eurUsd = [
      { t: day("2024-01-02"), c: 1.25 },
      { t: day("2024-01-03"), c: 1.2 },
    ];
    const points = valueHistory({
      transactions: ledger,
      closes,
      perMajor: new Map(),
      usdRates: new Map([["EUR", eurUsd]]),
      base: "EUR",
    });
    expect(points.map((p) => [p.t, Math.round(p.value * 100) / 100])).toEqual([
      [day("2024-01-02"), 528],
      [day("2024-01-03"), 600],
      [day("2024-01-04"), 600],
    ]);
  });

  it("divides closes quoted in pence into pounds", () => {
    const points = valueHistory({
      transactions: [
        tx({
          type: "buy",
          date: "2024-01-01",
          symbol: "VOD.L",
          quantity: 100,
          price: 0.7,
          currency: "GBP",
        }),
      ],
      closes: new Map([["VOD.L", [{ t: day("2024-01-01"), c: 72 }]]]),
      perMajor: new Map([["VOD.L", 100]]),
      usdRates: new Map([["GBP", [{ t: day("2024-01-01"), c: 1.25 }]]]),
      base: "GBP",
    });
    expect(points.map((p) => [p.value, p.cost])).toEqual([[72, 70]]);
  });
});

describe("ledgerTotals", () => {
  const quotes: Quote[] = [
    { symbol: "AAPL", regularMarketPrice: 110, regularMarketPreviousClose: 100, currency: "USD" },
    { symbol: "SAP.DE", regularMarketPrice: 200, regularMarketPreviousClose: 210, currency: "EUR" },
    { symbol: "EURUSD=X", regularMarketPrice: 1.2 },
    { symbol: "USDJPY=X", regularMarketPrice: 150 },
  ];
  const bySymbol = quotesBySymbol(quotes);
  const positions = [
    position({ symbol: "AAPL", quantity: 10, realised: 120, dividends: 3, fees: 1 }),
    position({ symbol: "SAP.DE", currency: "EUR", quantity: 5, realised: -50, dividends: 10 }),
    position({ symbol: "MSFT", realised: 40 }),
  ];

  it.each([
    // 120 − 50 × 1.2 + 40; 3 + 10 × 1.2; the day: 10 × 10 − 5 × 10 × 1.2 = 40 on 1000 + 1260.
    ["USD", { realised: 100, dividends: 15, fees: 1, dayChange: 40 }],
    ["EUR", { realised: 100 / 1.2, dividends: 15 / 1.2, fees: 1 / 1.2, dayChange: 40 / 1.2 }],
    ["JPY", { realised: 15000, dividends: 2250, fees: 150, dayChange: 6000 }],
  ])("sums realised P/L, dividends, fees and the day change in %s", (base, expected) => {
    const totals = ledgerTotals(positions, bySymbol, base);
    for (const [name, value] of Object.entries(expected)) {
      expect(totals[name as keyof typeof expected], name).toBeCloseTo(value, 6);
    }
    expect(totals.dayChangePct).toBeCloseTo((40 / 2260) * 100, 6);
  });

  it("leaves a sum unknown when a position in it has no rate, rather than counting it as 0", () => {
    const totals = ledgerTotals(
      [...positions, position({ symbol: "0700.HK", currency: "HKD", quantity: 1, dividends: 5 })],
      bySymbol,
      "USD",
    );
    expect(totals.dividends).toBeUndefined();
    expect(totals.realised).toBeCloseTo(100, 6);
    expect(totals.dayChange).toBeUndefined();
  });
});

describe("the ledger's lists", () => {
  it("turns open positions into holdings, a pence listing's cost per share in pence", () => {
    const bySymbol = quotesBySymbol([{ symbol: "VOD.L", regularMarketPrice: 72, currency: "GBp" }]);
    expect(
      positionHoldings(
        [
          position({ symbol: "VOD.L", currency: "GBP", quantity: 100, averageCost: 0.7 }),
          position({ symbol: "MSFT", quantity: 0, realised: 5 }),
        ],
        bySymbol,
      ),
    ).toEqual([{ id: "VOD.L", symbol: "VOD.L", shares: 100, costBasis: 70 }]);
  });

  it("lists newest first, one date's in reverse order of entry, and filters by symbol and type", () => {
    const a = tx({ type: "buy", date: "2024-01-01", symbol: "AAPL" });
    const b = tx({ type: "sell", date: "2024-02-01", symbol: "AAPL" });
    const c = tx({ type: "dividend", date: "2024-02-01", symbol: "MSFT" });
    expect(newestFirst([a, b, c])).toEqual([c, b, a]);
    expect(filterTransactions([a, b, c], { symbol: " aap", type: "" })).toEqual([a, b]);
    expect(filterTransactions([a, b, c], { symbol: "", type: "sell" })).toEqual([b]);
  });

  it.each([
    ["2024-06-01", "6mo"],
    ["2023-12-20", "1y"],
    ["2021-01-01", "5y"],
    ["2001-01-01", "max"],
  ])("draws a ledger from %s on the %s closes", (first, range) => {
    expect(historyRange(first, Date.parse("2024-11-01T00:00:00Z") / 1000)).toBe(range);
  });
});
