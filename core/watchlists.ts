import {
  addToSyncedList,
  createWatchlist,
  deleteWatchlist,
  fetchWatchlists,
  moveInSyncedList,
  removeFromSyncedList,
  renameWatchlist,
  type SyncedWatchlist,
} from "./api";
import { WATCHLIST_KEY, readJson, writeJson } from "./store";
import { normaliseSymbol, symbolKey } from "./symbol";
import { loadLocalWatchlist, normalisedSymbols } from "./watchlist";

/**
 * The local lists after the first, the names and ids of all of them, the list last added to and
 * the symbols offered to each account. The first list's symbols stay under "tarnvale:watchlist",
 * where every earlier version kept the one list.
 */
export const WATCHLISTS_KEY = "tarnvale:watchlists";
export const FIRST_LIST_NAME = "My watchlist";
export const MAX_LISTS = 50;
export const MAX_LIST_SYMBOLS = 500;
export const MAX_LIST_NAME_LENGTH = 60;

/** A named list, local or the account's; `id` is the service's number as text for the latter. */
export interface Watchlist {
  id: string;
  name: string;
  symbols: string[];
}

interface StoredList {
  id: string;
  name: string;
  symbols?: string[];
}

interface StoredLists {
  lists: StoredList[];
  nextId: number;
  lastLocal?: string;
  lastSynced?: string;
  offered?: Record<string, string[]>;
}

function isStringList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((entry) => typeof entry === "string");
}

function isStoredList(value: unknown): value is StoredList {
  if (typeof value !== "object" || value === null) return false;
  const list = value as Partial<StoredList>;
  return (
    typeof list.id === "string" &&
    typeof list.name === "string" &&
    (list.symbols === undefined || isStringList(list.symbols))
  );
}

function readStored(): StoredLists {
  const value = readJson(WATCHLISTS_KEY, null) as Partial<StoredLists> | null;
  const lists = Array.isArray(value?.lists) ? value.lists.filter(isStoredList) : [];
  const offered: Record<string, string[]> = {};
  if (typeof value?.offered === "object" && value.offered !== null) {
    for (const [email, symbols] of Object.entries(value.offered)) {
      if (isStringList(symbols)) offered[email] = symbols;
    }
  }
  return {
    lists: lists.length > 0 ? lists : [{ id: "local-0", name: FIRST_LIST_NAME }],
    nextId: typeof value?.nextId === "number" && value.nextId > 0 ? value.nextId : 1,
    lastLocal: typeof value?.lastLocal === "string" ? value.lastLocal : undefined,
    lastSynced: typeof value?.lastSynced === "string" ? value.lastSynced : undefined,
    offered,
  };
}

/** The local lists in their order; the first holds the one list that earlier versions kept. */
export function loadLocalLists(): Watchlist[] {
  const stored = readStored();
  return stored.lists.map((list, i) => ({
    id: list.id,
    name: list.name,
    symbols: i === 0 ? loadLocalWatchlist() : normalisedSymbols(list.symbols ?? []),
  }));
}

function saveLocalLists(lists: readonly Watchlist[], stored: StoredLists = readStored()): void {
  writeJson(WATCHLIST_KEY, lists[0]?.symbols ?? []);
  writeJson(WATCHLISTS_KEY, {
    ...stored,
    lists: lists.map((list, i) =>
      i === 0
        ? { id: list.id, name: list.name }
        : { id: list.id, name: list.name, symbols: list.symbols },
    ),
  });
}

function fromSynced(lists: readonly SyncedWatchlist[]): Watchlist[] {
  return lists.map((list) => ({
    id: String(list.id),
    name: list.name,
    symbols: (list.items ?? []).map((item) => item.symbol),
  }));
}

/** The lists of the mode: the account's from the service, else the local ones. */
export async function loadLists(signedIn: boolean): Promise<Watchlist[]> {
  return signedIn ? fromSynced(await fetchWatchlists()) : loadLocalLists();
}

// The local lists refuse what the service refuses, in the same words.
function checkedName(name: string, lists: readonly Watchlist[], except?: string): string {
  const trimmed = name.trim();
  if (trimmed === "") throw new Error("Enter a name for the list");
  if ([...trimmed].length > MAX_LIST_NAME_LENGTH) {
    throw new Error(`A list name must be at most ${MAX_LIST_NAME_LENGTH} characters`);
  }
  const key = trimmed.toLowerCase();
  if (lists.some((list) => list.id !== except && list.name.toLowerCase() === key)) {
    throw new Error(`A list named "${trimmed}" exists already`);
  }
  return trimmed;
}

function checkedSymbol(text: string): string {
  const symbol = normaliseSymbol(text);
  if (symbol === undefined) throw new Error("Enter a valid symbol");
  return symbol;
}

function localList(lists: Watchlist[], id: string): Watchlist {
  const list = lists.find((entry) => entry.id === id);
  if (list === undefined) throw new Error("No such watchlist");
  return list;
}

/** Makes a list, last of all; answers the lists after and the new one's id. */
export async function createList(
  signedIn: boolean,
  name: string,
): Promise<{ lists: Watchlist[]; id: string }> {
  if (signedIn) {
    const made = await createWatchlist(name.trim());
    return { lists: await loadLists(true), id: String(made.id) };
  }
  const stored = readStored();
  const lists = loadLocalLists();
  const checked = checkedName(name, lists);
  if (lists.length >= MAX_LISTS) {
    throw new Error(`At most ${MAX_LISTS} lists: delete one to make another`);
  }
  const id = `local-${stored.nextId}`;
  const next = [...lists, { id, name: checked, symbols: [] }];
  saveLocalLists(next, { ...stored, nextId: stored.nextId + 1 });
  return { lists: next, id };
}

export async function renameList(
  signedIn: boolean,
  id: string,
  name: string,
): Promise<Watchlist[]> {
  if (signedIn) {
    await renameWatchlist(Number(id), name.trim());
    return loadLists(true);
  }
  const lists = loadLocalLists();
  localList(lists, id).name = checkedName(name, lists, id);
  saveLocalLists(lists);
  return lists;
}

export async function deleteList(signedIn: boolean, id: string): Promise<Watchlist[]> {
  if (signedIn) {
    await deleteWatchlist(Number(id));
    return loadLists(true);
  }
  const lists = loadLocalLists();
  localList(lists, id);
  if (lists.length === 1) throw new Error("Keep at least one list");
  const next = lists.filter((list) => list.id !== id);
  saveLocalLists(next);
  return next;
}

export async function addToList(
  signedIn: boolean,
  id: string,
  symbol: string,
): Promise<Watchlist[]> {
  const upper = checkedSymbol(symbol);
  if (signedIn) {
    await addToSyncedList(Number(id), upper);
    return loadLists(true);
  }
  const lists = loadLocalLists();
  const list = localList(lists, id);
  if (list.symbols.includes(upper)) throw new Error(`${upper} is already in ${list.name}`);
  if (list.symbols.length >= MAX_LIST_SYMBOLS) {
    throw new Error(`A list holds at most ${MAX_LIST_SYMBOLS} symbols`);
  }
  list.symbols = [...list.symbols, upper];
  saveLocalLists(lists);
  return lists;
}

export async function removeFromList(
  signedIn: boolean,
  id: string,
  symbol: string,
): Promise<Watchlist[]> {
  if (signedIn) {
    await removeFromSyncedList(Number(id), symbol);
    return loadLists(true);
  }
  const lists = loadLocalLists();
  const list = localList(lists, id);
  const target = symbolKey(symbol);
  list.symbols = list.symbols.filter((entry) => entry !== target);
  saveLocalLists(lists);
  return lists;
}

/** The order after moving `symbol` just before `before`, or last without it. */
export function movedBefore(symbols: readonly string[], symbol: string, before?: string): string[] {
  const rest = symbols.filter((entry) => entry !== symbol);
  if (rest.length === symbols.length) return [...symbols];
  const at = before === undefined ? -1 : rest.indexOf(before);
  if (at < 0) return [...rest, symbol];
  return [...rest.slice(0, at), symbol, ...rest.slice(at)];
}

/**
 * Moves one symbol of a list: on the account only that symbol's place is sent, so that another
 * window's changes to the list meanwhile stay.
 */
export async function moveInList(
  signedIn: boolean,
  id: string,
  symbol: string,
  before?: string,
): Promise<Watchlist[]> {
  if (signedIn) {
    await moveInSyncedList(Number(id), symbol, before);
    return loadLists(true);
  }
  const lists = loadLocalLists();
  const list = localList(lists, id);
  list.symbols = movedBefore(list.symbols, symbol, before);
  saveLocalLists(lists);
  return lists;
}

/** Where `symbol` goes to move one place up (-1) or down (+1): the symbol it goes before. */
export function stepTarget(
  symbols: readonly string[],
  symbol: string,
  step: -1 | 1,
): { before: string | undefined } | undefined {
  const at = symbols.indexOf(symbol);
  if (at < 0) return undefined;
  if (step === -1) return at === 0 ? undefined : { before: symbols[at - 1] };
  if (at === symbols.length - 1) return undefined;
  return { before: symbols[at + 2] };
}

/** The list last added to in this mode, else the first. */
export function lastUsedList(
  signedIn: boolean,
  lists: readonly Watchlist[],
): Watchlist | undefined {
  const stored = readStored();
  const id = signedIn ? stored.lastSynced : stored.lastLocal;
  return lists.find((list) => list.id === id) ?? lists[0];
}

export function rememberList(signedIn: boolean, id: string): void {
  const stored = readStored();
  try {
    writeJson(
      WATCHLISTS_KEY,
      signedIn ? { ...stored, lastSynced: id } : { ...stored, lastLocal: id },
    );
  } catch {
    // Which list was used last is a convenience: a refused write costs nothing else.
  }
}

/**
 * The local symbols, of every local list in their order, that the account's first list lacks and
 * that were not offered to this account before.
 */
export function importOffer(email: string, accountLists: readonly Watchlist[]): string[] {
  const first = new Set(accountLists[0]?.symbols.map(symbolKey) ?? []);
  const offered = new Set(readStored().offered?.[email] ?? []);
  const local = loadLocalLists().flatMap((list) => list.symbols);
  return [...new Set(local)].filter((symbol) => !first.has(symbol) && !offered.has(symbol));
}

/** Records the answer to an offer, yes or no, so that it is not made again for these symbols. */
export function answerImportOffer(email: string, symbols: readonly string[]): void {
  const stored = readStored();
  const offered = { ...stored.offered, [email]: [...(stored.offered?.[email] ?? []), ...symbols] };
  writeJson(WATCHLISTS_KEY, { ...stored, offered });
}

/**
 * Adds the offered symbols to the account's first list, one at a time; one the list holds by
 * now is no failure. The local lists are left as they are.
 */
export async function acceptImportOffer(
  accountLists: readonly Watchlist[],
  symbols: readonly string[],
): Promise<Watchlist[]> {
  const first = accountLists[0];
  if (first === undefined) throw new Error("No such watchlist");
  for (const symbol of symbols) {
    try {
      await addToSyncedList(Number(first.id), symbol);
    } catch (err) {
      if (!(err instanceof Error && err.message.includes("is already in"))) throw err;
    }
  }
  return loadLists(true);
}
