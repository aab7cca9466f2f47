import { currencyUnit, USD_RATE_SYMBOLS, usdRate } from "../../core/currency";
import type { Holding, Quote } from "../../core/records";
import { EM_DASH } from "../../core/format";

/**
 * A holding valued in its own currency: `price` and `costBasis` per share as quoted (pence for a
 * London listing), `marketValue`, `costTotal` and `gain` in the major currency. Without a price in
 * the quote reply the holding's currency is not known either, so none of its amounts are: it is
 * left out of the totals, as is a holding whose currency has no dollar rate.
 */
export interface ValuedHolding {
  holding: Holding;
  symbol: string;
  shares: number;
  costBasis: number;
  /** The quote's currency; absent when the reply held no price for the symbol. */
  currency: string | undefined;
  price: number | undefined;
  marketValue: number | undefined;
  costTotal: number | undefined;
  gain: number | undefined;
  gainPct: number | undefined;
  usdRate: number | undefined;
  /** The dollar figures the totals add; absent for a holding they leave out. */
  marketValueUsd: number | undefined;
  costTotalUsd: number | undefined;
}

/**
 * The dollar totals of the holdings they can count; absent when there are holdings and none of them
 * can be counted, so that a portfolio of unknown value never reads as worth nothing.
 */
export interface PortfolioTotals {
  marketValue: number | undefined;
  cost: number | undefined;
  gain: number | undefined;
  gainPct: number | undefined;
  up: number;
  down: number;
}

/** The holdings' symbols once each, in order of first occurrence, then the dollar-rate pairs. */
export function quoteRequestSymbols(holdings: readonly Holding[]): string[] {
  const symbols = [...new Set(holdings.map((holding) => holding.symbol))];
  if (symbols.length === 0) return [];
  return [...new Set([...symbols, ...USD_RATE_SYMBOLS])];
}

/** The quotes by their symbol exactly as returned; of two with one symbol the later counts. */
export function quotesBySymbol(quotes: readonly Quote[]): Map<string, Quote> {
  return new Map(quotes.map((quote) => [quote.symbol, quote]));
}

function numberOrZero(value: number | null | undefined): number {
  return typeof value === "number" ? value : 0;
}

function finitePrice(quote: Quote | undefined): number | undefined {
  const price = quote?.regularMarketPrice;
  return typeof price === "number" && Number.isFinite(price) ? price : undefined;
}

export function valueHolding(
  holding: Holding,
  bySymbol: ReadonlyMap<string, Quote>,
): ValuedHolding {
  const quote = bySymbol.get(holding.symbol);
  const shares = numberOrZero(holding.shares);
  const costBasis = numberOrZero(holding.costBasis);
  const price = finitePrice(quote);
  if (price === undefined) {
    return {
      holding,
      symbol: holding.symbol,
      shares,
      costBasis,
      currency: undefined,
      price: undefined,
      marketValue: undefined,
      costTotal: undefined,
      gain: undefined,
      gainPct: undefined,
      usdRate: undefined,
      marketValueUsd: undefined,
      costTotalUsd: undefined,
    };
  }
  const currency = quote?.currency ?? "USD";
  const unit = currencyUnit(currency);
  const marketValue = (shares * price) / unit.perMajor;
  const costTotal = (shares * costBasis) / unit.perMajor;
  const gain = marketValue - costTotal;
  const rate = usdRate(unit.major, bySymbol);
  return {
    holding,
    symbol: holding.symbol,
    shares,
    costBasis,
    currency,
    price,
    marketValue,
    costTotal,
    gain,
    gainPct: costTotal > 0 ? (gain / costTotal) * 100 : 0,
    usdRate: rate,
    marketValueUsd: rate === undefined ? undefined : marketValue * rate,
    costTotalUsd: rate === undefined ? undefined : costTotal * rate,
  };
}

export function valueHoldings(
  holdings: readonly Holding[],
  quotes: readonly Quote[],
): ValuedHolding[] {
  const bySymbol = quotesBySymbol(quotes);
  return holdings.map((holding) => valueHolding(holding, bySymbol));
}

export function portfolioTotals(valued: readonly ValuedHolding[]): PortfolioTotals {
  let marketValue = 0;
  let cost = 0;
  let counted = 0;
  let up = 0;
  let down = 0;
  for (const row of valued) {
    if (row.marketValueUsd !== undefined && row.costTotalUsd !== undefined) {
      marketValue += row.marketValueUsd;
      cost += row.costTotalUsd;
      counted++;
    }
    if (row.gain === undefined) continue;
    if (row.gain > 0) up++;
    else if (row.gain < 0) down++;
  }
  if (counted === 0 && valued.length > 0) {
    return {
      marketValue: undefined,
      cost: undefined,
      gain: undefined,
      gainPct: undefined,
      up,
      down,
    };
  }
  const gain = marketValue - cost;
  return { marketValue, cost, gain, gainPct: cost > 0 ? (gain / cost) * 100 : 0, up, down };
}

/** What the totals leave out and why, once per symbol in holding order; absent when nothing. */
export function leftOutText(valued: readonly ValuedHolding[]): string | undefined {
  const reasons = new Map<string, string>();
  for (const row of valued) {
    if (row.price === undefined) reasons.set(row.symbol, "no price");
    else if (row.usdRate === undefined) reasons.set(row.symbol, "no FX rate");
  }
  if (reasons.size === 0) return undefined;
  const parts = [...reasons].map(([symbol, reason]) => `${symbol} (${reason})`);
  return `Left out of the totals: ${parts.join(", ")}.`;
}

/**
 * A holding's share of the total market value in US dollars, with one decimal; "—" when the total
 * is not positive or the holding is left out of it, so an unknown weight never reads as 0.0%.
 */
export function weightText(row: ValuedHolding, totalMarketValue: number | undefined): string {
  if (totalMarketValue === undefined || !(totalMarketValue > 0)) return EM_DASH;
  if (row.marketValueUsd === undefined) return EM_DASH;
  return `${((row.marketValueUsd / totalMarketValue) * 100).toFixed(1)}%`;
}
