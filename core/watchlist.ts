import { WATCHLIST_KEY, readJson } from "./store";
import { symbolKey } from "./symbol";

export const DEFAULT_WATCHLIST: readonly string[] = Object.freeze([
  "AAPL",
  "MSFT",
  "NVDA",
  "GOOGL",
  "TSLA",
]);

function isSymbolList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((entry) => typeof entry === "string");
}

/**
 * Symbols in their normal form, later repeats dropped. A stored text that is no symbol stays as it
 * stands, so that it can still be seen and removed.
 */
export function normalisedSymbols(symbols: readonly string[]): string[] {
  return [...new Set(symbols.map(symbolKey))];
}

/** The local list, or the default list while nothing usable is stored. */
export function loadLocalWatchlist(): string[] {
  const stored = readJson(WATCHLIST_KEY, null);
  return isSymbolList(stored) ? normalisedSymbols(stored) : [...DEFAULT_WATCHLIST];
}
