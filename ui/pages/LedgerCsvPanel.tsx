import { useEffect, useRef, useState } from "preact/hooks";
import {
  importTransactions,
  newImportId,
  TRANSACTION_TYPES,
  type Transaction,
} from "../../core/ledger";
import {
  checkRows,
  DATE_FORMATS,
  DELIMITERS,
  detectDateFormats,
  detectDecimalComma,
  guessMapping,
  LEDGER_CSV_COLUMNS,
  readCsv,
  readCsvFile,
  writeLedgerCsv,
  type BadRow,
  type CheckedRow,
  type ColumnMapping,
  type CsvTable,
  type DateFormat,
  type DecimalSeparator,
  type Delimiter,
  type LedgerColumn,
} from "../../core/ledgerCsv";
import { TYPE_LABELS } from "./AddHoldingForm";

const DELIMITER_NAMES: Readonly<Record<Delimiter, string>> = {
  ",": "Comma",
  ";": "Semicolon",
  "\t": "Tab",
};
// Rows checked between two draws of the progress bar, so that a long file keeps the page alive.
const CHECK_CHUNK = 1000;
const PREVIEW_ROWS = 5;
const NUMBER_COLUMNS: readonly LedgerColumn[] = ["quantity", "price", "fee", "amount", "ratio"];
const BAD_ROWS_SHOWN = 200;

/** A file name of the portfolio's name, without what a file system refuses. */
export function exportFileName(portfolio: string, today: string): string {
  const safe =
    portfolio
      .replace(/[^\p{L}\p{N} _-]+/gu, "")
      .replace(/\s+/g, " ")
      .trim() || "portfolio";
  return `${safe} ${today}.csv`;
}

/** Hands the text to the engine as a file download. */
function download(text: string, name: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

interface Checked {
  transactions: CheckedRow[];
  bad: BadRow[];
}

type Stage =
  | { kind: "idle" }
  | { kind: "failed"; message: string }
  | { kind: "preview"; table: CsvTable; text: string; mapping: ColumnMapping }
  | { kind: "done"; count: number; repeated: boolean }
  | { kind: "exported"; count: number; name: string };

const transactionsText = (count: number) => `${count} transaction${count === 1 ? "" : "s"}`;

const nextFrame = () => new Promise<void>((done) => setTimeout(done, 0));

/**
 * The ledger's CSV: the shown portfolio's transactions exported in the program's own format, and a
 * file imported into it through a preview. The preview shows the delimiter, date format, decimal
 * separator and column mapping for the user to confirm or change; every row is checked, the
 * refused ones listed with line and reason, and nothing is sent until the valid rows are confirmed,
 * then as one import the service stores whole or not at all.
 */
export function LedgerCsvPanel({
  portfolioId,
  portfolioName,
  transactions,
  onImported,
}: {
  portfolioId: number | undefined;
  portfolioName: string;
  transactions: readonly Transaction[] | undefined;
  onImported: () => void;
}) {
  const [stage, setStage] = useState<Stage>({ kind: "idle" });
  const [checked, setChecked] = useState<Checked | undefined>(undefined);
  const [progress, setProgress] = useState<{ done: number; of: number; sending: boolean }>();
  const [sendError, setSendError] = useState<string | undefined>(undefined);
  // One import id per confirmed file, kept through retries so a lost reply stores nothing twice.
  const importId = useRef<string | undefined>(undefined);
  const checking = useRef(0);
  const file = useRef<HTMLInputElement>(null);

  const preview = stage.kind === "preview" ? stage : undefined;
  useEffect(() => {
    if (preview === undefined) {
      setChecked(undefined);
      return;
    }
    const mine = ++checking.current;
    const rows = preview.table.rows;
    setChecked(undefined);
    void (async () => {
      const out: Checked = { transactions: [], bad: [] };
      for (let start = 0; start < rows.length; start += CHECK_CHUNK) {
        const part = checkRows(
          { ...preview.table, rows: rows.slice(start, start + CHECK_CHUNK) },
          preview.mapping,
        );
        out.transactions.push(...part.transactions);
        out.bad.push(...part.bad);
        if (rows.length > CHECK_CHUNK) {
          setProgress({
            done: Math.min(rows.length, start + CHECK_CHUNK),
            of: rows.length,
            sending: false,
          });
          await nextFrame();
          if (checking.current !== mine) return;
        }
      }
      setProgress(undefined);
      setChecked(out);
    })();
  }, [preview]);

  useEffect(() => {
    setStage({ kind: "idle" });
    setSendError(undefined);
    importId.current = undefined;
  }, [portfolioId]);

  const exportCsv = () => {
    if (transactions === undefined) return;
    const name = exportFileName(portfolioName, new Date().toISOString().slice(0, 10));
    download(writeLedgerCsv(transactions), name);
    setStage({ kind: "exported", count: transactions.length, name });
  };

  const chooseFile = async (event: Event) => {
    const input = event.currentTarget as HTMLInputElement;
    const chosen = input.files?.[0];
    input.value = "";
    if (chosen === undefined) return;
    setSendError(undefined);
    importId.current = undefined;
    const text = await readCsvFile(chosen);
    if (typeof text !== "string") {
      setStage({ kind: "failed", message: text.error });
      return;
    }
    const table = readCsv(text);
    if ("error" in table) {
      setStage({ kind: "failed", message: table.error });
      return;
    }
    setStage({ kind: "preview", table, text, mapping: guessMapping(table) });
  };

  const changeDelimiter = (delimiter: Delimiter) => {
    if (preview === undefined) return;
    const table = readCsv(preview.text, delimiter);
    if ("error" in table) setStage({ kind: "failed", message: table.error });
    else setStage({ ...preview, table, mapping: guessMapping(table) });
  };

  const changeMapping = (patch: Partial<ColumnMapping>) => {
    if (preview !== undefined) setStage({ ...preview, mapping: { ...preview.mapping, ...patch } });
  };

  const mapColumn = (field: LedgerColumn, value: string) => {
    if (preview === undefined) return;
    const columns = { ...preview.mapping.columns };
    if (value === "") delete columns[field];
    else columns[field] = Number(value);
    // A column mapped by hand tells what the first guess could not read: how its cells are written.
    const cells = (fields: readonly LedgerColumn[]) =>
      fields.flatMap((f) => {
        const index = columns[f];
        return index === undefined ? [] : preview.table.rows.map((row) => row.cells[index] ?? "");
      });
    const patch: Partial<ColumnMapping> = { columns };
    if (field === "date" && value !== "") {
      const [format] = detectDateFormats(cells(["date"]));
      if (format !== undefined) patch.dateFormat = format;
    } else if (NUMBER_COLUMNS.includes(field) && value !== "") {
      patch.decimal = detectDecimalComma(cells(NUMBER_COLUMNS)) ? "," : ".";
    }
    changeMapping(patch);
  };

  const confirm = async () => {
    if (checked === undefined || portfolioId === undefined || checked.transactions.length === 0) {
      return;
    }
    importId.current ??= newImportId();
    setSendError(undefined);
    const count = checked.transactions.length;
    setProgress({ done: 0, of: count, sending: true });
    try {
      const reply = await importTransactions(
        portfolioId,
        importId.current,
        checked.transactions.map((row) => row.transaction),
      );
      setStage({ kind: "done", count: reply.imported, repeated: reply.repeated });
      importId.current = undefined;
      onImported();
    } catch (err) {
      setSendError(
        `${(err instanceof Error && err.message) || "The import failed"}. Nothing was stored.`,
      );
    } finally {
      setProgress(undefined);
    }
  };

  const mapping = preview?.mapping;
  return (
    <div class="ledger-csv">
      <div class="ledger-csv-actions">
        <button
          type="button"
          class="portfolio-chooser-button ledger-export"
          disabled={
            transactions === undefined || transactions.length === 0 || portfolioId === undefined
          }
          onClick={exportCsv}
        >
          Export CSV
        </button>
        <label
          class={`portfolio-chooser-button ledger-import${portfolioId === undefined ? " is-disabled" : ""}`}
        >
          Import CSV…
          <input
            ref={file}
            class="ledger-import-file"
            type="file"
            accept=".csv,text/csv,text/plain"
            disabled={portfolioId === undefined}
            onChange={(event) => void chooseFile(event)}
          />
        </label>
        {portfolioId === undefined && (
          <span class="portfolio-note">Choose one portfolio to export or import.</span>
        )}
      </div>
      {stage.kind === "failed" && (
        <p class="portfolio-message portfolio-failure ledger-import-failure">{stage.message}</p>
      )}
      {stage.kind === "exported" && (
        <p class="portfolio-note ledger-export-done">
          Exported {transactionsText(stage.count)} as “{stage.name}” to your downloads.
        </p>
      )}
      {stage.kind === "done" && (
        <p class="portfolio-note ledger-import-done">
          {stage.repeated
            ? `This import was stored before (${transactionsText(stage.count)}); nothing was added.`
            : `Imported ${transactionsText(stage.count)} into ${portfolioName}.`}
        </p>
      )}
      {preview !== undefined && mapping !== undefined && (
        <div class="ledger-preview">
          <div class="ledger-preview-settings">
            <label class="holding-form-cell">
              <span class="label">Delimiter</span>
              <select
                class="holding-form-field ledger-delimiter"
                value={preview.table.delimiter}
                onChange={(e) =>
                  changeDelimiter((e.currentTarget as HTMLSelectElement).value as Delimiter)
                }
              >
                {DELIMITERS.map((d) => (
                  <option key={d} value={d}>
                    {DELIMITER_NAMES[d]}
                  </option>
                ))}
              </select>
            </label>
            <label class="holding-form-cell">
              <span class="label">Dates</span>
              <select
                class="holding-form-field ledger-date-format"
                value={mapping.dateFormat}
                onChange={(e) =>
                  changeMapping({
                    dateFormat: (e.currentTarget as HTMLSelectElement).value as DateFormat,
                  })
                }
              >
                {DATE_FORMATS.map((f) => (
                  <option key={f} value={f}>
                    {f}
                  </option>
                ))}
              </select>
            </label>
            <label class="holding-form-cell">
              <span class="label">Decimal</span>
              <select
                class="holding-form-field ledger-decimal"
                value={mapping.decimal}
                onChange={(e) =>
                  changeMapping({
                    decimal: (e.currentTarget as HTMLSelectElement).value as DecimalSeparator,
                  })
                }
              >
                <option value=".">Dot (1.5)</option>
                <option value=",">Comma (1,5)</option>
              </select>
            </label>
            {mapping.columns.type === undefined && (
              <label class="holding-form-cell">
                <span class="label">Every row is a</span>
                <select
                  class="holding-form-field ledger-default-type"
                  value={mapping.defaultType ?? "buy"}
                  onChange={(e) =>
                    changeMapping({
                      defaultType: (e.currentTarget as HTMLSelectElement)
                        .value as ColumnMapping["defaultType"],
                    })
                  }
                >
                  {TRANSACTION_TYPES.map((t) => (
                    <option key={t} value={t}>
                      {TYPE_LABELS[t]}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {mapping.columns.currency === undefined && (
              <label class="holding-form-cell">
                <span class="label">Currency of every row</span>
                <input
                  class="holding-form-field ledger-default-currency"
                  type="text"
                  maxLength={3}
                  value={mapping.defaultCurrency ?? "USD"}
                  onInput={(e) =>
                    changeMapping({
                      defaultCurrency: (e.currentTarget as HTMLInputElement).value.toUpperCase(),
                    })
                  }
                />
              </label>
            )}
          </div>
          <div class="ledger-mapping">
            {LEDGER_CSV_COLUMNS.map((field) => (
              <label key={field} class="holding-form-cell">
                <span class="label">{field}</span>
                <select
                  class="holding-form-field ledger-map"
                  data-field={field}
                  value={mapping.columns[field] === undefined ? "" : String(mapping.columns[field])}
                  onChange={(e) => mapColumn(field, (e.currentTarget as HTMLSelectElement).value)}
                >
                  <option value="">—</option>
                  {preview.table.header.map((name, i) => (
                    <option key={i} value={String(i)}>
                      {name || `Column ${i + 1}`}
                    </option>
                  ))}
                </select>
              </label>
            ))}
          </div>
          <div class="data-table ledger-preview-table">
            <table>
              <thead>
                <tr>
                  <th class="data-table-head">Line</th>
                  {preview.table.header.map((name, i) => (
                    <th key={i} class="data-table-head">
                      {name}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {preview.table.rows.slice(0, PREVIEW_ROWS).map((row) => (
                  <tr key={row.line}>
                    <td class="data-table-cell num">{row.line}</td>
                    {row.cells.map((cell, i) => (
                      <td key={i} class="data-table-cell num">
                        {cell}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {progress !== undefined && (
            <div class="ledger-progress">
              <span class="portfolio-note">
                {progress.sending
                  ? `Importing ${transactionsText(progress.of)}…`
                  : `Checking rows: ${progress.done} of ${progress.of}`}
              </span>
              {progress.sending ? (
                <progress class="ledger-progress-bar" />
              ) : (
                <progress class="ledger-progress-bar" value={progress.done} max={progress.of} />
              )}
            </div>
          )}
          {checked !== undefined && (
            <div class="ledger-check">
              <p class="portfolio-note ledger-check-summary">
                {checked.transactions.length} of {preview.table.rows.length} rows can be imported
                {checked.bad.length > 0 ? `; ${checked.bad.length} refused:` : "."}
              </p>
              {checked.bad.length > 0 && (
                <ul class="ledger-bad-rows">
                  {checked.bad.slice(0, BAD_ROWS_SHOWN).map((bad) => (
                    <li key={bad.line} class="ledger-bad-row">
                      <span class="num ledger-bad-line">Line {bad.line}</span>
                      <span class="ledger-bad-reason">{bad.reason}</span>
                    </li>
                  ))}
                  {checked.bad.length > BAD_ROWS_SHOWN && (
                    <li class="ledger-bad-row">…and {checked.bad.length - BAD_ROWS_SHOWN} more</li>
                  )}
                </ul>
              )}
              {sendError !== undefined && (
                <p class="portfolio-message portfolio-failure ledger-import-failure">{sendError}</p>
              )}
              <div class="ledger-csv-actions">
                <button
                  type="button"
                  class="holding-form-submit ledger-import-confirm"
                  disabled={checked.transactions.length === 0 || progress !== undefined}
                  onClick={() => void confirm()}
                >
                  {sendError === undefined
                    ? `Import ${transactionsText(checked.transactions.length)}`
                    : "Try again"}
                </button>
                <button
                  type="button"
                  class="portfolio-chooser-button ledger-import-cancel"
                  disabled={progress?.sending === true}
                  onClick={() => setStage({ kind: "idle" })}
                >
                  Cancel
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
