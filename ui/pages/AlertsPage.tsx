import { useEffect, useRef, useState } from "preact/hooks";
import {
  ALERT_DIRECTION_LABELS,
  ALERT_DIRECTIONS,
  type Alert,
  type AlertDirection,
  conditionText,
  createAlert,
  deleteAlert,
  loadAlerts,
  onAlertPass,
  rearmAlert,
  startAlertEngine,
  waitingText,
} from "../../core/alerts";
import { alertSyncFailedAt, onAlertSync, syncAlerts } from "../../core/alertSync";
import { fetchQuoteBatch, hasQuote } from "../../core/api";
import { formatPrice } from "../../core/currency";
import { isNotificationPermissionGranted, requestNotificationPermission } from "../../core/host";
import { formatClockTime, holdAnswer, type Held } from "../../core/freshness";
import type { Quote } from "../../core/records";
import { useRefreshAction } from "../pageRefresh";
import { StaleMark, staleClass } from "../StaleMark";
import { readNumberText } from "./numberText";
import { symbolKey } from "../../core/symbol";
import { ADD_ANYWAY, noQuoteWarning, symbolRefusal } from "./symbolEntry";
import "./AlertsPage.css";

function hasFired(alert: Alert): alert is Alert & { lastFiredAt: number } {
  return typeof alert.lastFiredAt === "number" && alert.lastFiredAt !== 0;
}

function firingText(alert: Alert): string {
  const waiting = waitingText(alert);
  if (waiting !== undefined) return waiting;
  return hasFired(alert) ? `last fired ${new Date(alert.lastFiredAt).toLocaleString()}` : "armed";
}

/** Why an alert lives on this machine only while signed in; nothing once the account has it. */
export function syncText(alert: Alert): string | undefined {
  if (alert.syncRefused !== undefined) return `not saved to your account: ${alert.syncRefused}`;
  if (alert.syncFailedAt !== undefined) return "not yet saved to your account; trying again";
  return undefined;
}

// A refused store write leaves the page as it was.
function storeChange(change: () => Alert[]): Alert[] | null {
  try {
    return change();
  } catch {
    return null;
  }
}

function PermissionBanner({ onEnable }: { onEnable: () => void }) {
  return (
    <div class="alerts-banner">
      <span>Notifications are off. Alerts can't fire without permission.</span>
      <button type="button" class="alerts-enable" onClick={onEnable}>
        Enable
      </button>
    </div>
  );
}

function NewAlertBox({ onAdd }: { onAdd: (alerts: Alert[]) => void }) {
  const [symbol, setSymbol] = useState("");
  const [direction, setDirection] = useState<AlertDirection>("crossesAbove");
  const [priceText, setPriceText] = useState("");
  // The symbol last found to have no quote: a second Add for it adds it all the same.
  const [warnedFor, setWarnedFor] = useState<string | undefined>(undefined);
  const [refusal, setRefusal] = useState<string | undefined>(undefined);
  const checking = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  async function add() {
    if (checking.current) return;
    const trimmed = symbol.trim();
    const price = readNumberText(priceText);
    if (trimmed === "" || !Number.isFinite(price) || price <= 0) return;
    const refused = symbolRefusal(trimmed);
    if (refused !== undefined) {
      setRefusal(refused);
      return;
    }
    if (warnedFor !== trimmed) {
      checking.current = true;
      const known = await hasQuote(trimmed);
      checking.current = false;
      if (!mounted.current) return;
      if (known === false) {
        setWarnedFor(trimmed);
        return;
      }
    }
    const next = storeChange(() => createAlert(trimmed, direction, price));
    if (next === null) return;
    onAdd(next);
    setSymbol("");
    setPriceText("");
    setWarnedFor(undefined);
    startAlertEngine();
    void syncAlerts();
  }

  const warned = warnedFor !== undefined && warnedFor === symbol.trim();
  return (
    <div class="alerts-box alerts-new">
      <div class="alerts-heading">New alert</div>
      <div class="alerts-controls">
        <input
          class="alerts-field alerts-symbol"
          placeholder="Symbol"
          value={symbol}
          aria-invalid={refusal !== undefined}
          onInput={(event) => {
            const typed = event.currentTarget.value.toUpperCase();
            setSymbol(typed);
            setRefusal(undefined);
          }}
        />
        <select
          class="alerts-field alerts-direction"
          aria-label="Direction"
          value={direction}
          onChange={(event) => setDirection(event.currentTarget.value as AlertDirection)}
        >
          {ALERT_DIRECTIONS.map((value) => (
            <option key={value} value={value}>
              {ALERT_DIRECTION_LABELS[value]}
            </option>
          ))}
        </select>
        <input
          class="alerts-field alerts-price"
          placeholder={direction === "moves" ? "%" : "Price"}
          inputMode="decimal"
          value={priceText}
          onInput={(event) => setPriceText(event.currentTarget.value)}
        />
        <button type="button" class="alerts-add" onClick={() => void add()}>
          {warned ? ADD_ANYWAY : "Add"}
        </button>
      </div>
      {refusal && <div class="alerts-message alerts-error">{refusal}</div>}
      {warned && <div class="alerts-message alerts-warning">{noQuoteWarning(warnedFor)}</div>}
    </div>
  );
}

type RowProps = {
  alert: Alert;
  quote: Quote | undefined;
  stale: boolean;
  onRearm: () => void;
  onRemove: () => void;
};

function AlertRow({ alert, quote, stale, onRearm, onRemove }: RowProps) {
  const unsynced = syncText(alert);
  return (
    <li class="alerts-row">
      <span class="alerts-target">
        <span class="alerts-row-symbol">{alert.symbol}</span>{" "}
        <span class="alerts-row-condition">{conditionText(alert)}</span>
        <span class={staleClass(stale, "alerts-row-last-price")}>
          now {formatPrice(quote?.regularMarketPrice, quote?.currency)}
        </span>
      </span>
      <span class="alerts-row-state">
        {firingText(alert)}
        {unsynced !== undefined && <span class="alerts-row-sync">{unsynced}</span>}
      </span>
      <span class="alerts-row-actions">
        {hasFired(alert) && (
          <button type="button" class="alerts-row-button alerts-rearm" onClick={onRearm}>
            Re-arm
          </button>
        )}
        <button type="button" class="alerts-row-button alerts-remove" onClick={onRemove}>
          Remove
        </button>
      </span>
    </li>
  );
}

type PriceTable = ReadonlyMap<string, Quote>;

/** The prices known before, updated by the quotes of one reply: the latest of each symbol. */
function withPrices(known: PriceTable | undefined, quotes: readonly Quote[]): PriceTable {
  const table = new Map(known);
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") table.set(symbolKey(quote.symbol), quote);
  }
  return table;
}

const NO_PRICES: PriceTable = new Map();

export function AlertsPage() {
  const [alerts, setAlerts] = useState<Alert[]>(loadAlerts);
  const [permission, setPermission] = useState("default");
  // The latest price of each symbol, from the page's own reads and from the engine's passes.
  const [prices, setPrices] = useState<Held<PriceTable> | undefined>(undefined);
  const [syncFailed, setSyncFailed] = useState(alertSyncFailedAt);
  const shownPrices = useRef(prices);
  shownPrices.current = prices;
  const shownAlerts = useRef(alerts);
  shownAlerts.current = alerts;
  // Answers that arrive after the page has closed are dropped.
  const open = useRef(true);

  const takePrices = (reply: readonly Quote[] | undefined) => {
    if (!open.current) return;
    setPrices((prev) => holdAnswer(prev, reply && withPrices(prev?.value, reply)));
  };

  const readPrices = (list: readonly Alert[]) => {
    const symbols = [...new Set(list.map((alert) => symbolKey(alert.symbol)))];
    if (symbols.length > 0) void fetchQuoteBatch(symbols).then(takePrices);
  };

  useEffect(() => {
    open.current = true;
    isNotificationPermissionGranted().then(
      (granted) => {
        if (open.current) setPermission(granted ? "granted" : "default");
      },
      () => undefined,
    );
    // A sync or a pass may have changed the list between the first drawing and this.
    const mounted = loadAlerts();
    setAlerts(mounted);
    readPrices(mounted);
    // Each pass of the engine while the page is open brings its firings and its prices at once.
    const stop = onAlertPass((reply) => {
      if (!open.current) return;
      setAlerts(loadAlerts());
      takePrices(reply);
    });
    // A sync brings the alerts made on other machines, and says whether the account has these.
    const stopSync = onAlertSync(() => {
      if (!open.current) return;
      const list = loadAlerts();
      const shown = new Set(shownAlerts.current.map((alert) => alert.id));
      setAlerts(list);
      setSyncFailed(alertSyncFailedAt());
      // The prices of alerts that came from the account, when no pass has read them yet.
      const known = shownPrices.current?.value;
      const arrived = list.filter(
        (alert) => !shown.has(alert.id) && !known?.has(symbolKey(alert.symbol)),
      );
      if (arrived.length > 0) readPrices(arrived);
    });
    return () => {
      open.current = false;
      stop();
      stopSync();
    };
  }, []);

  useRefreshAction(() => {
    const list = loadAlerts();
    setAlerts(list);
    readPrices(list);
    void syncAlerts();
  });

  function enable() {
    requestNotificationPermission().then(
      (answer) => {
        if (open.current) setPermission(answer);
      },
      () => undefined,
    );
  }

  function change(update: () => Alert[]) {
    const next = storeChange(update);
    if (next === null) return;
    setAlerts(next);
    void syncAlerts();
  }

  function added(next: Alert[]) {
    setAlerts(next);
    // With notifications permitted the engine's pass, started by the add, reads the prices;
    // without, the page reads the new alert's price itself.
    const last = next.at(-1);
    if (permission !== "granted" && last && !prices?.value.has(symbolKey(last.symbol)))
      readPrices([last]);
  }

  const table = prices?.value ?? NO_PRICES;
  const stale = prices?.stale ?? false;
  return (
    <div class="alerts-page">
      <h1 class="visually-hidden">Alerts</h1>
      {permission !== "granted" && <PermissionBanner onEnable={enable} />}
      <NewAlertBox onAdd={added} />
      <div class="alerts-box alerts-list">
        <div class="alerts-heading alerts-list-heading">
          Active alerts
          {stale && prices && <StaleMark asOf={prices.asOf} class="alerts-stale" />}
          {syncFailed !== undefined && (
            <span class="alerts-sync-failed" role="status">
              Not synced with your account at {formatClockTime(syncFailed)}; trying again
            </span>
          )}
        </div>
        {alerts.length === 0 ? (
          <div class="alerts-empty">No alerts yet.</div>
        ) : (
          <ul class="alerts-rows">
            {alerts.map((alert, i) => (
              <AlertRow
                key={`${i}:${alert.id}`}
                alert={alert}
                quote={table.get(symbolKey(alert.symbol))}
                stale={stale}
                onRearm={() => change(() => rearmAlert(alert.id))}
                onRemove={() => change(() => deleteAlert(alert.id))}
              />
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
