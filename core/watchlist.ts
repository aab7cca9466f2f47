import { addWatchlistItem, fetchWatchlistItems, removeWatchlistItem } from "./api";
import { WATCHLIST_KEY, readJson, writeJson } from "./store";
import { normaliseSymbol, symbolKey } from "./symbol";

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

function checked(text: string): string {
  const symbol = normaliseSymbol(text);
  if (symbol === undefined) throw new Error("Enter a valid symbol");
  return symbol;
}

export function saveLocalWatchlist(symbols: readonly string[]): void {
  writeJson(WATCHLIST_KEY, normalisedSymbols(symbols));
}

export function addLocalSymbol(symbol: string): string[] {
  const next = normalisedSymbols([...loadLocalWatchlist(), checked(symbol)]);
  writeJson(WATCHLIST_KEY, next);
  return next;
}

export function removeLocalSymbol(symbol: string): string[] {
  const target = symbolKey(symbol);
  const next = loadLocalWatchlist().filter((entry) => entry !== target);
  writeJson(WATCHLIST_KEY, next);
  return next;
}

export async function addToWatchlist(symbol: string, signedIn: boolean): Promise<void> {
  if (signedIn) await addWatchlistItem(checked(symbol));
  else addLocalSymbol(symbol);
}

export async function removeFromWatchlist(symbol: string, signedIn: boolean): Promise<void> {
  if (signedIn) await removeWatchlistItem(symbolKey(symbol));
  else removeLocalSymbol(symbol);
}

export async function isInWatchlist(symbol: string, signedIn: boolean): Promise<boolean> {
  const target = symbolKey(symbol);
  if (!signedIn) return loadLocalWatchlist().includes(target);
  try {
    const items = await fetchWatchlistItems();
    return items.some(
      (item) => typeof item?.symbol === "string" && symbolKey(item.symbol) === target,
    );
  } catch {
    return false;
  }
}
