import { fetchQuotes } from "./api";
import {
  isNotificationPermissionGranted,
  requestNotificationPermission,
  showNotification,
  storeSetItem,
} from "./host";
import { ALERTS_KEY, loadSettings, readText, writeJson } from "./store";

export type AlertDirection = "above" | "below";

export interface Alert {
  symbol: string;
  direction: AlertDirection | string;
  price: number;
  id: string;
  createdAt: number;
  lastFiredAt?: number;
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
  // Each record's JSON text, made by the first marking that writes this list.
  parts?: readonly string[];
}

// The records of the alerts text last read or written. A pass that fires many alerts reads and
// writes the whole list once per alert; while the stored text is still the one these records come
// from, they spare a parse of the list per read and all but one record's serialisation per write.
// The store is read on every call all the same, and only its text decides. The records never
// leave this module: callers get copies, so nothing they do can change what a later read sees.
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

export function createAlert(symbol: string, direction: AlertDirection, price: number): Alert[] {
  const alert: Alert = {
    symbol: symbol.toUpperCase(),
    direction,
    price,
    id: crypto.randomUUID(),
    createdAt: Date.now(),
  };
  const next = [...loadAlerts(), alert];
  saveAlerts(next);
  return next;
}

export function deleteAlert(id: string): Alert[] {
  const next = loadAlerts().filter((alert) => alert.id !== id);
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
  const fired = new Set(ids);
  const stored = readStoredAlerts();
  const alerts = stored?.alerts ?? [];
  const next = [...alerts];
  const parts = [...(stored?.parts ?? alerts.map((alert) => JSON.stringify(alert)))];
  alerts.forEach((alert, i) => {
    if (!fired.has(alert.id)) return;
    next[i] = { ...alert, lastFiredAt: now };
    parts[i] = JSON.stringify(next[i]);
  });
  // The same text as writeJson would write for `next`, joined from the records' own texts.
  const text = `[${parts.join(",")}]`;
  storeSetItem(ALERTS_KEY, text);
  lastStored = { text, alerts: next, parts };
  return copies(next);
}

export async function ensureNotificationPermission(): Promise<boolean> {
  try {
    if (await isNotificationPermissionGranted()) return true;
    return (await requestNotificationPermission()) === "granted";
  } catch {
    return false;
  }
}

function conditionHolds(alert: Alert, price: number): boolean {
  return alert.direction === "above" ? price >= alert.price : price <= alert.price;
}

function coolingDown(alert: Alert, now: number): boolean {
  return (
    typeof alert.lastFiredAt === "number" &&
    alert.lastFiredAt !== 0 &&
    now - alert.lastFiredAt < ALERT_COOLDOWN_MS
  );
}

/** One pass: fresh quotes for the stored alerts, a notification for each alert that holds. */
export async function checkAlerts(): Promise<void> {
  const asked = loadAlerts();
  if (asked.length === 0) return;
  if (!(await ensureNotificationPermission())) return;
  const symbols = [...new Set(asked.map((alert) => alert.symbol))];
  const quotes = await fetchQuotes(symbols);

  const prices = new Map<string, unknown>();
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") {
      prices.set(quote.symbol.toUpperCase(), quote.regularMarketPrice);
    }
  }
  // The alerts as they are stored now, not as they were before the wait: another pass may have
  // marked one in the meantime, or the user deleted it. From here to the end nothing waits, so no
  // other pass can interleave between reading, notifying and marking.
  const now = Date.now();
  const fired: { alert: Alert; price: number }[] = [];
  for (const alert of loadAlerts()) {
    const price = prices.get(alert.symbol.toUpperCase());
    if (typeof price !== "number") continue;
    if (conditionHolds(alert, price) && !coolingDown(alert, now)) fired.push({ alert, price });
  }
  if (fired.length === 0) return;
  const notify = ({ alert, price }: { alert: Alert; price: number }) => {
    showNotification({
      title: `${alert.symbol} ${alert.direction} ${String(alert.price)}`,
      body: `Now ${price.toFixed(2)} \u2014 alert triggered.`,
      symbol: alert.symbol.toUpperCase(),
    }).catch(() => undefined);
  };
  // Every firing of the pass in one store write: each write rewrites the whole list.
  try {
    markAlertsFired(fired.map(({ alert }) => alert.id));
  } catch {
    // The store refused the list with every marking at once: one at a time, each after its
    // notification, so that the pass ends at the first marking it refuses and no alert is
    // notified that stays unmarked for the next pass to notify again.
    for (const one of fired) {
      notify(one);
      try {
        markAlertFired(one.alert.id);
      } catch {
        return;
      }
    }
    return;
  }
  fired.forEach(notify);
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

export function startAlertEngine(): void {
  stopAlertEngine();
  const interval = refreshIntervalMs();
  void checkAlerts();
  engineTimer = setInterval(() => void checkAlerts(), interval);
}
