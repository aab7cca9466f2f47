import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  ALERT_DIRECTION_LABELS,
  ALERT_DIRECTIONS,
  type AlertDirection,
  createAlert,
  startAlertEngine,
} from "../../core/alerts";
import { syncAlerts } from "../../core/alertSync";
import { readNumberText } from "./numberText";
import "./AlertBell.css";

/** The last price as the form offers it: to the cent, the precision a target is set to. */
function priceText(price: number | undefined): string {
  return typeof price === "number" && Number.isFinite(price) && price > 0 ? price.toFixed(2) : "";
}

function BellIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <path
        d="M8 1.5a4.5 4.5 0 0 0-4.5 4.5v2.6L2 11v1h12v-1l-1.5-2.4V6A4.5 4.5 0 0 0 8 1.5zM6.2 13a1.8 1.8 0 0 0 3.6 0z"
        fill="currentColor"
      />
    </svg>
  );
}

function AlertForm({
  symbol,
  lastPrice,
  onDone,
}: {
  symbol: string;
  lastPrice: number | undefined;
  onDone: (added: boolean) => void;
}) {
  const [direction, setDirection] = useState<AlertDirection>("crossesAbove");
  const [price, setPrice] = useState(() => priceText(lastPrice));
  // A percent move has its own target: a price is no figure for it.
  const [percent, setPercent] = useState("");
  const [refusal, setRefusal] = useState<string | undefined>(undefined);
  const field = useRef<HTMLInputElement>(null);
  const moves = direction === "moves";
  const target = moves ? percent : price;

  // At once on opening, so that nothing typed meanwhile is selected and typed over.
  useLayoutEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);

  function add(event: Event) {
    event.preventDefault();
    const value = readNumberText(target);
    if (!Number.isFinite(value) || value <= 0) {
      setRefusal(moves ? "Enter a change in percent above 0" : "Enter a price above 0");
      return;
    }
    try {
      createAlert(symbol, direction, value, lastPrice);
    } catch {
      setRefusal("The alert could not be stored");
      return;
    }
    startAlertEngine();
    void syncAlerts();
    onDone(true);
  }

  return (
    <div
      class="alert-bell-form"
      role="dialog"
      aria-label={`New alert for ${symbol}`}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.stopPropagation();
        onDone(false);
      }}
    >
      <form class="alert-bell-fields" onSubmit={add}>
        <div class="alert-bell-heading">
          Alert for <span class="alert-bell-symbol num">{symbol}</span>
        </div>
        <select
          class="alert-bell-field alert-bell-direction"
          aria-label="Condition"
          value={direction}
          onChange={(event) => {
            setDirection(event.currentTarget.value as AlertDirection);
            setRefusal(undefined);
          }}
        >
          {ALERT_DIRECTIONS.map((value) => (
            <option key={value} value={value}>
              {ALERT_DIRECTION_LABELS[value]}
            </option>
          ))}
        </select>
        <input
          ref={field}
          class="alert-bell-field alert-bell-target num"
          aria-label={moves ? "Change in percent" : "Price"}
          placeholder={moves ? "%" : "Price"}
          inputMode="decimal"
          value={target}
          aria-invalid={refusal !== undefined}
          onInput={(event) => {
            (moves ? setPercent : setPrice)(event.currentTarget.value);
            setRefusal(undefined);
          }}
        />
        {refusal !== undefined && (
          <div class="alert-bell-message" role="alert">
            {refusal}
          </div>
        )}
        <div class="alert-bell-actions">
          <button type="button" class="alert-bell-cancel" onClick={() => onDone(false)}>
            Cancel
          </button>
          <button type="submit" class="alert-bell-add">
            Add alert
          </button>
        </div>
      </form>
    </div>
  );
}

/** The quote page's bell: a small form for an alert on the symbol, filled with its last price. */
export function AlertBell({
  symbol,
  lastPrice,
}: {
  symbol: string;
  lastPrice: number | undefined;
}) {
  const [open, setOpen] = useState(false);
  const [added, setAdded] = useState(false);
  const bell = useRef<HTMLButtonElement>(null);

  // Another symbol's page starts with the form closed and no note of an earlier alert.
  useEffect(() => {
    setOpen(false);
    setAdded(false);
  }, [symbol]);

  return (
    <span class="alert-bell">
      {added && (
        <span class="alert-bell-added" role="status">
          Alert added
        </span>
      )}
      <button
        ref={bell}
        type="button"
        class="quote-alert-bell"
        title={`New alert for ${symbol}`}
        aria-label={`New alert for ${symbol}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
          setAdded(false);
        }}
      >
        <BellIcon />
      </button>
      {open && (
        <AlertForm
          symbol={symbol}
          lastPrice={lastPrice}
          onDone={(done) => {
            setOpen(false);
            setAdded(done);
            bell.current?.focus();
          }}
        />
      )}
    </span>
  );
}
