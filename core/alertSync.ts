import { ApiError, fetchSyncedAlerts, loadToken, putSyncedAlert, removeSyncedAlert } from "./api";
import {
  type Alert,
  changeAlerts,
  checkAlertsNow,
  loadAlerts,
  loadRemovedAlertIds,
  refreshIntervalMs,
  saveRemovedAlertIds,
} from "./alerts";
import { isRecord, type SyncedAlert } from "./records";
import { loadUser } from "./session";
import { normaliseSymbol } from "./symbol";

/**
 * Alerts follow a signed-in account: the service keeps what the user asked for, each machine keeps
 * its own copy, which its engine fires from whether or not the service answers, and what the
 * engine has seen of prices. A sync sends the removals made here, then every alert the account has
 * not confirmed, then takes the account's list:
 * - an alert the account holds is kept, with what this machine's engine saw of it;
 * - one confirmed by this account before and gone from its list was removed on another machine;
 * - one never confirmed by this account stays and is sent again by the next sync, so a sign-in
 *   adds this machine's alerts to the account's and nothing is lost;
 * - one only the account holds is added, unless it was removed here meanwhile.
 */

type SyncField = "syncedTo" | "syncFailedAt" | "syncRefused";

/** The account a sync works for: its id, or its email when the service gave no id. */
function signedInAccount(): string | undefined {
  if (loadToken() === undefined) return undefined;
  const user = loadUser();
  if (user === undefined) return undefined;
  const id = user.id;
  return typeof id === "number" || typeof id === "string" ? String(id) : user.email;
}

/** What the account keeps of an alert. */
export function syncedRecord(alert: Alert): SyncedAlert {
  return {
    id: alert.id,
    symbol: alert.symbol,
    direction: alert.direction,
    price: alert.price,
    createdAt: alert.createdAt,
  };
}

/** An alert of the account's list as this machine keeps it; nothing for a record it cannot use. */
export function alertFromAccount(value: unknown): Alert | undefined {
  if (!isRecord(value)) return undefined;
  const { id, symbol, direction, price, createdAt } = value;
  if (typeof id !== "string" || id === "" || typeof symbol !== "string") return undefined;
  const normal = normaliseSymbol(symbol);
  if (normal === undefined || typeof direction !== "string") return undefined;
  if (typeof price !== "number" || !Number.isFinite(price) || price <= 0) return undefined;
  if (typeof createdAt !== "number" || !Number.isFinite(createdAt)) return undefined;
  return { id, symbol: normal, direction, price, createdAt };
}

function withoutFields(alert: Alert, fields: readonly (keyof Alert)[]): Alert {
  const out = { ...alert };
  for (const field of fields) delete out[field];
  return out;
}

const SYNC_MARKS: readonly SyncField[] = ["syncFailedAt", "syncRefused"];
const ENGINE_STATE: readonly (keyof Alert)[] = ["side", "lastFiredAt", "firedDay"];

/** The alerts of this machine after the account's list `remote` for `account` has come. */
export function mergeAlerts(
  local: readonly Alert[],
  remote: readonly Alert[],
  account: string,
  removedHere: ReadonlySet<string>,
): Alert[] {
  const held = new Map(remote.map((alert) => [alert.id, alert]));
  const kept = new Set<string>();
  const out: Alert[] = [];
  for (const alert of local) {
    const theirs = held.get(alert.id);
    if (theirs !== undefined) {
      kept.add(alert.id);
      const same =
        theirs.symbol === alert.symbol &&
        theirs.direction === alert.direction &&
        theirs.price === alert.price;
      // Changed on another machine: what this engine saw was of another target.
      const base = same ? alert : { ...withoutFields(alert, ENGINE_STATE), ...theirs };
      out.push({ ...withoutFields(base, SYNC_MARKS), syncedTo: account });
    } else if (alert.syncedTo !== account) {
      out.push(alert);
    }
  }
  for (const alert of remote) {
    if (!kept.has(alert.id) && !removedHere.has(alert.id))
      out.push({ ...alert, syncedTo: account });
  }
  return out;
}

/** Sets or, when undefined, clears sync fields on the alerts with the given ids. */
function mark(ids: ReadonlySet<string>, fields: Partial<Pick<Alert, SyncField>>): void {
  changeAlerts((alerts) =>
    alerts.map((alert) => {
      if (!ids.has(alert.id)) return alert;
      const next: Alert = { ...alert };
      for (const [field, value] of Object.entries(fields) as [SyncField, unknown][]) {
        if (value === undefined) delete next[field];
        else (next as Record<SyncField, unknown>)[field] = value;
      }
      return next;
    }),
  );
}

async function sendRemovals(): Promise<void> {
  const present = new Set(loadAlerts().map((alert) => alert.id));
  for (const id of loadRemovedAlertIds()) {
    // An id still listed here lost its removal to a refused store write: it stays on the account.
    if (!present.has(id)) await removeSyncedAlert(id);
    saveRemovedAlertIds(loadRemovedAlertIds().filter((other) => other !== id));
  }
}

async function sendAlerts(account: string): Promise<void> {
  const unsent = loadAlerts().filter(
    (alert) => alert.syncedTo !== account && alert.syncRefused === undefined,
  );
  for (const [i, alert] of unsent.entries()) {
    try {
      await putSyncedAlert(syncedRecord(alert));
    } catch (error) {
      if (error instanceof ApiError && error.status === 400) {
        mark(new Set([alert.id]), { syncRefused: error.detail ?? error.message });
        continue;
      }
      const left = new Set(unsent.slice(i).map((one) => one.id));
      mark(left, { syncFailedAt: Date.now() });
      throw error;
    }
    mark(new Set([alert.id]), { syncedTo: account, syncFailedAt: undefined });
  }
}

let failedAt: number | undefined;
// The account of the latest sync: a refusal is asked again once per start and per sign-in.
let lastAccount: string | undefined;
const listeners = new Set<() => void>();

/** When the latest sync with the account failed; absent after one that succeeded. */
export function alertSyncFailedAt(): number | undefined {
  return failedAt;
}

/** Calls `listener` after every sync, whatever came of it; returns the function that stops it. */
export function onAlertSync(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Clears the sync marks of the alerts `which` picks; true when there were any. */
function forgetMarks(which: (alert: Alert) => boolean): boolean {
  const marked = new Set(
    loadAlerts()
      .filter(which)
      .map((alert) => alert.id),
  );
  if (marked.size > 0) mark(marked, { syncFailedAt: undefined, syncRefused: undefined });
  return marked.size > 0;
}

function tellListeners(): void {
  for (const listener of [...listeners]) listener();
}

/** Signed out: the marks of failed syncs go, and the listeners hear of it only if there were any. */
function signedOut(): void {
  let changed = failedAt !== undefined;
  failedAt = undefined;
  lastAccount = undefined;
  try {
    const marked = (alert: Alert) =>
      alert.syncFailedAt !== undefined || alert.syncRefused !== undefined;
    if (forgetMarks(marked)) changed = true;
  } finally {
    if (changed) tellListeners();
  }
}

async function syncOnce(): Promise<void> {
  const account = signedInAccount();
  if (account === undefined) {
    signedOut();
    return;
  }
  try {
    if (account !== lastAccount) {
      lastAccount = account;
      forgetMarks((alert) => alert.syncRefused !== undefined);
    }
    await sendRemovals();
    await sendAlerts(account);
    const remote = await fetchSyncedAlerts();
    // A sign-out or another account meanwhile: that list is no longer this machine's to take.
    if (signedInAccount() !== account) return;
    const theirs = remote.flatMap((value) => alertFromAccount(value) ?? []);
    const before = new Set(loadAlerts().map((alert) => alert.id));
    const merged = changeAlerts((local) =>
      mergeAlerts(local, theirs, account, new Set(loadRemovedAlertIds())),
    );
    failedAt = undefined;
    // Alerts made on another machine are checked at once, not at the engine's next tick.
    if (merged.some((alert) => !before.has(alert.id))) checkAlertsNow();
  } catch {
    failedAt = Date.now();
  } finally {
    tellListeners();
  }
}

let running: Promise<void> | null = null;
let again = false;

/**
 * Syncs the alerts with the signed-in account; signed out, it clears the marks of failed syncs.
 * A call while one runs makes it run once more when done, for a change made meanwhile.
 */
export function syncAlerts(): Promise<void> {
  if (running !== null) {
    again = true;
    return running;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await syncOnce();
      } while (again);
    } finally {
      running = null;
    }
  })();
  return running;
}

let timer: ReturnType<typeof setInterval> | null = null;

export function stopAlertSync(): void {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

/**
 * Syncs now and then at the user's refresh interval, which retries what failed and brings the
 * alerts made on other machines.
 */
export function startAlertSync(): void {
  stopAlertSync();
  void syncAlerts();
  timer = setInterval(() => void syncAlerts(), refreshIntervalMs());
}
