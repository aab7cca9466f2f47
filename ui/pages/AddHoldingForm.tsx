import { useEffect, useRef, useState } from "preact/hooks";
import { addHolding, fetchQuote, hasQuote } from "../../core/api";
import { currencyUnit } from "../../core/currency";
import type { NewHolding } from "../../core/records";
import { normaliseSymbol, symbolKey } from "../../core/symbol";
import {
  addTransaction,
  replaceTransaction,
  TRANSACTION_TYPES,
  type NewTransaction,
  type Transaction,
  type TransactionType,
} from "../../core/ledger";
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

/** The form's fields for any transaction: a buy's are those of a holding. */
export interface TransactionFields extends HoldingFields {
  type: TransactionType;
  fee: string;
  /** A dividend's cash in all, in place of cash per share; a fee's amount. */
  total: string;
  ratio: string;
  /** Empty: the quote's currency, or US dollars without one. */
  currency: string;
}

export const TYPE_LABELS: Readonly<Record<TransactionType, string>> = {
  buy: "Buy",
  sell: "Sell",
  dividend: "Dividend",
  split: "Split",
  fee: "Fee",
};

const SUBMIT_LABELS: Readonly<Record<TransactionType, string>> = {
  buy: "Add holding",
  sell: "Add sale",
  dividend: "Add dividend",
  split: "Add split",
  fee: "Add fee",
};

/** The day after `today` (YYYY-MM-DD): the service refuses dates past it, as no zone is there yet. */
function nextDay(today: string): string {
  const time = new Date(`${today}T00:00:00Z`);
  time.setUTCDate(time.getUTCDate() + 1);
  return time.toISOString().slice(0, 10);
}

function optionalNumber(text: string): number | undefined | null {
  if (text.trim() === "") return undefined;
  const value = leadingNumber(text);
  return Number.isFinite(value) ? value : null;
}

/**
 * The transaction to send without its currency when that is left to the quote, or the text of the
 * first check that fails. The checks are the service's own, so that a slip is said at once.
 */
export function readTransactionFields(
  fields: TransactionFields,
  today: string = todayUtc(),
): { transaction: NewTransaction; currencyGiven: boolean } | { error: string } {
  const symbol = fields.symbol.trim();
  if (symbol === "") return { error: "Symbol is required" };
  const refusal = symbolRefusal(symbol);
  if (refusal !== undefined) return { error: refusal };
  const dateName = fields.type === "buy" ? "Purchase date" : "Date";
  if (fields.date === "") return { error: `${dateName} is required` };
  if (midnightUtc(fields.date) === undefined) return { error: `${dateName} is not a valid date` };
  if (fields.date > nextDay(today)) return { error: "Date must not be in the future" };
  const currency = fields.currency.trim().toUpperCase();
  if (currency !== "" && !/^[A-Z]{3}$/.test(currency)) {
    return { error: "Currency must be a three-letter code such as USD" };
  }
  const fee = optionalNumber(fields.fee);
  if (fee === null || (fee !== undefined && fee < 0)) return { error: "Fee must be 0 or more" };
  const transaction: NewTransaction = {
    type: fields.type,
    date: fields.date,
    symbol: normaliseSymbol(symbol) ?? symbol,
    currency: currency === "" ? "USD" : currency,
  };
  if (fee !== undefined) transaction.fee = fee;
  const shares = leadingNumber(fields.shares);
  const price = leadingNumber(fields.cost);
  const total = optionalNumber(fields.total);
  switch (fields.type) {
    case "buy":
    case "sell":
      if (!Number.isFinite(shares) || shares <= 0) return { error: "Shares must be positive" };
      if (!Number.isFinite(price) || price < 0) {
        return {
          error: fields.type === "buy" ? "Cost basis must be a number" : "Price must be 0 or more",
        };
      }
      transaction.quantity = shares;
      transaction.price = price;
      break;
    case "dividend":
      if (total === null || (total !== undefined && total <= 0)) {
        return { error: "Total must be positive" };
      }
      if (total !== undefined) {
        transaction.amount = total;
        break;
      }
      if (!Number.isFinite(shares) || shares <= 0) return { error: "Shares must be positive" };
      if (!Number.isFinite(price) || price <= 0)
        return { error: "Cash per share must be positive" };
      transaction.quantity = shares;
      transaction.price = price;
      break;
    case "split": {
      const ratio = leadingNumber(fields.ratio);
      if (!Number.isFinite(ratio) || ratio <= 0) {
        return { error: "Ratio must be positive: new shares per old share, 2 for 2-for-1" };
      }
      transaction.ratio = ratio;
      break;
    }
    case "fee":
      if (total === undefined || total === null || total <= 0) {
        return { error: "Amount must be positive" };
      }
      transaction.amount = total;
      break;
  }
  const note = fields.notes.trim();
  if (note !== "") transaction.note = note;
  return { transaction, currencyGiven: currency !== "" };
}

function numberText(value: number): string {
  return value === 0 ? "" : String(value);
}

/** A stored transaction as the form shows it for an edit. */
export function transactionFields(t: Transaction): TransactionFields {
  const total = t.type === "fee" || (t.type === "dividend" && t.quantity === 0);
  return {
    type: t.type,
    symbol: t.symbol,
    shares: total || t.type === "split" ? "" : numberText(t.quantity),
    cost: total || t.type === "split" ? "" : numberText(t.price),
    date: t.date,
    notes: t.note ?? "",
    fee: numberText(t.fee),
    total: total ? numberText(t.amount) : "",
    ratio: t.type === "split" ? numberText(t.ratio) : "",
    currency: t.currency,
  };
}

const EMPTY = { symbol: "", shares: "", cost: "", notes: "", fee: "", total: "", ratio: "" };

function startFields(editing: Transaction | undefined): TransactionFields {
  if (editing !== undefined) return transactionFields(editing);
  return { ...EMPTY, type: "buy", currency: "", date: todayUtc() };
}

/**
 * A transaction whose currency was left to the quote, in the quote's major currency: prices per
 * share were typed as quoted (pence for a London listing) and are stored in the major unit, as
 * every amount of the ledger is.
 */
async function inQuotedCurrency(transaction: NewTransaction): Promise<NewTransaction> {
  const quote = await fetchQuote(transaction.symbol);
  const unit = currencyUnit(quote?.currency);
  if (!/^[A-Z]{3}$/.test(unit.major)) return { ...transaction, currency: "USD" };
  const price =
    transaction.price === undefined || transaction.type === "split"
      ? transaction.price
      : transaction.price / unit.perMajor;
  return price === undefined
    ? { ...transaction, currency: unit.major }
    : { ...transaction, currency: unit.major, price };
}

/**
 * The holding form, grown into one for every transaction: with "Buy" chosen it is the holding
 * form as it was. A transaction goes to `portfolioId`; without one, a buy goes to the first
 * portfolio as a holding. With `editing`, it replaces that transaction.
 */
export function AddHoldingForm({
  onAdded,
  portfolioId,
  editing,
  onCancel,
}: {
  onAdded: () => void;
  portfolioId?: number;
  editing?: Transaction;
  onCancel?: () => void;
}) {
  const [fields, setFields] = useState<TransactionFields>(() => startFields(editing));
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
  // A refusal for one portfolio says nothing of another.
  useEffect(() => setError(undefined), [portfolioId]);
  useEffect(() => {
    setFields(startFields(editing));
    setError(undefined);
    setWarnedFor(undefined);
  }, [editing]);

  const edit = (name: keyof TransactionFields) => (event: Event) => {
    const value = (event.currentTarget as HTMLInputElement).value;
    setFields((prev) => ({ ...prev, [name]: value }));
  };

  const ledger = portfolioId !== undefined || editing !== undefined;

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busyNow.current) return;
    setError(undefined);
    const read = ledger ? readTransactionFields(fields) : readHoldingFields(fields);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    const symbol = "transaction" in read ? read.transaction.symbol : read.symbol;
    // An edit that keeps its symbol has asked already, when it was added.
    const ask = editing === undefined || editing.symbol !== symbol;
    busyNow.current = true;
    setBusy(true);
    try {
      if (ask && warnedFor !== symbol && (await hasQuote(symbol)) === false) {
        if (mounted.current) setWarnedFor(symbol);
        return;
      }
      if (!("transaction" in read)) await addHolding(read);
      else {
        const transaction = read.currencyGiven
          ? read.transaction
          : await inQuotedCurrency(read.transaction);
        if (editing !== undefined) await replaceTransaction(editing.id, transaction);
        else if (portfolioId !== undefined) await addTransaction(portfolioId, transaction);
      }
      if (!mounted.current) return;
      setWarnedFor(undefined);
      setFields((prev) =>
        editing === undefined ? { ...EMPTY, type: prev.type, currency: "", date: prev.date } : prev,
      );
      onAdded();
    } catch (err) {
      if (mounted.current)
        setError((err instanceof Error && err.message) || "Failed to add holding");
    } finally {
      busyNow.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const type = fields.type;
  const warned = warnedFor !== undefined && warnedFor === symbolKey(fields.symbol);
  const label =
    editing !== undefined
      ? "Save"
      : warned
        ? ADD_ANYWAY
        : ledger
          ? SUBMIT_LABELS[type]
          : "Add holding";
  const numberField = (caption: string, name: keyof TransactionFields, placeholder: string) => (
    <label class="holding-form-cell">
      <span class="label">{caption}</span>
      <input
        class="holding-form-field num"
        type="text"
        inputMode="decimal"
        placeholder={placeholder}
        autoComplete="off"
        value={fields[name]}
        onInput={edit(name)}
      />
    </label>
  );
  return (
    <form class="holding-form" onSubmit={submit}>
      {ledger && (
        <label class="holding-form-cell">
          <span class="label">Type</span>
          <select class="holding-form-field holding-form-type" value={type} onChange={edit("type")}>
            {TRANSACTION_TYPES.map((t) => (
              <option key={t} value={t}>
                {TYPE_LABELS[t]}
              </option>
            ))}
          </select>
        </label>
      )}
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
      {(type === "buy" || type === "sell" || type === "dividend") &&
        numberField("Shares", "shares", "0")}
      {type === "buy" && numberField("Cost / share", "cost", "0.00")}
      {type === "sell" && numberField("Price / share", "cost", "0.00")}
      {type === "dividend" && numberField("Cash / share", "cost", "0.00")}
      {type === "dividend" && numberField("Or total", "total", "0.00")}
      {type === "fee" && numberField("Amount", "total", "0.00")}
      {type === "split" && numberField("Ratio (new per old)", "ratio", "2")}
      <label class="holding-form-cell">
        <span class="label">{type === "buy" ? "Purchased" : "Date"}</span>
        <input
          class="holding-form-field num"
          type="date"
          value={fields.date}
          onInput={edit("date")}
        />
      </label>
      {ledger &&
        (type === "buy" || type === "sell" || type === "dividend") &&
        numberField("Fee", "fee", "0.00")}
      {ledger && (
        <label class="holding-form-cell">
          <span class="label">Currency</span>
          <input
            class="holding-form-field num holding-form-currency"
            type="text"
            placeholder="as quoted"
            autoComplete="off"
            maxLength={3}
            value={fields.currency}
            onInput={edit("currency")}
          />
        </label>
      )}
      <div class="holding-form-cell holding-form-actions">
        {error !== undefined && <div class="holding-form-error">{error}</div>}
        {warned && (
          <div class="holding-form-warning">{noQuoteWarning(symbolKey(fields.symbol))}</div>
        )}
        <button type="submit" class="holding-form-submit" disabled={busy}>
          {busy ? (editing !== undefined ? "Saving…" : "Adding…") : label}
        </button>
        {onCancel !== undefined && (
          <button type="button" class="holding-form-cancel" onClick={onCancel}>
            Cancel
          </button>
        )}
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
