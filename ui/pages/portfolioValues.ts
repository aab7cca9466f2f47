import { currencyUnit, USD_RATE_SYMBOLS, usdRate } from "../../core/currency";
import type { Holding, Quote } from "../../core/records";
import { EM_DASH } from "../../core/format";

/**
 * A holding valued in its own currency: `price` and `costBasis` per share as quoted (pence for a
 * London listing), `marketValue`, `costTotal` and `gain` in the major currency. The US-dollar
 * figures feed the totals; a holding without a dollar rate counts 0 there.
 */
export interface ValuedHolding {
  holding: Holding;
  symbol: string;
  shares: number;
  costBasis: number;
  currency: string;
  price: number;
  marketValue: number;
  costTotal: number;
  gain: number;
  gainPct: number;
  usdRate: number | undefined;
  marketValueUsd: number;
  costTotalUsd: number;
}

export interface PortfolioTotals {
  marketValue: number;
  cost: number;
  gain: number;
  gainPct: number;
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

export function valueHolding(
  holding: Holding,
  bySymbol: ReadonlyMap<string, Quote>,
): ValuedHolding {
  const quote = bySymbol.get(holding.symbol);
  const currency = quote?.currency ?? "USD";
  const unit = currencyUnit(currency);
  const shares = numberOrZero(holding.shares);
  const costBasis = numberOrZero(holding.costBasis);
  const price = numberOrZero(quote?.regularMarketPrice);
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
    marketValueUsd: rate === undefined ? 0 : marketValue * rate,
    costTotalUsd: rate === undefined ? 0 : costTotal * rate,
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
  let up = 0;
  let down = 0;
  for (const row of valued) {
    marketValue += row.marketValueUsd;
    cost += row.costTotalUsd;
    if (row.gain > 0) up++;
    else if (row.gain < 0) down++;
  }
  const gain = marketValue - cost;
  return { marketValue, cost, gain, gainPct: cost > 0 ? (gain / cost) * 100 : 0, up, down };
}

/**
 * A holding's share of the total market value in US dollars, with one decimal; "—" when the total
 * is not positive or the holding has no dollar rate, so an unknown weight never reads as 0.0%.
 */
export function weightText(row: ValuedHolding, totalMarketValue: number): string {
  if (!(totalMarketValue > 0) || row.usdRate === undefined) return EM_DASH;
  return `${((row.marketValueUsd / totalMarketValue) * 100).toFixed(1)}%`;
}
