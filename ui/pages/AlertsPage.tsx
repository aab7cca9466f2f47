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
  rearmAlert,
  startAlertEngine,
  waitingText,
} from "../../core/alerts";
import { fetchQuotes } from "../../core/api";
import { formatPrice } from "../../core/currency";
import { isNotificationPermissionGranted, requestNotificationPermission } from "../../core/host";
import type { Quote } from "../../core/records";
import { readNumberText } from "./numberText";
import "./AlertsPage.css";

function hasFired(alert: Alert): alert is Alert & { lastFiredAt: number } {
  return typeof alert.lastFiredAt === "number" && alert.lastFiredAt !== 0;
}

function firingText(alert: Alert): string {
  const waiting = waitingText(alert);
  if (waiting !== undefined) return waiting;
  return hasFired(alert) ? `last fired ${new Date(alert.lastFiredAt).toLocaleString()}` : "armed";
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

  function add() {
    const trimmed = symbol.trim();
    const price = readNumberText(priceText);
    if (trimmed === "" || !Number.isFinite(price) || price <= 0) return;
    const next = storeChange(() => createAlert(trimmed, direction, price));
    if (next === null) return;
    onAdd(next);
    setSymbol("");
    setPriceText("");
    startAlertEngine();
  }

  return (
    <div class="alerts-box alerts-new">
      <div class="alerts-heading">New alert</div>
      <div class="alerts-controls">
        <input
          class="alerts-field alerts-symbol"
          placeholder="Symbol"
          value={symbol}
          onInput={(event) => setSymbol(event.currentTarget.value.toUpperCase())}
        />
        <select
          class="alerts-field alerts-direction"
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
        <button type="button" class="alerts-add" onClick={add}>
          Add
        </button>
      </div>
    </div>
  );
}

type RowProps = {
  alert: Alert;
  quote: Quote | undefined;
  onRearm: () => void;
  onRemove: () => void;
};

function AlertRow({ alert, quote, onRearm, onRemove }: RowProps) {
  return (
    <li class="alerts-row">
      <span class="alerts-target">
        <span class="alerts-row-symbol">{alert.symbol}</span>{" "}
        <span class="alerts-row-condition">{conditionText(alert)}</span>
        <span class="alerts-row-last-price">
          now {formatPrice(quote?.regularMarketPrice, quote?.currency)}
        </span>
      </span>
      <span class="alerts-row-state">{firingText(alert)}</span>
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

function pricesBySymbol(quotes: readonly Quote[]): Map<string, Quote> {
  const table = new Map<string, Quote>();
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") table.set(quote.symbol.toUpperCase(), quote);
  }
  return table;
}

export function AlertsPage() {
  const [alerts, setAlerts] = useState<Alert[]>(loadAlerts);
  const [permission, setPermission] = useState("default");
  const [quotes, setQuotes] = useState<Map<string, Quote>>(() => new Map());
  // Answers that arrive after the page has closed are dropped.
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    isNotificationPermissionGranted().then(
      (granted) => {
        if (open.current) setPermission(granted ? "granted" : "default");
      },
      () => undefined,
    );
    // The last prices are read once per opening, in one request for all the listed symbols.
    const symbols = [...new Set(loadAlerts().map((alert) => alert.symbol.toUpperCase()))];
    if (symbols.length > 0) {
      void fetchQuotes(symbols).then((reply) => {
        if (open.current) setQuotes(pricesBySymbol(reply));
      });
    }
    return () => {
      open.current = false;
    };
  }, []);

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
    if (next !== null) setAlerts(next);
  }

  return (
    <div class="alerts-page">
      {permission !== "granted" && <PermissionBanner onEnable={enable} />}
      <NewAlertBox onAdd={setAlerts} />
      <div class="alerts-box alerts-list">
        <div class="alerts-heading alerts-list-heading">Active alerts</div>
        {alerts.length === 0 ? (
          <div class="alerts-empty">No alerts yet.</div>
        ) : (
          <ul class="alerts-rows">
            {alerts.map((alert, i) => (
              <AlertRow
                key={`${i}:${alert.id}`}
                alert={alert}
                quote={quotes.get(alert.symbol.toUpperCase())}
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
