import { fetchQuoteBatch, loadToken } from "./api";
import {
  isNotificationPermissionGranted,
  requestNotificationPermission,
  showNotification,
  storeEditItem,
  storeSetItem,
  type TextEdit,
} from "./host";
import { type ParsedList, parseList, replaceElements, writeList } from "./jsonList";
import type { Quote } from "./records";
import {
  ALERTS_KEY,
  REMOVED_ALERTS_KEY,
  loadSettings,
  readJson,
  readText,
  writeJson,
} from "./store";
import { symbolKey } from "./symbol";

/**
 * "above" and "below" hold at or beyond the target on every pass (the first kinds, and what
 * stored alerts of the first format are); the crossing kinds fire when a price at or beyond the
 * target follows one short of it; "moves" fires once a trading day when the day's change reaches
 * `price` percent either way.
 */
export type AlertDirection = "above" | "below" | "crossesAbove" | "crossesBelow" | "moves";

export const ALERT_DIRECTIONS: readonly AlertDirection[] = [
  "crossesAbove",
  "crossesBelow",
  "above",
  "below",
  "moves",
];

export const ALERT_DIRECTION_LABELS: Record<AlertDirection, string> = {
  crossesAbove: "crosses above",
  crossesBelow: "crosses below",
  above: "is above",
  below: "is below",
  moves: "moves ±X % on the day",
};

export type PriceSide = "above" | "below";

export interface Alert {
  symbol: string;
  direction: AlertDirection | string;
  /** The target: a price, or for "moves" a change in percent. */
  price: number;
  id: string;
  createdAt: number;
  lastFiredAt?: number;
  /** Crossing kinds: the side of the target that the latest price seen was on. */
  side?: PriceSide;
  /** "moves": the trading day (YYYY-MM-DD) of the latest notification. */
  firedDay?: string;
  /** The id of the account that has confirmed storing the alert. */
  syncedTo?: string;
  /** When storing the alert on the account last failed; the next sync tries again. */
  syncFailedAt?: number;
  /** The service's reason for refusing the alert; it stays on this machine only. */
  syncRefused?: string;
}

function isCrossing(direction: string): direction is "crossesAbove" | "crossesBelow" {
  return direction === "crossesAbove" || direction === "crossesBelow";
}

/** Which side of a crossing alert's target a price lies on; the target itself counts as beyond. */
export function sideOf(alert: Pick<Alert, "direction" | "price">, price: number): PriceSide {
  if (alert.direction === "crossesBelow") return price <= alert.price ? "below" : "above";
  return price >= alert.price ? "above" : "below";
}

/** A crossing alert whose latest price is already beyond its target waits for it to come back. */
export function waitingText(alert: Alert): string | undefined {
  if (!isCrossing(alert.direction) || alert.side === undefined) return undefined;
  if (typeof alert.lastFiredAt === "number" && alert.lastFiredAt !== 0) return undefined;
  const beyond = alert.direction === "crossesAbove" ? "above" : "below";
  return alert.side === beyond ? `waiting: price already ${beyond}` : undefined;
}

/** The alert's condition as its row and its notification read it. */
export function conditionText(alert: Pick<Alert, "direction" | "price">): string {
  const target = String(alert.price);
  switch (alert.direction) {
    case "crossesAbove":
      return `crosses above ${target}`;
    case "crossesBelow":
      return `crosses below ${target}`;
    case "above":
      return `is above ${target}`;
    case "below":
      return `is below ${target}`;
    case "moves":
      return `moves \u00b1${target} % on the day`;
    default:
      return `${alert.direction} ${target}`;
  }
}

export const ALERT_COOLDOWN_MS = 4 * 60 * 60 * 1000;
export const MIN_REFRESH_SECONDS = 15;
// Timers treat a longer delay as 1 ms, which would turn a huge stored interval into a storm of
// requests.
const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

function isAlertRecord(value: unknown): value is Alert {
  return (
    typeof value === "object" &&
    value !== null &&
    !Array.isArray(value) &&
    typeof (value as { symbol?: unknown }).symbol === "string"
  );
}

interface StoredAlerts {
  list: ParsedList;
  /** The list's alert records, and the index of each among the list's elements. */
  alerts: readonly Alert[];
  elements: readonly number[];
}

// The alerts text last read or written, taken apart. While the stored text is still that one, a
// read spares any parse. The store is read on every call all the same, and only its text decides.
// The records never leave this module: callers get copies, so nothing they do can change what a
// later read sees.
let lastStored: StoredAlerts | null = null;
// The list last read from a text another writer left. When the text changed, only the records
// whose texts differ from this list's are parsed. A text this module wrote is a rope of the one it
// was made from and its changed records, and comparing with it would copy it into one piece.
let lastRead: ParsedList | null = null;

function storedAlerts(list: ParsedList): StoredAlerts {
  const alerts: Alert[] = [];
  const elements: number[] = [];
  list.values.forEach((value, i) => {
    if (!isAlertRecord(value)) return;
    alerts.push(value);
    elements.push(i);
  });
  lastStored = { list, alerts, elements };
  return lastStored;
}

function readStoredAlerts(): StoredAlerts | null {
  let text: string | null;
  try {
    text = readText(ALERTS_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  if (lastStored !== null && lastStored.list.text === text) return lastStored;
  const list = parseList(text, lastRead);
  if (list === null) return null;
  lastRead = list;
  return storedAlerts(list);
}

/** The stored records, shared: for reading only. */
function storedRecords(): readonly Alert[] {
  return readStoredAlerts()?.alerts ?? [];
}

function copies(alerts: readonly Alert[]): Alert[] {
  return alerts.map((alert) => ({ ...alert }));
}

/** The stored alerts; a stored value that is not a list reads as no alerts. */
export function loadAlerts(): Alert[] {
  return copies(readStoredAlerts()?.alerts ?? []);
}

export function saveAlerts(alerts: readonly Alert[]): void {
  writeJson(ALERTS_KEY, alerts);
}

/**
 * Appends a new alert. `lastPrice`, when the caller knows it, tells a crossing alert at once
 * which side of its target the price is on, so that one already beyond it waits.
 */
export function createAlert(
  symbol: string,
  direction: AlertDirection,
  price: number,
  lastPrice?: number,
): Alert[] {
  const alert: Alert = {
    symbol: symbolKey(symbol),
    direction,
    price,
    id: crypto.randomUUID(),
    createdAt: Date.now(),
  };
  if (isCrossing(direction) && typeof lastPrice === "number" && Number.isFinite(lastPrice)) {
    alert.side = sideOf(alert, lastPrice);
  }
  const next = [...loadAlerts(), alert];
  saveAlerts(next);
  return next;
}

/** Stores what `change` makes of the stored alerts, read at once before it, and returns it. */
export function changeAlerts(change: (alerts: Alert[]) => Alert[]): Alert[] {
  const next = change(loadAlerts());
  saveAlerts(next);
  return copies(next);
}

/** The ids of alerts deleted here that the account may still hold. */
export function loadRemovedAlertIds(): string[] {
  const stored = readJson(REMOVED_ALERTS_KEY, []);
  return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === "string") : [];
}

export function saveRemovedAlertIds(ids: readonly string[]): void {
  writeJson(REMOVED_ALERTS_KEY, [...new Set(ids)]);
}

export function deleteAlert(id: string): Alert[] {
  const alerts = loadAlerts();
  // Signed in, even an alert not yet confirmed may be on its way to the account: the next sync
  // removes it there too, and never brings it back meanwhile.
  if (alerts.some((alert) => alert.id === id && (alert.syncedTo ?? loadToken()) !== undefined)) {
    saveRemovedAlertIds([...loadRemovedAlertIds(), id]);
  }
  const next = alerts.filter((alert) => alert.id !== id);
  saveAlerts(next);
  return next;
}

/** Clears `lastFiredAt` on every alert with that `id`, so the next pass may notify it again. */
export function rearmAlert(id: string): Alert[] {
  const next = loadAlerts().map((alert) => {
    if (alert.id !== id) return alert;
    const armed = { ...alert };
    delete armed.lastFiredAt;
    return armed;
  });
  saveAlerts(next);
  return next;
}

export function markAlertFired(id: string): Alert[] {
  return markAlertsFired([id]);
}

/** Marks every alert whose id is listed as fired now, in one store write. */
export function markAlertsFired(ids: readonly string[]): Alert[] {
  const now = Date.now();
  const stored = readStoredAlerts();
  const listed = new Set(ids);
  const changes = new Map<number, AlertChange>();
  stored?.alerts.forEach((alert, i) => {
    if (listed.has(alert.id)) changes.set(i, { lastFiredAt: now });
  });
  return copies(updateAlerts(stored, changes));
}

type AlertChange = Partial<Pick<Alert, "lastFiredAt" | "side" | "firedDay">>;

/**
 * The stored list with the alerts at `places` (in order) replaced by those of `alerts`, each
 * serialised in place of its own text, and the edits that make it of the stored text; null when
 * the stored text does not hold one of them as the JSON writer writes it.
 */
function splicedList(
  stored: StoredAlerts,
  places: readonly number[],
  alerts: readonly Alert[],
): { list: ParsedList; edits: TextEdit[] } | null {
  const { list } = stored;
  if (list.spans === null) return null;
  const { starts, ends } = list.spans;
  const values = [...list.values];
  const replaced: { index: number; text: string }[] = [];
  const edits: TextEdit[] = [];
  for (const place of places) {
    const element = stored.elements[place];
    const removed = JSON.stringify(stored.alerts[place]);
    const at = starts[element];
    if (list.text.slice(at, ends[element]) !== removed) return null;
    const inserted = JSON.stringify(alerts[place]);
    values[element] = alerts[place];
    replaced.push({ index: element, text: inserted });
    edits.push({ at, removed, inserted });
  }
  return { list: replaceElements(list, list.spans, values, replaced), edits };
}

/**
 * Sets the fields given for the stored alerts at the given places among `stored.alerts`, in one
 * store write. Only the changed records are serialised, each put in place of its own text in the
 * stored text, and the store is given only those edits where it can take them. A stored text that
 * does not hold a record as the JSON writer writes it is written afresh.
 */
function updateAlerts(
  stored: StoredAlerts | null,
  changes: ReadonlyMap<number, AlertChange>,
): readonly Alert[] {
  const alerts = stored === null ? [] : [...stored.alerts];
  const places = [...changes.keys()].sort((a, b) => a - b);
  for (const place of places) alerts[place] = { ...alerts[place], ...changes.get(place) };
  if (stored !== null) {
    const spliced = splicedList(stored, places, alerts);
    if (spliced !== null) {
      storeEditItem(ALERTS_KEY, spliced.list.text, spliced.edits);
      lastStored = { list: spliced.list, alerts, elements: stored.elements };
      return alerts;
    }
  }
  const written = writeList(alerts);
  storeSetItem(ALERTS_KEY, written.text);
  return storedAlerts(written).alerts;
}

export async function ensureNotificationPermission(): Promise<boolean> {
  try {
    if (await isNotificationPermissionGranted()) return true;
    return (await requestNotificationPermission()) === "granted";
  } catch {
    return false;
  }
}

/** The trading day of a quote: its market time's UTC date, else today's. */
function tradingDay(marketTime: unknown, now: number): string {
  const at =
    typeof marketTime === "number" && Number.isFinite(marketTime) ? marketTime * 1000 : now;
  return new Date(at).toISOString().slice(0, 10);
}

interface Seen {
  price: number;
  changePercent: unknown;
  /** The quote's trading day (YYYY-MM-DD). */
  day: string;
}

// What most alerts make of most quotes, shared: a pass over many alerts allocates nothing for them.
const UNCHANGED: AlertChange = Object.freeze({});
const NOTHING = Object.freeze({ fires: false, change: UNCHANGED });

/**
 * What one quote does to an alert: whether it is notified, and what it keeps of what it saw
 * (UNCHANGED when nothing). A crossing alert without a side yet (made without a price) takes its
 * first price's side and fires only on a later one.
 */
export function judgeAlert(
  alert: Alert,
  seen: Seen,
  now: number,
): { fires: boolean; change: AlertChange } {
  const { price } = seen;
  if (alert.direction === "moves") {
    const pct = seen.changePercent;
    const fires =
      typeof pct === "number" && Math.abs(pct) >= alert.price && alert.firedDay !== seen.day;
    return fires ? { fires, change: { firedDay: seen.day } } : NOTHING;
  }
  if (isCrossing(alert.direction)) {
    const side = sideOf(alert, price);
    const beyond = alert.direction === "crossesAbove" ? "above" : "below";
    const crossed = side === beyond && alert.side !== undefined && alert.side !== beyond;
    const fires = crossed && !coolingDown(alert, now);
    if (side === alert.side) return fires ? { fires, change: UNCHANGED } : NOTHING;
    return { fires, change: { side } };
  }
  const holds = alert.direction === "above" ? price >= alert.price : price <= alert.price;
  return holds && !coolingDown(alert, now) ? { fires: true, change: UNCHANGED } : NOTHING;
}

function coolingDown(alert: Alert, now: number): boolean {
  return (
    typeof alert.lastFiredAt === "number" &&
    alert.lastFiredAt !== 0 &&
    now - alert.lastFiredAt < ALERT_COOLDOWN_MS
  );
}

/** Told the quotes of each pass that asked for them (absent when the request failed). */
export type AlertPassListener = (quotes: readonly Quote[] | undefined) => void;

const passListeners = new Set<AlertPassListener>();

/**
 * Calls `listener` at the end of every pass that asked for quotes, once its firings are stored, so
 * that a page showing the alerts can show those firings and prices as soon as they are known.
 * Returns the function that stops the calls.
 */
export function onAlertPass(listener: AlertPassListener): () => void {
  passListeners.add(listener);
  return () => passListeners.delete(listener);
}

/** One pass: fresh quotes for the stored alerts, a notification for each alert that holds. */
export async function checkAlerts(): Promise<void> {
  const asked = storedRecords();
  if (asked.length === 0) return;
  if (!(await ensureNotificationPermission())) return;
  const symbols = new Set<string>();
  for (const alert of asked) symbols.add(alert.symbol);
  const reply = await fetchQuoteBatch([...symbols]);
  try {
    fireAlerts(reply ?? []);
  } finally {
    for (const listener of [...passListeners]) listener(reply);
  }
}

function fireAlerts(quotes: readonly Quote[]): void {
  const prices = new Map<string, Quote>();
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") prices.set(symbolKey(quote.symbol), quote);
  }
  const now = Date.now();
  // What each symbol's quote shows, by the symbol's text as the alerts store it: many alerts
  // share a symbol, and its key and trading day are worked out once.
  const seenBySymbol = new Map<string, Seen | null>();
  const seenFor = (symbol: string): Seen | null => {
    let seen = seenBySymbol.get(symbol);
    if (seen === undefined) {
      const quote = prices.get(symbolKey(symbol));
      const price = quote?.regularMarketPrice;
      seen =
        typeof price === "number"
          ? {
              price,
              changePercent: quote?.regularMarketChangePercent,
              day: tradingDay(quote?.regularMarketTime, now),
            }
          : null;
      seenBySymbol.set(symbol, seen);
    }
    return seen;
  };
  // The alerts as they are stored now, not as they were before the wait: another pass may have
  // marked one in the meantime, or the user deleted it. From here to the end nothing waits, so no
  // other pass can interleave between reading, notifying and marking, and each alert keeps its
  // place among the stored ones.
  const stored = readStoredAlerts();
  const fired: { alert: Alert; price: number; place: number }[] = [];
  const changes = new Map<number, AlertChange>();
  stored?.alerts.forEach((alert, place) => {
    const seen = seenFor(alert.symbol);
    if (seen === null) return;
    const { fires, change } = judgeAlert(alert, seen, now);
    if (fires) {
      fired.push({ alert, price: seen.price, place });
      changes.set(place, { ...change, lastFiredAt: now });
    } else if (change !== UNCHANGED) {
      changes.set(place, change);
    }
  });
  if (changes.size === 0) return;
  const notify = ({ alert, price }: { alert: Alert; price: number }) => {
    showNotification({
      title: notificationTitle(alert),
      body: `Now ${price.toFixed(2)} \u2014 alert triggered.`,
      symbol: symbolKey(alert.symbol),
    }).catch(() => undefined);
  };
  // Every firing and every side seen of the pass in one store write.
  try {
    updateAlerts(stored, changes);
  } catch {
    // The store refused the list with every marking at once: one at a time, each after its
    // notification, so that the pass ends at the first marking it refuses and no alert is
    // notified that stays unmarked for the next pass to notify again.
    for (const one of fired) {
      notify(one);
      try {
        updateAlerts(readStoredAlerts(), new Map([[one.place, changes.get(one.place) ?? {}]]));
      } catch {
        return;
      }
    }
    return;
  }
  fired.forEach(notify);
}

// The first kinds keep the title they always had: the stored direction word and the target.
function notificationTitle(alert: Alert): string {
  if (alert.direction === "above" || alert.direction === "below") {
    return `${alert.symbol} ${alert.direction} ${String(alert.price)}`;
  }
  return `${alert.symbol} ${conditionText(alert)}`;
}

let engineTimer: ReturnType<typeof setInterval> | null = null;

export function stopAlertEngine(): void {
  if (engineTimer !== null) {
    clearInterval(engineTimer);
    engineTimer = null;
  }
}

/**
 * The user's refresh interval in milliseconds, never under the engine's minimum: the alert engine
 * and every page that shows live prices tick at it.
 */
export function refreshIntervalMs(seconds: number = loadSettings().refreshSeconds): number {
  const wanted = Number.isFinite(seconds)
    ? Math.max(MIN_REFRESH_SECONDS, seconds)
    : MIN_REFRESH_SECONDS;
  return Math.min(wanted * 1000, MAX_TIMER_DELAY_MS);
}

/** A pass now, between the engine's ticks, for alerts that came from elsewhere; none when stopped. */
export function checkAlertsNow(): void {
  if (engineTimer !== null) void checkAlerts();
}

export function startAlertEngine(): void {
  stopAlertEngine();
  const interval = refreshIntervalMs();
  void checkAlerts();
  engineTimer = setInterval(() => void checkAlerts(), interval);
}
