import { useState } from "preact/hooks";
import type { Portfolio } from "../../core/ledger";

export const ALL = "all";
export type Chosen = number | typeof ALL;

type Editing = { kind: "create" } | { kind: "rename" } | { kind: "delete" } | undefined;

/**
 * The portfolios at the top of the page: which one the page shows (or all of them), and their
 * creation, renaming and deletion, a deletion only once confirmed. `act` answers the failure's
 * text, so that the field stays open with what was typed.
 */
export function PortfolioChooser({
  portfolios,
  chosen,
  transactionCount,
  onChoose,
  onCreate,
  onRename,
  onDelete,
}: {
  portfolios: readonly Portfolio[];
  chosen: Chosen;
  /** Of the chosen portfolio, for the deletion's question; absent while not known. */
  transactionCount: number | undefined;
  onChoose: (chosen: Chosen) => void;
  onCreate: (name: string) => Promise<string | undefined>;
  onRename: (id: number, name: string) => Promise<string | undefined>;
  onDelete: (id: number) => Promise<string | undefined>;
}) {
  const [editing, setEditing] = useState<Editing>(undefined);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const current = portfolios.find((p) => p.id === chosen);

  const open = (next: Editing) => {
    setEditing(next);
    setError(undefined);
    setName(next?.kind === "rename" && current ? current.name : "");
  };

  const run = async (action: () => Promise<string | undefined>) => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    const failure = await action();
    setBusy(false);
    if (failure === undefined) open(undefined);
    else setError(failure);
  };

  const submitName = (event: Event) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === "") {
      setError("Enter a name for the portfolio");
      return;
    }
    if (editing?.kind === "create") void run(() => onCreate(trimmed));
    else if (editing?.kind === "rename" && current) void run(() => onRename(current.id, trimmed));
  };

  const question =
    current === undefined
      ? ""
      : transactionCount === undefined
        ? `Delete "${current.name}" and its transactions?`
        : `Delete "${current.name}" and its ${transactionCount} transaction${transactionCount === 1 ? "" : "s"}?`;

  return (
    <div class="portfolio-chooser">
      <label class="portfolio-chooser-pick">
        <span class="label">Portfolio</span>
        <select
          class="portfolio-chooser-select"
          value={String(chosen)}
          onChange={(event) => {
            const value = (event.currentTarget as HTMLSelectElement).value;
            open(undefined);
            onChoose(value === ALL ? ALL : Number(value));
          }}
        >
          {portfolios.map((p) => (
            <option key={p.id} value={String(p.id)}>
              {p.name}
            </option>
          ))}
          {portfolios.length > 1 && <option value={ALL}>All portfolios</option>}
        </select>
      </label>
      <div class="portfolio-chooser-actions">
        <button
          type="button"
          class="portfolio-chooser-button portfolio-new"
          onClick={() => open({ kind: "create" })}
        >
          New
        </button>
        <button
          type="button"
          class="portfolio-chooser-button portfolio-rename"
          disabled={current === undefined}
          onClick={() => open({ kind: "rename" })}
        >
          Rename
        </button>
        <button
          type="button"
          class="portfolio-chooser-button portfolio-delete"
          disabled={current === undefined || portfolios.length < 2}
          title={portfolios.length < 2 ? "The last portfolio cannot be deleted" : undefined}
          onClick={() => open({ kind: "delete" })}
        >
          Delete
        </button>
      </div>
      {(editing?.kind === "create" || editing?.kind === "rename") && (
        <form class="portfolio-chooser-form" onSubmit={submitName}>
          <input
            class="holding-form-field portfolio-name-field"
            type="text"
            placeholder="Portfolio name"
            autoComplete="off"
            maxLength={60}
            value={name}
            onInput={(event) => setName((event.currentTarget as HTMLInputElement).value)}
          />
          <button
            type="submit"
            class="portfolio-chooser-button portfolio-name-save"
            disabled={busy}
          >
            {editing.kind === "create" ? "Create" : "Save"}
          </button>
          <button
            type="button"
            class="portfolio-chooser-button portfolio-name-cancel"
            onClick={() => open(undefined)}
          >
            Cancel
          </button>
        </form>
      )}
      {editing?.kind === "delete" && current !== undefined && (
        <div class="portfolio-confirm" role="alertdialog">
          <span class="portfolio-confirm-text">{question}</span>
          <button
            type="button"
            class="portfolio-chooser-button portfolio-confirm-delete"
            disabled={busy}
            onClick={() => void run(() => onDelete(current.id))}
          >
            Delete
          </button>
          <button
            type="button"
            class="portfolio-chooser-button portfolio-confirm-cancel"
            onClick={() => open(undefined)}
          >
            Cancel
          </button>
        </div>
      )}
      {error !== undefined && <div class="portfolio-chooser-error">{error}</div>}
    </div>
  );
}
