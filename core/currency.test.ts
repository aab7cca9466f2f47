import { describe, expect, it } from "vitest";
import { currencyUnit, formatAmount, formatPrice, USD_RATE_SYMBOLS, usdRate } from "./currency";
import type { Quote } from "./records";

describe("formatPrice", () => {
  it.each([
    ["a dollar price", 72.5, "USD", "$72.50"],
    ["no currency is dollars", 12.3456, undefined, "$12.3456"],
    ["a euro price", 150.256, "EUR", "€150.26"],
    ["pounds stay pounds", 250, "GBP", "£250.00"],
    ["pence as the exchange quotes them", 72.5, "GBp", "72.50p"],
    ["pence keep up to four decimals below 100", 72.12345, "GBp", "72.1235p"],
    ["pence from 100 up with two decimals and grouping", 1234.567, "GBp", "1,234.57p"],
    ["the other spelling of pence", 99.5, "GBX", "99.50p"],
    ["South African cents", 4512, "ZAc", "4,512.00c"],
    ["Israeli agorot", 1500, "ILA", "1,500.00 ag."],
    ["a negative price in pence", -3.5, "GBp", "-3.50p"],
    ["absent in pence", undefined, "GBp", "—"],
    ["not a number in pence", Number.NaN, "GBp", "—"],
  ])("%s", (_name, value, currency, text) => {
    expect(formatPrice(value, currency)).toBe(text);
  });
});

describe("formatAmount", () => {
  it.each([
    ["an amount of a pence quote is in pounds", 7250, "GBp", "£7,250.00"],
    ["of a cents quote in rand", 45.12, "ZAc", "ZAR 45.12"],
    ["of a yen quote in yen", 1234.5, "JPY", "¥1,234.5"],
    ["of a dollar quote in dollars", -99.5, "USD", "-$99.50"],
  ])("%s", (_name, value, currency, text) => {
    expect(formatAmount(value, currency).replace(/\u00a0/g, " ")).toBe(text);
  });
});

describe("currencyUnit", () => {
  it("tells pence from pounds by case", () => {
    expect(currencyUnit("GBp")).toEqual({ major: "GBP", perMajor: 100, suffix: "p" });
    expect(currencyUnit("GBP")).toEqual({ major: "GBP", perMajor: 1 });
  });
});

describe("usdRate", () => {
  const pair = (symbol: string, price: number | undefined): [string, Quote] => [
    symbol,
    { symbol, regularMarketPrice: price },
  ];
  const quotes = new Map<string, Quote>([
    pair("EURUSD=X", 1.25),
    pair("USDJPY=X", 160),
    pair("USDCHF=X", 0),
    pair("GBPUSD=X", undefined),
  ]);

  it.each([
    ["the dollar is one", "USD", 1],
    ["a pair with the dollar second is the rate", "EUR", 1.25],
    ["a pair with the dollar first is inverted", "JPY", 1 / 160],
    ["a zero price is no rate", "CHF", undefined],
    ["a pair without a price is no rate", "GBP", undefined],
    ["a currency without a pair has no rate", "KRW", undefined],
  ])("%s", (_name, major, rate) => {
    expect(usdRate(major, quotes)).toBe(rate);
  });

  it("asks for both spellings of each pair, the currencies the feed quotes in among them", () => {
    for (const code of ["EUR", "GBP", "JPY", "CHF", "DKK", "HKD", "KRW", "ZAR", "ILS"]) {
      expect(USD_RATE_SYMBOLS).toContain(`${code}USD=X`);
      expect(USD_RATE_SYMBOLS).toContain(`USD${code}=X`);
    }
    expect(new Set(USD_RATE_SYMBOLS).size).toBe(USD_RATE_SYMBOLS.length);
  });
});
