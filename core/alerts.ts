import { fetchQuoteBatch, loadToken } from "./api";
import {
  isNotificationPermissionGranted,
  requestNotificationPermission,
  showNotification,
  storeEditItem,
  storeSetItem,
  type TextEdit,
} from "./host";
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
  text: string;
  alerts: readonly Alert[];
}

// The records of the alerts text last read or written. While the stored text is still the one
// these records come from, a read spares the parse of the whole list. The store is read on every
// call all the same, and only its text decides. The records never leave this module: callers get
// copies, so nothing they do can change what a later read sees.
let lastStored: StoredAlerts | null = null;

function readStoredAlerts(): StoredAlerts | null {
  let text: string | null;
  try {
    text = readText(ALERTS_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  if (lastStored !== null && lastStored.text === text) return lastStored;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  lastStored = { text, alerts: Array.isArray(value) ? value.filter(isAlertRecord) : [] };
  return lastStored;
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
  return copies(updateAlerts(new Map(ids.map((id) => [id, { lastFiredAt: now }]))));
}

type AlertChange = Partial<Pick<Alert, "lastFiredAt" | "side" | "firedDay">>;

/** Where `record`'s text starts in `text` at or after `from` as an element of the list, or -1. */
function findElement(text: string, record: string, from: number): number {
  for (let at = text.indexOf(record, from); at >= 0; at = text.indexOf(record, at + 1)) {
    const before = text[at - 1];
    const after = text[at + record.length];
    if ((before === "[" || before === ",") && (after === "," || after === "]")) return at;
  }
  return -1;
}

/**
 * Sets the fields given for each id on every alert with it, in one store write. Only the changed
 * records are serialised, each put in place of its own text in the stored text, and the store is
 * given only those edits where it can take them. A stored text that does not hold a record as the
 * JSON writer writes it is written afresh.
 */
function updateAlerts(changes: ReadonlyMap<string, AlertChange>): readonly Alert[] {
  const stored = readStoredAlerts();
  const alerts = stored?.alerts ?? [];
  const next = [...alerts];
  const edits: TextEdit[] = [];
  let spliced = stored !== null;
  let from = 0;
  alerts.forEach((alert, i) => {
    const change = changes.get(alert.id);
    if (change === undefined) return;
    next[i] = { ...alert, ...change };
    if (!spliced || stored === null) return;
    const removed = JSON.stringify(alert);
    const at = findElement(stored.text, removed, from);
    if (at < 0) {
      spliced = false;
      return;
    }
    edits.push({ at, removed, inserted: JSON.stringify(next[i]) });
    from = at + removed.length;
  });
  let text: string;
  if (spliced && stored !== null) {
    const pieces: string[] = [];
    let copied = 0;
    for (const edit of edits) {
      pieces.push(stored.text.slice(copied, edit.at), edit.inserted);
      copied = edit.at + edit.removed.length;
    }
    text = pieces.join("") + stored.text.slice(copied);
    storeEditItem(ALERTS_KEY, text, edits);
  } else {
    text = JSON.stringify(next);
    storeSetItem(ALERTS_KEY, text);
  }
  lastStored = { text, alerts: next };
  return next;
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
  // other pass can interleave between reading, notifying and marking.
  const fired: { alert: Alert; price: number }[] = [];
  const changes = new Map<string, AlertChange>();
  for (const alert of storedRecords()) {
    const seen = seenFor(alert.symbol);
    if (seen === null) continue;
    const { fires, change } = judgeAlert(alert, seen, now);
    if (fires) {
      fired.push({ alert, price: seen.price });
      changes.set(alert.id, { ...change, lastFiredAt: now });
    } else if (change !== UNCHANGED) {
      changes.set(alert.id, change);
    }
  }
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
    updateAlerts(changes);
  } catch {
    // The store refused the list with every marking at once: one at a time, each after its
    // notification, so that the pass ends at the first marking it refuses and no alert is
    // notified that stays unmarked for the next pass to notify again.
    for (const one of fired) {
      notify(one);
      try {
        updateAlerts(new Map([[one.alert.id, changes.get(one.alert.id) ?? {}]]));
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
