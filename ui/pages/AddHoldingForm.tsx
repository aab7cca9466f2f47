import { useEffect, useRef, useState } from "preact/hooks";
import { addHolding, hasQuote } from "../../core/api";
import type { NewHolding } from "../../core/records";
import { normaliseSymbol, symbolKey } from "../../core/symbol";
import { ADD_ANYWAY, noQuoteWarning, symbolRefusal } from "./symbolEntry";
import "./AddHoldingForm.css";

export interface HoldingFields {
  symbol: string;
  shares: string;
  cost: string;
  date: string;
  notes: string;
}

/** Today's date in UTC as a date field holds it (YYYY-MM-DD). */
export function todayUtc(now = new Date()): string {
  return now.toISOString().slice(0, 10);
}

/**
 * The leading number of a text: leading white space skipped, then the longest beginning that is a
 * decimal number with an optional exponent; the rest is ignored (12abc reads as 12).
 */
export function leadingNumber(text: string): number {
  return Number.parseFloat(text);
}

/** Midnight UTC of a date field's value as an ISO-8601 timestamp with milliseconds. */
export function midnightUtc(date: string): string | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return undefined;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  // setUTCFullYear, unlike Date.UTC, takes a year below 100 as written rather than as 19xx.
  const time = new Date(0);
  time.setUTCFullYear(year, month - 1, day);
  // A day past the month's end rolls over into the next month; such a date is not the one typed.
  if (time.getUTCFullYear() !== year || time.getUTCMonth() !== month - 1) return undefined;
  if (time.getUTCDate() !== day) return undefined;
  return time.toISOString();
}

/** The record to send, or the text of the first check that fails. */
export function readHoldingFields(fields: HoldingFields): NewHolding | { error: string } {
  const symbol = fields.symbol.trim();
  const shares = leadingNumber(fields.shares);
  const costBasis = leadingNumber(fields.cost);
  if (symbol === "") return { error: "Symbol is required" };
  const refusal = symbolRefusal(symbol);
  if (refusal !== undefined) return { error: refusal };
  if (!Number.isFinite(shares) || shares <= 0) return { error: "Shares must be positive" };
  if (!Number.isFinite(costBasis) || costBasis < 0) return { error: "Cost basis must be a number" };
  if (fields.date === "") return { error: "Purchase date is required" };
  const purchasedAt = midnightUtc(fields.date);
  if (purchasedAt === undefined) return { error: "Purchase date is not a valid date" };
  const holding: NewHolding = {
    symbol: normaliseSymbol(symbol) ?? symbol,
    shares,
    costBasis,
    purchasedAt,
  };
  const notes = fields.notes.trim();
  if (notes !== "") holding.notes = notes;
  return holding;
}

const EMPTY = { symbol: "", shares: "", cost: "", notes: "" };

export function AddHoldingForm({ onAdded }: { onAdded: () => void }) {
  const [fields, setFields] = useState<HoldingFields>(() => ({ ...EMPTY, date: todayUtc() }));
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  // The symbol last found to have no quote: a second press for it adds it all the same.
  const [warnedFor, setWarnedFor] = useState<string | undefined>(undefined);
  // The state of the last draw lags behind a second press in the same moment; this does not.
  const busyNow = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const edit = (name: keyof HoldingFields) => (event: Event) => {
    const value = (event.currentTarget as HTMLInputElement).value;
    setFields((prev) => ({ ...prev, [name]: value }));
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busyNow.current) return;
    setError(undefined);
    const read = readHoldingFields(fields);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    busyNow.current = true;
    setBusy(true);
    try {
      if (warnedFor !== read.symbol && (await hasQuote(read.symbol)) === false) {
        if (mounted.current) setWarnedFor(read.symbol);
        return;
      }
      await addHolding(read);
      if (!mounted.current) return;
      setWarnedFor(undefined);
      setFields((prev) => ({ ...EMPTY, date: prev.date }));
      onAdded();
    } catch (err) {
      if (mounted.current)
        setError((err instanceof Error && err.message) || "Failed to add holding");
    } finally {
      busyNow.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const warned = warnedFor !== undefined && warnedFor === symbolKey(fields.symbol);
  return (
    <form class="holding-form" onSubmit={submit}>
      <label class="holding-form-cell">
        <span class="label">Symbol</span>
        <input
          class="holding-form-field num"
          type="text"
          placeholder="AAPL"
          autoComplete="off"
          value={fields.symbol}
          onInput={edit("symbol")}
        />
      </label>
      <label class="holding-form-cell">
        <span class="label">Shares</span>
        <input
          class="holding-form-field num"
          type="text"
          inputMode="decimal"
          placeholder="0"
          autoComplete="off"
          value={fields.shares}
          onInput={edit("shares")}
        />
      </label>
      <label class="holding-form-cell">
        <span class="label">Cost / share</span>
        <input
          class="holding-form-field num"
          type="text"
          inputMode="decimal"
          placeholder="0.00"
          autoComplete="off"
          value={fields.cost}
          onInput={edit("cost")}
        />
      </label>
      <label class="holding-form-cell">
        <span class="label">Purchased</span>
        <input
          class="holding-form-field num"
          type="date"
          value={fields.date}
          onInput={edit("date")}
        />
      </label>
      <div class="holding-form-cell holding-form-actions">
        {error !== undefined && <div class="holding-form-error">{error}</div>}
        {warned && (
          <div class="holding-form-warning">{noQuoteWarning(symbolKey(fields.symbol))}</div>
        )}
        <button type="submit" class="holding-form-submit" disabled={busy}>
          {busy ? "Adding…" : warned ? ADD_ANYWAY : "Add holding"}
        </button>
      </div>
      <label class="holding-form-cell holding-form-notes">
        <span class="label">Notes (optional)</span>
        <input
          class="holding-form-field num"
          type="text"
          placeholder="Tax lot / strategy / etc."
          autoComplete="off"
          value={fields.notes}
          onInput={edit("notes")}
        />
      </label>
    </form>
  );
}
