import { useMemo, useRef, useState } from "preact/hooks";
import { formatCurrency, formatNumber } from "../../core/format";
import { TYPE_LABELS } from "./AddHoldingForm";
import { TRANSACTION_TYPES, type Transaction } from "../../core/ledger";
import { filterTransactions, newestFirst, type TransactionFilter } from "./ledgerValues";
import { useCameNear } from "../nearView";

// A long ledger (an imported history) draws its newest lines first and the rest on request.
const PAGE_ROWS = 200;
/** A line's height in the theme: the room the lines take before they are drawn. */
const ROW_HEIGHT = 33;

/** What a transaction did, in words a row has room for. */
export function transactionDetail(t: Transaction): string {
  const money = (value: number) => formatCurrency(value, t.currency);
  switch (t.type) {
    case "buy":
    case "sell":
      return `${formatNumber(t.quantity, 4)} @ ${money(t.price)}`;
    case "dividend":
      return t.quantity > 0
        ? `${money(t.amount)} (${formatNumber(t.quantity, 4)} × ${money(t.price)})`
        : money(t.amount);
    case "split":
      return `${formatNumber(t.ratio, 4)} for 1`;
    case "fee":
      return money(t.amount);
  }
}

/**
 * The ledger newest first, filtered by symbol and type; each line can be edited (in the form
 * below) or deleted once confirmed. `onDelete` answers the failure's text. The lines are drawn
 * once the list comes near the view: under a long list of holdings, two hundred of them would
 * take the window's engine longer to style than the holdings themselves.
 */
export function TransactionList({
  transactions,
  portfolioNames,
  waiting = false,
  onEdit,
  onDelete,
}: {
  transactions: readonly Transaction[];
  /** Set when lines of several portfolios are shown together. */
  portfolioNames: ReadonlyMap<number, string> | undefined;
  /** Set while what stands above the list is still to be drawn: its lines wait for it. */
  waiting?: boolean;
  onEdit: (t: Transaction) => void;
  onDelete: (t: Transaction) => Promise<string | undefined>;
}) {
  const [filter, setFilter] = useState<TransactionFilter>({ symbol: "", type: "" });
  const [confirming, setConfirming] = useState<number | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [limit, setLimit] = useState(PAGE_ROWS);
  const sorted = useMemo(() => newestFirst(transactions), [transactions]);
  const shown = useMemo(() => filterTransactions(sorted, filter), [sorted, filter]);
  const box = useRef<HTMLDivElement>(null);
  const near = useCameNear(box, !waiting);

  const remove = async (t: Transaction) => {
    const failure = await onDelete(t);
    setError(failure);
    if (failure === undefined) setConfirming(undefined);
  };

  return (
    <div class="ledger" ref={box}>
      <div class="ledger-filter">
        <input
          class="holding-form-field ledger-filter-symbol"
          type="text"
          placeholder="Filter symbol"
          aria-label="Filter by symbol"
          autoComplete="off"
          value={filter.symbol}
          onInput={(event) =>
            setFilter((prev) => ({
              ...prev,
              symbol: (event.currentTarget as HTMLInputElement).value,
            }))
          }
        />
        <select
          class="holding-form-field ledger-filter-type"
          aria-label="Filter by type"
          value={filter.type}
          onChange={(event) =>
            setFilter((prev) => ({
              ...prev,
              type: (event.currentTarget as HTMLSelectElement).value as TransactionFilter["type"],
            }))
          }
        >
          <option value="">All types</option>
          {TRANSACTION_TYPES.map((type) => (
            <option key={type} value={type}>
              {TYPE_LABELS[type]}
            </option>
          ))}
        </select>
        <span class="num ledger-count">
          {shown.length === sorted.length ? sorted.length : `${shown.length} of ${sorted.length}`}
        </span>
      </div>
      {error !== undefined && <p class="portfolio-message portfolio-failure">{error}</p>}
      {sorted.length === 0 ? (
        <p class="portfolio-message portfolio-empty">No transactions yet.</p>
      ) : shown.length === 0 ? (
        <p class="portfolio-message portfolio-empty">No transactions match.</p>
      ) : !near ? (
        <div
          class="ledger-rows-later"
          style={{ height: `${String(Math.min(shown.length, limit) * ROW_HEIGHT)}px` }}
        />
      ) : (
        <ul class="ledger-rows">
          {shown.slice(0, limit).map((t) => (
            <li key={t.id} class="ledger-row" data-type={t.type}>
              <span class="num ledger-date">{t.date}</span>
              <span class={`ledger-type ledger-type-${t.type}`}>{TYPE_LABELS[t.type]}</span>
              <span class="num ledger-symbol">{t.symbol}</span>
              <span class="num ledger-detail">{transactionDetail(t)}</span>
              <span class="num ledger-fee">
                {t.fee > 0 ? `fee ${formatCurrency(t.fee, t.currency)}` : ""}
              </span>
              <span class="ledger-note ellipsis">
                {portfolioNames ? (portfolioNames.get(t.portfolioId) ?? "") : (t.note ?? "")}
              </span>
              {confirming === t.id ? (
                <span class="ledger-confirm" role="alertdialog">
                  <span class="ledger-confirm-text">Delete this transaction?</span>
                  <button
                    type="button"
                    class="portfolio-chooser-button ledger-confirm-delete"
                    onClick={() => void remove(t)}
                  >
                    Delete
                  </button>
                  <button
                    type="button"
                    class="portfolio-chooser-button ledger-confirm-cancel"
                    onClick={() => setConfirming(undefined)}
                  >
                    Cancel
                  </button>
                </span>
              ) : (
                <span class="ledger-actions">
                  <button type="button" class="ledger-edit" onClick={() => onEdit(t)}>
                    Edit
                  </button>
                  <button
                    type="button"
                    class="ledger-delete"
                    aria-label={`Delete ${TYPE_LABELS[t.type]} ${t.symbol} ${t.date}`}
                    onClick={() => {
                      setError(undefined);
                      setConfirming(t.id);
                    }}
                  >
                    Delete
                  </button>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
      {shown.length > limit && (
        <button
          type="button"
          class="portfolio-chooser-button ledger-more"
          onClick={() => setLimit((prev) => prev + PAGE_ROWS * 5)}
        >
          Show more ({shown.length - limit} older)
        </button>
      )}
    </div>
  );
}
