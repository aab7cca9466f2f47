import { describe, expect, it } from "vitest";
import type { Holding, Quote } from "../../core/records";
import {
  leftOutText,
  portfolioTotals,
  quoteRequestSymbols,
  valueHoldings,
  weightText,
} from "./portfolioValues";

const holding = (id: number, symbol: string, shares: number, costBasis: number): Holding => ({
  id,
  symbol,
  shares,
  costBasis,
});
const quote = (symbol: string, price?: number, currency?: string): Quote => ({
  symbol,
  regularMarketPrice: price,
  currency,
});

const RATES = [
  quote("EURUSD=X", 1.2, "USD"),
  quote("GBPUSD=X", 1.25, "USD"),
  quote("USDJPY=X", 150, "JPY"),
];

const UNVALUED = {
  currency: undefined,
  price: undefined,
  marketValue: undefined,
  costTotal: undefined,
  gain: undefined,
  gainPct: undefined,
  marketValueUsd: undefined,
  costTotalUsd: undefined,
};

describe("valueHoldings", () => {
  it.each([
    [
      "a dollar holding as the examples have it",
      holding(1, "AAPL", 10, 100),
      [quote("AAPL", 110, "USD")],
      {
        price: 110,
        marketValue: 1100,
        costTotal: 1000,
        gain: 100,
        gainPct: 10,
        marketValueUsd: 1100,
        costTotalUsd: 1000,
      },
    ],
    [
      "a quote without a currency is in dollars",
      holding(1, "AAPL", 2, 50),
      [quote("AAPL", 40)],
      { currency: "USD", marketValue: 80, gain: -20, gainPct: -20, marketValueUsd: 80 },
    ],
    [
      "euros stay euros on the row and become dollars at the pair's rate",
      holding(1, "SAP.DE", 10, 200),
      [quote("SAP.DE", 210, "EUR"), ...RATES],
      {
        currency: "EUR",
        marketValue: 2100,
        costTotal: 2000,
        gain: 100,
        usdRate: 1.2,
        marketValueUsd: 2520,
        costTotalUsd: 2400,
      },
    ],
    [
      "pence: per-share figures in pence, amounts in pounds",
      holding(1, "VOD.L", 10000, 70),
      [quote("VOD.L", 72.5, "GBp"), ...RATES],
      {
        price: 72.5,
        costBasis: 70,
        marketValue: 7250,
        costTotal: 7000,
        gain: 250,
        usdRate: 1.25,
        marketValueUsd: 9062.5,
      },
    ],
    [
      "a pair with the dollar first is divided by",
      holding(1, "7203.T", 100, 3000),
      [quote("7203.T", 3000, "JPY"), ...RATES],
      { marketValue: 300000, usdRate: 1 / 150, marketValueUsd: expect.closeTo(2000, 9) },
    ],
    [
      "a currency without a pair keeps its own figures and has no dollar ones",
      holding(1, "0700.HK", 100, 500),
      [quote("0700.HK", 610, "HKD"), ...RATES],
      {
        marketValue: 61000,
        gain: 11000,
        usdRate: undefined,
        marketValueUsd: undefined,
        costTotalUsd: undefined,
      },
    ],
    [
      "a symbol missing from the reply has no currency, so no amount at all",
      holding(1, "SHEL.L", 100, 2700),
      RATES,
      UNVALUED,
    ],
    [
      "a quote without a price likewise, whatever currency it names",
      holding(1, "VOD.L", 3, 10),
      [quote("VOD.L", undefined, "GBp"), ...RATES],
      UNVALUED,
    ],
    [
      "a cost of 0 gives a percent of 0 whatever the gain",
      holding(1, "AAPL", 3, 0),
      [quote("AAPL", 10, "USD")],
      { gain: 30, gainPct: 0 },
    ],
    [
      "the price table matches the symbol exactly",
      holding(1, "aapl", 1, 1),
      [quote("AAPL", 10, "USD")],
      { price: undefined },
    ],
    [
      "of two quotes for one symbol the later counts",
      holding(1, "AAPL", 1, 1),
      [quote("AAPL", 10, "USD"), quote("AAPL", 12, "USD")],
      { price: 12 },
    ],
  ])("%s", (_name, h, quotes, expected) => {
    expect(valueHoldings([h], quotes)[0]).toMatchObject(expected);
  });
});

describe("portfolioTotals and weights", () => {
  it("adds the dollar values and counts ups and downs in each holding's own currency", () => {
    const valued = valueHoldings(
      [
        holding(1, "AAPL", 10, 100),
        holding(2, "SAP.DE", 10, 200),
        holding(3, "VOD.L", 1000, 80),
        holding(4, "0700.HK", 10, 500),
      ],
      [
        quote("AAPL", 110, "USD"),
        quote("SAP.DE", 190, "EUR"),
        quote("VOD.L", 100, "GBp"),
        quote("0700.HK", 610, "HKD"),
        ...RATES,
      ],
    );
    const totals = portfolioTotals(valued);
    // 1,100 + 1,900 × 1.2 + 1,000 × 1.25; the Hong Kong holding has no rate and adds nothing.
    expect(totals.marketValue).toBeCloseTo(4630, 9);
    expect(totals.cost).toBeCloseTo(1000 + 2400 + 1000, 9);
    expect(totals.gain).toBeCloseTo(230, 9);
    expect(totals.gainPct).toBeCloseTo((230 / 4400) * 100, 9);
    expect([totals.up, totals.down]).toEqual([3, 1]);
    expect(valued.map((row) => weightText(row, totals.marketValue))).toEqual([
      "23.8%",
      "49.2%",
      "27.0%",
      "—",
    ]);
    expect(leftOutText(valued)).toBe("Left out of the totals: 0700.HK (no FX rate).");
  });

  it("leaves a holding without a price out of the totals, so its pence never count as dollars", () => {
    const valued = valueHoldings(
      [holding(1, "AAPL", 10, 100), holding(2, "SHEL.L", 100, 2700), holding(3, "SHEL.L", 1, 1)],
      [quote("AAPL", 110, "USD"), ...RATES],
    );
    const totals = portfolioTotals(valued);
    expect(totals).toEqual({
      marketValue: 1100,
      cost: 1000,
      gain: 100,
      gainPct: 10,
      up: 1,
      down: 0,
    });
    expect(valued.map((row) => weightText(row, totals.marketValue))).toEqual(["100.0%", "—", "—"]);
    expect(leftOutText(valued)).toBe("Left out of the totals: SHEL.L (no price).");
  });

  it.each([
    [
      "a failed quote request leaves every total unknown",
      [holding(1, "A", 1, 5)],
      {
        marketValue: undefined,
        cost: undefined,
        gain: undefined,
        gainPct: undefined,
      },
    ],
    ["no holdings add up to 0", [], { marketValue: 0, cost: 0, gain: 0, gainPct: 0 }],
  ])("%s", (_name, holdings, expected) => {
    expect(portfolioTotals(valueHoldings(holdings, []))).toEqual({ ...expected, up: 0, down: 0 });
  });

  it.each([
    ["two equal values take 50.0% each", [110, 110], ["50.0%", "50.0%"]],
    ["every price 0 leaves every weight unknown", [0, 0], ["—", "—"]],
  ])("%s", (_name, prices, weights) => {
    const valued = valueHoldings(
      [holding(1, "A", 10, 100), holding(2, "B", 10, 100)],
      [quote("A", prices[0], "USD"), quote("B", prices[1], "USD")],
    );
    const total = portfolioTotals(valued).marketValue;
    expect(valued.map((row) => weightText(row, total))).toEqual(weights);
  });

  it("has no percent over a cost of 0", () => {
    const totals = portfolioTotals(valueHoldings([holding(1, "A", 1, 0)], [quote("A", 5)]));
    expect(totals).toMatchObject({ marketValue: 5, cost: 0, gain: 5, gainPct: 0, up: 1 });
  });
});

describe("quoteRequestSymbols", () => {
  it("asks for each symbol once, in order, followed by the rate pairs", () => {
    const symbols = quoteRequestSymbols([
      holding(1, "MSFT", 1, 1),
      holding(2, "AAPL", 1, 1),
      holding(3, "MSFT", 1, 1),
    ]);
    expect(symbols.slice(0, 2)).toEqual(["MSFT", "AAPL"]);
    expect(symbols.filter((s) => s === "MSFT")).toHaveLength(1);
    expect(symbols).toContain("EURUSD=X");
    expect(symbols).toContain("USDJPY=X");
  });

  it("asks for nothing without holdings", () => {
    expect(quoteRequestSymbols([])).toEqual([]);
  });
});
