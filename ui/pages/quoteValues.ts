import { CHART_RANGES, type ChartRange } from "../../core/marketTerms";
import { formatPrice } from "../../core/currency";
import { EM_DASH, formatSignedPercent } from "../../core/format";
import {
  rawNumber,
  type ChartPoint,
  type Quote,
  type QuoteSummary,
  type TrendRow,
} from "../../core/records";

export const chartRanges: readonly ChartRange[] = CHART_RANGES;
// Every money figure of the page is per share and in the instrument's own currency, as its exchange
// quotes it (pence for a London listing); amounts such as the market cap are written without one.
export function moneyIn(currency: string): (value: number | null | undefined) => string {
  return (value) => formatPrice(value, currency);
}

export const DEFAULT_CHART_RANGE: ChartRange = "1mo";

export const ratingLabels: Readonly<Record<number, string>> = {
  1: "Strong Buy",
  2: "Buy",
  3: "Hold",
  4: "Sell",
  5: "Strong Sell",
};

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// A present zero is a value like any other: only a missing or null first choice falls back.
export function firstPresent(
  first: number | null | undefined,
  second: number | null | undefined,
): number | undefined {
  return first ?? second ?? undefined;
}

export function upside(
  price: number | null | undefined,
  targetMean: number | null | undefined,
): number | undefined {
  if (price == null || targetMean == null || price === 0 || targetMean === 0) return undefined;
  return ((targetMean - price) / price) * 100;
}

export function consensusLabel(mean: number | null | undefined): string {
  if (mean == null) return EM_DASH;
  return ratingLabels[Math.floor(mean + 0.5)] ?? EM_DASH;
}

export interface BreakdownCounts {
  strongBuy: number;
  buy: number;
  hold: number;
  sell: number;
  strongSell: number;
}

export type BreakdownKey = keyof BreakdownCounts;
export const breakdownKeys: readonly BreakdownKey[] = [
  "strongBuy",
  "buy",
  "hold",
  "sell",
  "strongSell",
];
export const breakdownCaptions: Readonly<Record<BreakdownKey, string>> = {
  strongBuy: "S.Buy",
  buy: "Buy",
  hold: "Hold",
  sell: "Sell",
  strongSell: "S.Sell",
};

export function breakdownCounts(row: TrendRow): BreakdownCounts {
  const count = (key: BreakdownKey) => rawNumber(row[key]) ?? 0;
  return {
    strongBuy: count("strongBuy"),
    buy: count("buy"),
    hold: count("hold"),
    sell: count("sell"),
    strongSell: count("strongSell"),
  };
}

export interface BreakdownSegment {
  key: BreakdownKey;
  count: number;
  widthPercent: number;
}

export function breakdownSegments(counts: BreakdownCounts): BreakdownSegment[] {
  const sum = breakdownKeys.reduce((total, key) => total + counts[key], 0);
  const total = sum === 0 ? 1 : sum;
  return breakdownKeys
    .filter((key) => counts[key] > 0)
    .map((key) => ({ key, count: counts[key], widthPercent: (counts[key] / total) * 100 }));
}

// Fractions from the service become percentage points before they are written.
export function fractionPercent(fraction: number | null | undefined, digits: number): string {
  return fraction == null ? EM_DASH : formatSignedPercent(fraction * 100, digits);
}

// The five-year average yield already comes in percentage points and carries no sign.
export function plainPercent(value: number | null | undefined): string {
  return value == null || !Number.isFinite(value) ? EM_DASH : `${value.toFixed(2)}%`;
}

// The address comes from the service; anything but a web address (javascript:, data:, file:)
// would run or open inside the program's own page, so only http and https become links.
export function webLink(address: string): string | undefined {
  if (address === "") return undefined;
  try {
    const url = new URL(address);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : undefined;
  } catch {
    return undefined;
  }
}

export interface QuoteValues {
  price: number | undefined;
  currency: string;
  name: string;
  targetMean: number | undefined;
  targetHigh: number | undefined;
  targetLow: number | undefined;
  ratingMean: number | undefined;
  analystCount: number | undefined;
  upside: number | undefined;
  sector: string;
  industry: string;
  website: string;
  businessSummary: string;
  employees: number | undefined;
  beta: number | undefined;
  averageVolume3m: number | undefined;
  averageVolume10d: number | undefined;
  marketCap: number | undefined;
  fiftyDayAverage: number | undefined;
  twoHundredDayAverage: number | undefined;
  enterpriseValue: number | undefined;
  trailingPE: number | undefined;
  forwardPE: number | undefined;
  pegRatio: number | undefined;
  priceToBook: number | undefined;
  priceToSales: number | undefined;
  enterpriseToRevenue: number | undefined;
  enterpriseToEbitda: number | undefined;
  trailingEps: number | undefined;
  forwardEps: number | undefined;
  sharesOutstanding: number | undefined;
  totalRevenue: number | undefined;
  ebitda: number | undefined;
  grossMargins: number | undefined;
  operatingMargins: number | undefined;
  profitMargins: number | undefined;
  returnOnAssets: number | undefined;
  returnOnEquity: number | undefined;
  revenueGrowth: number | undefined;
  earningsGrowth: number | undefined;
  dividendYield: number | undefined;
  dividendRate: number | undefined;
  payoutRatio: number | undefined;
  fiveYearAvgDividendYield: number | undefined;
  exDividendDate: unknown;
  floatShares: number | undefined;
  heldPercentInsiders: number | undefined;
  heldPercentInstitutions: number | undefined;
  shortPercentOfFloat: number | undefined;
  shortRatio: number | undefined;
  breakdown: BreakdownCounts | undefined;
}

function firstTrendRow(summary: QuoteSummary | null | undefined): TrendRow | undefined {
  const trend: unknown = summary?.recommendationTrend?.trend;
  if (!Array.isArray(trend) || trend.length === 0) return undefined;
  const row: unknown = trend[0];
  return row !== null && typeof row === "object" ? (row as TrendRow) : undefined;
}

export function quoteValues(
  quote: Quote | null | undefined,
  summary: QuoteSummary | null | undefined,
): QuoteValues {
  const q: Partial<Quote> = quote ?? {};
  const financial = summary?.financialData ?? {};
  const profile = summary?.assetProfile ?? {};
  const detail = summary?.summaryDetail ?? {};
  const stats = summary?.defaultKeyStatistics ?? {};
  const price = q.regularMarketPrice ?? undefined;
  const targetMean = rawNumber(financial.targetMeanPrice);
  const trendRow = firstTrendRow(summary);

  return {
    price,
    currency: q.currency ?? "USD",
    name: q.shortName ?? q.longName ?? "",
    targetMean,
    targetHigh: rawNumber(financial.targetHighPrice),
    targetLow: rawNumber(financial.targetLowPrice),
    ratingMean: rawNumber(financial.recommendationMean),
    analystCount: rawNumber(financial.numberOfAnalystOpinions),
    upside: upside(price, targetMean),
    sector: text(profile.sector),
    industry: text(profile.industry),
    website: text(profile.website),
    businessSummary: text(profile.longBusinessSummary),
    employees: rawNumber(profile.fullTimeEmployees),
    beta: firstPresent(rawNumber(stats.beta), rawNumber(detail.beta)),
    averageVolume3m: firstPresent(rawNumber(detail.averageVolume), q.averageDailyVolume3Month),
    averageVolume10d: rawNumber(detail.averageVolume10days),
    marketCap: firstPresent(q.marketCap, rawNumber(detail.marketCap)),
    fiftyDayAverage: rawNumber(detail.fiftyDayAverage),
    twoHundredDayAverage: rawNumber(detail.twoHundredDayAverage),
    enterpriseValue: rawNumber(stats.enterpriseValue),
    trailingPE: firstPresent(q.trailingPE, rawNumber(detail.trailingPE)),
    forwardPE: firstPresent(q.forwardPE, rawNumber(detail.forwardPE)),
    pegRatio: rawNumber(stats.pegRatio),
    priceToBook: rawNumber(stats.priceToBook),
    priceToSales: rawNumber(detail.priceToSalesTrailing12Months),
    enterpriseToRevenue: rawNumber(stats.enterpriseToRevenue),
    enterpriseToEbitda: rawNumber(stats.enterpriseToEbitda),
    trailingEps: rawNumber(stats.trailingEps),
    forwardEps: rawNumber(stats.forwardEps),
    sharesOutstanding: rawNumber(stats.sharesOutstanding),
    totalRevenue: rawNumber(financial.totalRevenue),
    ebitda: rawNumber(financial.ebitda),
    grossMargins: rawNumber(financial.grossMargins),
    operatingMargins: rawNumber(financial.operatingMargins),
    profitMargins: firstPresent(rawNumber(financial.profitMargins), rawNumber(stats.profitMargins)),
    returnOnAssets: rawNumber(financial.returnOnAssets),
    returnOnEquity: rawNumber(financial.returnOnEquity),
    revenueGrowth: rawNumber(financial.revenueGrowth),
    earningsGrowth: rawNumber(financial.earningsGrowth),
    dividendYield: firstPresent(q.dividendYield, rawNumber(detail.dividendYield)),
    dividendRate: rawNumber(detail.dividendRate),
    payoutRatio: rawNumber(detail.payoutRatio),
    fiveYearAvgDividendYield: rawNumber(detail.fiveYearAvgDividendYield),
    exDividendDate: detail.exDividendDate,
    floatShares: rawNumber(stats.floatShares),
    heldPercentInsiders: rawNumber(stats.heldPercentInsiders),
    heldPercentInstitutions: rawNumber(stats.heldPercentInstitutions),
    shortPercentOfFloat: rawNumber(stats.shortPercentOfFloat),
    shortRatio: rawNumber(stats.shortRatio),
    breakdown: trendRow ? breakdownCounts(trendRow) : undefined,
  };
}

function finiteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// The spacing of a series: the smallest gap between two of its times, the last point aside, which
// lies wherever the latest price was.
function seriesStep(points: readonly ChartPoint[]): number | undefined {
  let step: number | undefined;
  for (let i = 1; i < points.length - 1; i++) {
    const gap = points[i]!.t - points[i - 1]!.t;
    if (finiteNumber(gap) && gap > 0 && (step === undefined || gap < step)) step = gap;
  }
  return step;
}

/**
 * A chart's points kept current with a later quote. Every range the service draws ends at the
 * moment of its latest price; a later price moves that last point while it lies within one step of
 * the series' point before it, and otherwise follows it as a new last point. An older quote, or
 * one without a price or time, leaves the points as they are (the same list).
 */
export function withLatestPrice(
  points: readonly ChartPoint[],
  quote: Pick<Quote, "regularMarketPrice" | "regularMarketTime"> | undefined,
): readonly ChartPoint[] {
  const price = quote?.regularMarketPrice;
  const time = quote?.regularMarketTime;
  const last = points.at(-1);
  if (!finiteNumber(price) || !finiteNumber(time) || !last || !finiteNumber(last.t)) return points;
  if (time < last.t) return points;
  const latest: ChartPoint = { t: time, c: price };
  if (time === last.t) return last.c === price ? points : [...points.slice(0, -1), latest];
  const before = points.at(-2);
  const step = seriesStep(points);
  const within =
    before !== undefined && step !== undefined && finiteNumber(before.t) && time - before.t < step;
  return within ? [...points.slice(0, -1), latest] : [...points, latest];
}
