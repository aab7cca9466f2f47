import { currencyUnit, usdRate } from "../../core/currency";
import type { ChartPoint, Holding, Quote } from "../../core/records";
import type { ChartRange } from "../../core/marketTerms";
import type { Position, Transaction } from "../../core/ledger";

/** The base currencies offered; each has a pair against the dollar in the rate request. */
export const BASE_CURRENCIES = [
  "USD",
  "EUR",
  "GBP",
  "CHF",
  "JPY",
  "CAD",
  "AUD",
  "SEK",
  "NOK",
  "DKK",
  "HKD",
] as const;

/**
 * The open positions as the holdings table takes them. The ledger keeps amounts in the major
 * currency it names; a listing quoted in a minor unit (pence) shows its cost per share in that
 * unit, as its price is.
 */
export function positionHoldings(
  positions: readonly Position[],
  bySymbol: ReadonlyMap<string, Quote>,
): Holding[] {
  return positions
    .filter((position) => position.quantity > 0)
    .map((position) => {
      const unit = currencyUnit(bySymbol.get(position.symbol)?.currency);
      const perShare =
        unit.major === position.currency.toUpperCase()
          ? position.averageCost * unit.perMajor
          : position.averageCost;
      return {
        id: position.symbol,
        symbol: position.symbol,
        shares: position.quantity,
        costBasis: perShare,
      };
    });
}

/** How many of `base` one of `major` buys at the quoted pair rates; absent without a rate. */
export function baseRate(
  major: string,
  base: string,
  bySymbol: ReadonlyMap<string, Quote>,
): number | undefined {
  const from = usdRate(major.toUpperCase(), bySymbol);
  const to = usdRate(base, bySymbol);
  return from === undefined || to === undefined ? undefined : from / to;
}

/**
 * What the ledger adds up to besides the open positions, in the base currency: realised P/L,
 * dividends and fees, and the day change of the open shares from each quote's previous close.
 * A figure is absent when a position it needs has no rate (or, for the day change, no quote).
 */
export interface LedgerTotals {
  realised: number | undefined;
  dividends: number | undefined;
  fees: number | undefined;
  dayChange: number | undefined;
  dayChangePct: number | undefined;
}

function dayMove(quote: Quote | undefined): number | undefined {
  const price = quote?.regularMarketPrice;
  const previous = quote?.regularMarketPreviousClose;
  if (typeof price === "number" && typeof previous === "number" && Number.isFinite(price)) {
    if (Number.isFinite(previous) && previous > 0) return price - previous;
  }
  const change = quote?.regularMarketChange;
  return typeof change === "number" && Number.isFinite(change) ? change : undefined;
}

export function ledgerTotals(
  positions: readonly Position[],
  bySymbol: ReadonlyMap<string, Quote>,
  base: string,
): LedgerTotals {
  let realised: number | undefined = 0;
  let dividends: number | undefined = 0;
  let fees: number | undefined = 0;
  let dayChange: number | undefined = 0;
  let previousValue = 0;
  for (const position of positions) {
    const rate = baseRate(position.currency, base, bySymbol);
    if (rate === undefined) {
      if (position.realised !== 0) realised = undefined;
      if (position.dividends !== 0) dividends = undefined;
      if (position.fees !== 0) fees = undefined;
    } else {
      if (realised !== undefined) realised += position.realised * rate;
      if (dividends !== undefined) dividends += position.dividends * rate;
      if (fees !== undefined) fees += position.fees * rate;
    }
    if (position.quantity <= 0 || dayChange === undefined) continue;
    const quote = bySymbol.get(position.symbol);
    const move = dayMove(quote);
    const price = quote?.regularMarketPrice;
    const unit = currencyUnit(quote?.currency);
    const quoteRate = baseRate(unit.major, base, bySymbol);
    if (move === undefined || typeof price !== "number" || quoteRate === undefined) {
      dayChange = undefined;
      continue;
    }
    dayChange += ((position.quantity * move) / unit.perMajor) * quoteRate;
    previousValue += ((position.quantity * (price - move)) / unit.perMajor) * quoteRate;
  }
  const dayChangePct =
    dayChange === undefined || !(previousValue > 0) ? undefined : (dayChange / previousValue) * 100;
  return { realised, dividends, fees, dayChange, dayChangePct };
}

/** The newest first, those of one date in the reverse of their order of entry. */
export function newestFirst(transactions: readonly Transaction[]): Transaction[] {
  return [...transactions].sort((a, b) =>
    a.date === b.date ? b.id - a.id : a.date < b.date ? 1 : -1,
  );
}

export interface TransactionFilter {
  symbol: string;
  type: Transaction["type"] | "";
}

export function filterTransactions(
  transactions: readonly Transaction[],
  filter: TransactionFilter,
): Transaction[] {
  const symbol = filter.symbol.trim().toUpperCase();
  return transactions.filter(
    (t) =>
      (symbol === "" || t.symbol.includes(symbol)) &&
      (filter.type === "" || t.type === filter.type),
  );
}

const DAY_SECONDS = 86_400;

/** Epoch seconds of midnight UTC at a YYYY-MM-DD date. */
export function dateSeconds(date: string): number {
  return Date.parse(`${date}T00:00:00Z`) / 1000;
}

/** The shortest chart range whose closes reach back to `first` (YYYY-MM-DD), daily where it can. */
export function historyRange(first: string, nowSeconds: number): ChartRange {
  const days = (nowSeconds - dateSeconds(first)) / DAY_SECONDS;
  if (days <= 180) return "6mo";
  if (days <= 360) return "1y";
  if (days <= 5 * 365) return "5y";
  return "max";
}

/** The pair charts that carry a currency's dollar rate over time, either way round. */
export function rateChartSymbols(major: string): [string, string] {
  return [`${major}USD=X`, `USD${major}=X`];
}

export interface HistoryInput {
  transactions: readonly Transaction[];
  /** Each symbol's daily closes, oldest first, in the quote's unit. */
  closes: ReadonlyMap<string, readonly ChartPoint[]>;
  /** Each symbol's quote unit divisor (100 for pence); 1 when not known. */
  perMajor: ReadonlyMap<string, number>;
  /** Dollars per one of each currency over time, oldest first; the dollar needs none. */
  usdRates: ReadonlyMap<string, readonly ChartPoint[]>;
  base: string;
}

export interface HistoryPoint {
  /** Epoch seconds. */
  t: number;
  value: number;
  cost: number;
}

// The last close at or before `t` in a series walked forwards; the cursor only moves on.
class Cursor {
  #index = -1;
  constructor(readonly points: readonly ChartPoint[]) {}
  at(t: number): number | undefined {
    while (this.#index + 1 < this.points.length && this.points[this.#index + 1].t <= t) {
      this.#index++;
    }
    for (let i = this.#index; i >= 0; i--) {
      const close = this.points[i].c;
      if (typeof close === "number" && Number.isFinite(close)) return close;
    }
    return undefined;
  }
}

interface Holdings {
  quantity: number;
  cost: number;
  currency: string;
}

/**
 * The portfolio's value and open cost at each close from its first transaction on, in the base
 * currency at each day's rates: the shares held at the end of each date (average cost, as the
 * service counts them) at that day's close. A day on which a held symbol has no close yet, or a
 * currency no rate, is left out rather than drawn too low.
 */
export function valueHistory(input: HistoryInput): HistoryPoint[] {
  const ordered = [...input.transactions].sort((a, b) =>
    a.date === b.date ? a.id - b.id : a.date < b.date ? -1 : 1,
  );
  if (ordered.length === 0) return [];
  const start = dateSeconds(ordered[0].date);
  const times = new Set<number>();
  for (const symbol of new Set(ordered.map((t) => t.symbol))) {
    for (const point of input.closes.get(symbol) ?? []) if (point.t >= start) times.add(point.t);
  }
  const grid = [...times].sort((a, b) => a - b);
  const closes = new Map<string, Cursor>();
  for (const [symbol, points] of input.closes) closes.set(symbol, new Cursor(points));
  const rates = new Map<string, Cursor>();
  for (const [major, points] of input.usdRates) rates.set(major, new Cursor(points));
  const usdAt = (major: string, t: number): number | undefined =>
    major === "USD" ? 1 : rates.get(major)?.at(t);

  const held = new Map<string, Holdings>();
  const out: HistoryPoint[] = [];
  let next = 0;
  for (const t of grid) {
    const day = new Date(t * 1000).toISOString().slice(0, 10);
    while (next < ordered.length && ordered[next].date <= day) {
      apply(held, ordered[next]);
      next++;
    }
    const baseUsd = usdAt(input.base, t);
    if (baseUsd === undefined) continue;
    let value = 0;
    let cost = 0;
    let whole = true;
    for (const [symbol, h] of held) {
      if (h.quantity <= 0) continue;
      const close = closes.get(symbol)?.at(t);
      const usd = usdAt(h.currency, t);
      if (close === undefined || usd === undefined) {
        whole = false;
        break;
      }
      const rate = usd / baseUsd;
      value += ((h.quantity * close) / (input.perMajor.get(symbol) ?? 1)) * rate;
      cost += h.cost * rate;
    }
    if (whole) out.push({ t, value, cost });
  }
  return out;
}

function apply(held: Map<string, Holdings>, t: Transaction): void {
  let h = held.get(t.symbol);
  if (h === undefined) {
    h = { quantity: 0, cost: 0, currency: t.currency.toUpperCase() };
    held.set(t.symbol, h);
  }
  switch (t.type) {
    case "buy":
      h.quantity += t.quantity;
      h.cost += t.quantity * t.price;
      break;
    case "sell": {
      const average = h.quantity > 0 ? h.cost / h.quantity : 0;
      const left = Math.max(0, h.quantity - t.quantity);
      h.cost = left > 0 ? h.cost - average * t.quantity : 0;
      h.quantity = left;
      break;
    }
    case "split":
      h.quantity *= t.ratio;
      break;
    case "dividend":
    case "fee":
      break;
  }
}
