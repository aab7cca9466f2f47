import { describe, expect, it } from "vitest";
import type { Quote, QuoteSummary } from "../../core/records";
import {
  breakdownSegments,
  consensusLabel,
  fractionPercent,
  plainPercent,
  quoteValues,
  upside,
  webLink,
  withLatestPrice,
} from "./quoteValues";

const quote = (fields: Partial<Quote>): Quote => ({ symbol: "TEST", ...fields });

describe("precedence between the quote and the summary", () => {
  it.each([
    {
      why: "a zero market cap on the quote beats the summary's",
      quote: { marketCap: 0 },
      summary: { summaryDetail: { marketCap: { raw: 5e9 } } },
      field: "marketCap",
      expected: 0,
    },
    {
      why: "a missing quote market cap falls back to the summary's wrapped number",
      quote: {},
      summary: { summaryDetail: { marketCap: { raw: 5e9, fmt: "5B" } } },
      field: "marketCap",
      expected: 5e9,
    },
    {
      why: "a null trailing P/E on the quote falls back",
      quote: { trailingPE: null },
      summary: { summaryDetail: { trailingPE: 31.5 } },
      field: "trailingPE",
      expected: 31.5,
    },
    {
      why: "a zero dividend yield on the quote is kept",
      quote: { dividendYield: 0 },
      summary: { summaryDetail: { dividendYield: 0.02 } },
      field: "dividendYield",
      expected: 0,
    },
    {
      why: "the summary's average volume comes before the quote's",
      quote: { averageDailyVolume3Month: 100 },
      summary: { summaryDetail: { averageVolume: { raw: 0 } } },
      field: "averageVolume3m",
      expected: 0,
    },
    {
      why: "the quote's average volume fills in when the summary's is a text",
      quote: { averageDailyVolume3Month: 100 },
      summary: { summaryDetail: { averageVolume: "200" as never } },
      field: "averageVolume3m",
      expected: 100,
    },
    {
      why: "key statistics' zero beta beats summary detail's",
      quote: {},
      summary: { defaultKeyStatistics: { beta: 0 }, summaryDetail: { beta: 1.2 } },
      field: "beta",
      expected: 0,
    },
    {
      why: "profit margin falls back from financial data to key statistics",
      quote: {},
      summary: { financialData: {}, defaultKeyStatistics: { profitMargins: { raw: 0.25 } } },
      field: "profitMargins",
      expected: 0.25,
    },
  ] satisfies {
    why: string;
    quote: Partial<Quote>;
    summary: QuoteSummary;
    field: keyof ReturnType<typeof quoteValues>;
    expected: number;
  }[])("$why", ({ quote: fields, summary, field, expected }) => {
    expect(quoteValues(quote(fields), summary)[field]).toBe(expected);
  });

  it("reads a missing quote and summary as empty: USD, no name, no figures, no breakdown", () => {
    const values = quoteValues(undefined, undefined);
    expect(values.currency).toBe("USD");
    expect(values.name).toBe("");
    expect(values.sector).toBe("");
    expect(values.marketCap).toBeUndefined();
    expect(values.upside).toBeUndefined();
    expect(values.breakdown).toBeUndefined();
  });

  it("takes the short name, else the long name", () => {
    expect(quoteValues(quote({ shortName: "Apple", longName: "Apple Inc." }), undefined).name).toBe(
      "Apple",
    );
    expect(quoteValues(quote({ longName: "Apple Inc." }), undefined).name).toBe("Apple Inc.");
  });

  it("reads the first trend row as the breakdown, missing counts as 0", () => {
    const summary: QuoteSummary = {
      recommendationTrend: { trend: [{ strongBuy: { raw: 10 }, buy: 5, hold: null }, { buy: 99 }] },
    };
    expect(quoteValues(undefined, summary).breakdown).toEqual({
      strongBuy: 10,
      buy: 5,
      hold: 0,
      sell: 0,
      strongSell: 0,
    });
    expect(
      quoteValues(undefined, { recommendationTrend: { trend: [] } }).breakdown,
    ).toBeUndefined();
  });
});

describe("upside", () => {
  it.each([
    ["price 190, target 210", 190, 210, 10.526],
    ["target below price", 200, 150, -25],
    ["missing price", undefined, 210, undefined],
    ["missing target", 190, null, undefined],
    ["price of zero", 0, 210, undefined],
    ["target of zero", 190, 0, undefined],
  ])("%s", (_, price, target, expected) => {
    const result = upside(price, target);
    if (expected === undefined) expect(result).toBeUndefined();
    else expect(result).toBeCloseTo(expected, 3);
  });
});

describe("consensusLabel", () => {
  it.each([
    [2.5, "Hold"],
    [1.2, "Strong Buy"],
    [1.49, "Strong Buy"],
    [4.5, "Strong Sell"],
    [5.6, "—"],
    [0.4, "—"],
    [undefined, "—"],
    [Number.NaN, "—"],
  ])("%s reads %s", (mean, label) => {
    expect(consensusLabel(mean)).toBe(label);
  });
});

describe("breakdown bar", () => {
  it("draws only the counts above zero, as shares of the total", () => {
    const segments = breakdownSegments({ strongBuy: 10, buy: 5, hold: 0, sell: 0, strongSell: 0 });
    expect(segments.map((s) => s.key)).toEqual(["strongBuy", "buy"]);
    expect(segments[0]?.widthPercent).toBeCloseTo(200 / 3, 6);
    expect(segments[1]?.widthPercent).toBeCloseTo(100 / 3, 6);
  });

  it("draws no segment when every count is zero", () => {
    expect(breakdownSegments({ strongBuy: 0, buy: 0, hold: 0, sell: 0, strongSell: 0 })).toEqual(
      [],
    );
  });
});

describe("percent rows", () => {
  it.each([
    ["a gross margin", fractionPercent(0.4431, 1), "+44.3%"],
    ["a dividend yield", fractionPercent(0.0044, 2), "+0.44%"],
    ["a negative growth", fractionPercent(-0.052, 1), "-5.2%"],
    ["a missing fraction", fractionPercent(undefined, 1), "—"],
    ["the five-year yield, already in percent", plainPercent(0.6), "0.60%"],
    ["a missing five-year yield", plainPercent(undefined), "—"],
  ])("%s", (_, text, expected) => {
    expect(text).toBe(expected);
  });
});

describe("company site link", () => {
  it.each([
    ["https://www.apple.com", "https://www.apple.com/"],
    ["http://example.org/about", "http://example.org/about"],
    ["javascript:alert(1)", undefined],
    ["JavaScript:alert(1)", undefined],
    ["data:text/html,<script>1</script>", undefined],
    ["file:///etc/passwd", undefined],
    ["www.apple.com", undefined],
    ["", undefined],
  ])("%s", (address, expected) => {
    expect(webLink(address)).toBe(expected);
  });
});

describe("withLatestPrice", () => {
  // A day of five-minute points ending at the quote's moment, 126 s into the last step.
  const day = [
    { t: 0, c: 10 },
    { t: 300, c: 11 },
    { t: 600, c: 12 },
    { t: 726, c: 13 },
  ];
  it.each([
    ["moves a last point still within its step", day, 800, 14, [0, 300, 600, 800], 14],
    ["adds a point once a step has passed", day, 950, 14, [0, 300, 600, 726, 950], 14],
    ["adds a point after one on the step", day.slice(0, 3), 700, 14, [0, 300, 600, 700], 14],
    ["updates the price at the same moment", day, 726, 14, [0, 300, 600, 726], 14],
    [
      "takes the smallest gap as the step, over a weekend too",
      [
        { t: 0, c: 1 },
        { t: 259200, c: 2 },
        { t: 345600, c: 3 },
        { t: 400000, c: 4 },
      ],
      420000,
      5,
      [0, 259200, 345600, 420000],
      5,
    ],
    ["adds to a single point", [{ t: 5, c: 1 }], 9, 2, [5, 9], 2],
  ])("%s", (_, points, time, price, times, last) => {
    const kept = withLatestPrice(points, { regularMarketTime: time, regularMarketPrice: price });
    expect(kept.map((point) => point.t)).toEqual(times);
    expect(kept.at(-1)?.c).toBe(last);
  });

  it.each([
    ["an older quote", { regularMarketTime: 700, regularMarketPrice: 14 }, day],
    ["the same price at the same moment", { regularMarketTime: 726, regularMarketPrice: 13 }, day],
    ["no price", { regularMarketTime: 800, regularMarketPrice: null }, day],
    ["no time", { regularMarketPrice: 14 }, day],
    ["no points", { regularMarketTime: 800, regularMarketPrice: 14 }, []],
  ])("leaves the same list for %s", (_, quote, points) => {
    expect(withLatestPrice(points, quote)).toBe(points);
  });
});
