import { addWatchlistItem, fetchWatchlistItems, removeWatchlistItem } from "./api";
import { WATCHLIST_KEY, readJson, writeJson } from "./store";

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

/** The local list, or the default list while nothing usable is stored. */
export function loadLocalWatchlist(): string[] {
  const stored = readJson(WATCHLIST_KEY, null);
  return isSymbolList(stored) ? stored : [...DEFAULT_WATCHLIST];
}

function normalised(symbols: readonly string[]): string[] {
  return [...new Set(symbols.map((symbol) => symbol.toUpperCase()))];
}

export function saveLocalWatchlist(symbols: readonly string[]): void {
  writeJson(WATCHLIST_KEY, normalised(symbols));
}

export function addLocalSymbol(symbol: string): string[] {
  const next = normalised([...loadLocalWatchlist(), symbol.toUpperCase()]);
  writeJson(WATCHLIST_KEY, next);
  return next;
}

export function removeLocalSymbol(symbol: string): string[] {
  const target = symbol.toUpperCase();
  const next = normalised(loadLocalWatchlist()).filter((entry) => entry !== target);
  writeJson(WATCHLIST_KEY, next);
  return next;
}

export async function addToWatchlist(symbol: string, signedIn: boolean): Promise<void> {
  if (signedIn) await addWatchlistItem(symbol.toUpperCase());
  else addLocalSymbol(symbol);
}

export async function removeFromWatchlist(symbol: string, signedIn: boolean): Promise<void> {
  if (signedIn) await removeWatchlistItem(symbol.toUpperCase());
  else removeLocalSymbol(symbol);
}

export async function isInWatchlist(symbol: string, signedIn: boolean): Promise<boolean> {
  const target = symbol.toUpperCase();
  if (!signedIn) return loadLocalWatchlist().includes(target);
  try {
    const items = await fetchWatchlistItems();
    return items.some(
      (item) => typeof item?.symbol === "string" && item.symbol.toUpperCase() === target,
    );
  } catch {
    return false;
  }
}
