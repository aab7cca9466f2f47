/**
 * Transactions as CSV: the program's own format (README, "The program's CSV format") written and
 * read, and any other CSV read through a column mapping the user confirms on a preview. Parsing
 * is Papa Parse's: RFC 4180 quotes, any line ending, delimiter guessing and formula-safe writing
 * are the parts a hand-written splitter gets wrong. This module decides what the text means.
 */
import Papa from "papaparse";
import {
  MAX_IMPORT_BYTES,
  MAX_IMPORT_TRANSACTIONS,
  TRANSACTION_TYPES,
  type NewTransaction,
  type Transaction,
  type TransactionType,
} from "./ledger";
import { normaliseSymbol } from "./symbol";

/** A file is refused beyond what one import takes, before any of it is read. */
export const MAX_CSV_BYTES = MAX_IMPORT_BYTES;
export const MAX_CSV_ROWS = MAX_IMPORT_TRANSACTIONS;

export const DELIMITERS = [",", ";", "\t"] as const;
export type Delimiter = (typeof DELIMITERS)[number];

export type DecimalSeparator = "." | ",";

export const DATE_FORMATS = ["YYYY-MM-DD", "DD.MM.YYYY", "DD/MM/YYYY", "MM/DD/YYYY"] as const;
export type DateFormat = (typeof DATE_FORMATS)[number];

/** The header of the program's own format, in its order. */
export const LEDGER_CSV_COLUMNS = [
  "date",
  "type",
  "symbol",
  "quantity",
  "price",
  "fee",
  "amount",
  "ratio",
  "currency",
  "note",
] as const;
export type LedgerColumn = (typeof LEDGER_CSV_COLUMNS)[number];

/** A record of the file: its cells, and the line of the file it starts on (the header is 1). */
export interface CsvRow {
  line: number;
  cells: string[];
}

export interface CsvTable {
  delimiter: Delimiter;
  header: string[];
  rows: CsvRow[];
}

/** A file that cannot be read at all, with the message to show. */
export interface CsvFailure {
  error: string;
}

export interface BadRow {
  line: number;
  reason: string;
}

export interface CheckedRow {
  line: number;
  transaction: NewTransaction;
}

/** Every row checked: the transactions to send and the rows refused, each in file order. */
export interface CheckedImport {
  transactions: CheckedRow[];
  bad: BadRow[];
}

const megabytes = (bytes: number) => `${Math.round(bytes / (1024 * 1024))} MB`;
const grouped = (count: number) => count.toLocaleString("en-US");

function tooLarge(bytes: number): CsvFailure {
  return {
    error: `The file is ${megabytes(bytes)}; a file to import may be at most ${megabytes(MAX_CSV_BYTES)}. Split it and import the parts one by one.`,
  };
}

/**
 * The text of a file's bytes: UTF-8, with or without a byte-order mark. Anything else is refused
 * with what it seems to be, rather than read into wrong letters.
 */
export function decodeCsv(bytes: Uint8Array): string | CsvFailure {
  if (bytes.length > MAX_CSV_BYTES) return tooLarge(bytes.length);
  if ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff)) {
    return { error: "The file is in UTF-16. Save it as CSV in UTF-8 and choose it again." };
  }
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return text.startsWith("\uFEFF") ? text.slice(1) : text;
  } catch {
    return {
      error:
        "The file is not UTF-8 text; it may be in Windows-1252, Latin-1 or another encoding. Save it as CSV in UTF-8 and choose it again.",
    };
  }
}

/** A chosen file's text, its size checked before it is read. */
export async function readCsvFile(file: Blob): Promise<string | CsvFailure> {
  if (file.size > MAX_CSV_BYTES) return tooLarge(file.size);
  return decodeCsv(new Uint8Array(await file.arrayBuffer()));
}

function isDelimiter(text: string): text is Delimiter {
  return (DELIMITERS as readonly string[]).includes(text);
}

/** The delimiter of the text's first lines, among comma, semicolon and tab; comma when unclear. */
export function detectDelimiter(text: string): Delimiter {
  const guessed = Papa.parse<string[]>(text, {
    delimitersToGuess: [...DELIMITERS],
    preview: 20,
    skipEmptyLines: true,
  }).meta.delimiter;
  return isDelimiter(guessed) ? guessed : ",";
}

const isBlank = (cells: readonly string[]) => cells.every((cell) => cell.trim() === "");

/**
 * The text as a header row and records, split at `delimiter` (detected when not given). Lines
 * that hold nothing are left out; a quote left open or more than MAX_CSV_ROWS records refuse the
 * file, since no row after either could be trusted or sent.
 */
export function readCsv(text: string, delimiter?: Delimiter): CsvTable | CsvFailure {
  // One line break throughout: Papa Parse takes the first it meets for the whole file, and files
  // pasted together from several sources mix them. A break inside quotes becomes LF too.
  const source = (text.startsWith("\uFEFF") ? text.slice(1) : text).replace(/\r\n?/g, "\n");
  const chosen = delimiter ?? detectDelimiter(source);
  const records: CsvRow[] = [];
  let count = 0;
  let failure: CsvFailure | undefined;
  // Where the next record starts, and the line of the file that is.
  let position = 0;
  let line = 1;
  const advanceTo = (end: number) => {
    for (let i = position; i < end; i++) if (source.charCodeAt(i) === 10) line++;
    position = end;
  };
  Papa.parse<string[]>(source, {
    delimiter: chosen,
    skipEmptyLines: true,
    step: (result, parser) => {
      // A record begins past the line breaks that ended the one before.
      let start = position;
      while (source[start] === "\n") start++;
      advanceTo(start);
      const at = line;
      advanceTo(Math.max(result.meta.cursor, start));
      if (result.errors.some((e) => e.code === "MissingQuotes")) {
        failure = {
          error: `Line ${at}: a quoted field is not closed, so the rest of the file cannot be read.`,
        };
        parser.abort();
        return;
      }
      if (isBlank(result.data)) return;
      count++;
      if (count <= MAX_CSV_ROWS + 1) records.push({ line: at, cells: result.data });
    },
  });
  if (failure) return failure;
  const [head, ...rows] = records;
  if (head === undefined) return { error: "The file is empty." };
  if (rows.length === 0) return { error: "The file has a header row and no transactions." };
  if (count - 1 > MAX_CSV_ROWS) {
    return {
      error: `The file has ${grouped(count - 1)} rows; an import takes at most ${grouped(MAX_CSV_ROWS)}. Split it and import the parts one by one.`,
    };
  }
  return { delimiter: chosen, header: head.cells.map((name) => name.trim()), rows };
}

/**
 * A number as written in a CSV: an optional minus, digits with or without thousands separators
 * (the other of comma and dot, a space or an apostrophe), and the decimal separator given.
 * Absent for anything else, such as "12 USD" or "1e3", which a column of amounts never means.
 */
export function parseCsvNumber(text: string, decimal: DecimalSeparator): number | undefined {
  const trimmed = text.trim().replace(/[\u00a0\u202f]/g, " ");
  const group = decimal === "," ? "[. ']" : "[, ']";
  const point = decimal === "," ? "," : "\\.";
  const pattern = new RegExp(`^([-+]?)(\\d{1,3}(?:${group}\\d{3})+|\\d+)(?:${point}(\\d+))?$`);
  const match = pattern.exec(trimmed);
  if (match === null) {
    const bareFraction = new RegExp(`^([-+]?)${point}(\\d+)$`).exec(trimmed);
    if (bareFraction === null) return undefined;
    return Number(`${bareFraction[1]}0.${bareFraction[2]}`);
  }
  const [, sign, whole, fraction] = match;
  const digits = whole.replace(/[^0-9]/g, "");
  return Number(`${sign}${digits}${fraction === undefined ? "" : `.${fraction}`}`);
}

/**
 * Whether the numbers of these cells use a decimal comma: so when some cell can only be read
 * with one ("12,5", "1.234,56") and none only with a dot.
 */
export function detectDecimalComma(cells: readonly string[]): boolean {
  let comma = 0;
  let dot = 0;
  for (const cell of cells) {
    const text = cell.trim();
    if (text === "") continue;
    const asComma = parseCsvNumber(text, ",");
    const asDot = parseCsvNumber(text, ".");
    if (asComma === undefined && asDot === undefined) continue;
    if (asDot === undefined) comma++;
    else if (asComma === undefined) dot++;
    // Both readings: "1,234" is a thousand with a dot but 1.234 with a comma; only the digits
    // after the separator tell, and three say nothing.
    else if (/^[-+]?\d+,\d{1,2}$|,\d{4,}$/.test(text)) comma++;
    else if (/^[-+]?\d+\.\d{1,2}$|\.\d{4,}$/.test(text)) dot++;
  }
  return comma > 0 && dot === 0;
}

const DATE_PATTERNS: Record<DateFormat, { pattern: RegExp; order: [number, number, number] }> = {
  // The capture groups' places of year, month and day.
  "YYYY-MM-DD": { pattern: /^(\d{4})-(\d{1,2})-(\d{1,2})$/, order: [1, 2, 3] },
  "DD.MM.YYYY": { pattern: /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/, order: [3, 2, 1] },
  "DD/MM/YYYY": { pattern: /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/, order: [3, 2, 1] },
  "MM/DD/YYYY": { pattern: /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/, order: [3, 1, 2] },
};

/**
 * The ISO date of a cell written in `format`, a time after the date (as brokers add) left out;
 * absent when the cell is not a real calendar date in that format.
 */
export function parseCsvDate(text: string, format: DateFormat): string | undefined {
  const day = text.trim().split(/[ T]/, 1)[0];
  const { pattern, order } = DATE_PATTERNS[format];
  const match = pattern.exec(day);
  if (match === null) return undefined;
  const [y, m, d] = order.map((place) => Number(match[place]));
  const date = new Date(Date.UTC(y, m - 1, d));
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== m - 1 || date.getUTCDate() !== d) {
    return undefined;
  }
  return `${String(y).padStart(4, "0")}-${String(m).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
}

/**
 * The formats the cells are dates in, most likely first; DD/MM/YYYY and MM/DD/YYYY both stay when
 * no day above 12 tells them apart, for the user to choose on the preview.
 */
export function detectDateFormats(cells: readonly string[]): DateFormat[] {
  // The formats that read the most cells: a mistyped date must not hide the file's format.
  const read = DATE_FORMATS.map(
    (format) => cells.filter((cell) => parseCsvDate(cell, format) !== undefined).length,
  );
  const most = Math.max(...read);
  return most === 0 ? [] : DATE_FORMATS.filter((_, i) => read[i] === most);
}

/**
 * Which column holds each field (its index in the header), and how the cells are written. A
 * column left out reads as empty; without a type column every row is `defaultType`, without a
 * currency column every row is in `defaultCurrency`.
 */
export interface ColumnMapping {
  columns: Partial<Record<LedgerColumn, number>>;
  dateFormat: DateFormat;
  decimal: DecimalSeparator;
  defaultType?: TransactionType;
  defaultCurrency?: string;
}

/** The mapping of the program's own format, when the header is exactly its header. */
export function ownFormatMapping(header: readonly string[]): ColumnMapping | undefined {
  const names = header.map((name) => name.trim().toLowerCase());
  if (
    names.length !== LEDGER_CSV_COLUMNS.length ||
    names.some((name, i) => name !== LEDGER_CSV_COLUMNS[i])
  ) {
    return undefined;
  }
  const columns: Partial<Record<LedgerColumn, number>> = {};
  LEDGER_CSV_COLUMNS.forEach((name, i) => (columns[name] = i));
  return { columns, dateFormat: "YYYY-MM-DD", decimal: "." };
}

// Header words of common exports for each field, for a first guess the user then confirms.
const HEADER_WORDS: Record<LedgerColumn, readonly string[]> = {
  date: ["date", "trade date", "transaction date", "settlement date", "datum", "time"],
  type: ["type", "action", "transaction type", "side", "activity", "transaction"],
  symbol: ["symbol", "ticker", "instrument", "security", "code"],
  quantity: ["quantity", "shares", "qty", "units", "amount of shares", "number of shares"],
  price: ["price", "share price", "price per share", "unit price"],
  fee: ["fee", "fees", "commission", "commissions", "brokerage", "charges"],
  amount: ["amount", "total", "value", "net amount", "proceeds"],
  ratio: ["ratio", "split ratio"],
  currency: ["currency", "ccy", "currency code"],
  note: ["note", "notes", "description", "comment", "memo"],
};

/**
 * A first mapping of a generic CSV: columns found by their header words, the date format and
 * decimal separator that fit the cells. The preview shows it for the user to change and confirm.
 */
export function guessMapping(table: CsvTable): ColumnMapping {
  const own = ownFormatMapping(table.header);
  if (own) return own;
  const names = table.header.map((name) => name.trim().toLowerCase());
  const columns: Partial<Record<LedgerColumn, number>> = {};
  const taken = new Set<number>();
  for (const field of LEDGER_CSV_COLUMNS) {
    const index = names.findIndex((name, i) => !taken.has(i) && HEADER_WORDS[field].includes(name));
    if (index >= 0) {
      columns[field] = index;
      taken.add(index);
    }
  }
  const cellsOf = (index: number | undefined) =>
    index === undefined ? [] : table.rows.map((row) => row.cells[index] ?? "");
  const numeric = (["quantity", "price", "fee", "amount", "ratio"] as const).flatMap((field) =>
    cellsOf(columns[field]),
  );
  const dates = detectDateFormats(cellsOf(columns.date));
  return {
    columns,
    dateFormat: dates[0] ?? "YYYY-MM-DD",
    decimal: detectDecimalComma(numeric) ? "," : ".",
    ...(columns.type === undefined ? { defaultType: "buy" as const } : {}),
    ...(columns.currency === undefined ? { defaultCurrency: "USD" } : {}),
  };
}

// How brokers name each type, beyond the type's own name.
const TYPE_WORDS: Record<string, TransactionType> = {
  bought: "buy",
  purchase: "buy",
  sold: "sell",
  sale: "sell",
  div: "dividend",
  dividends: "dividend",
  "cash dividend": "dividend",
  "stock split": "split",
  fees: "fee",
  commission: "fee",
};

function typeOf(text: string): TransactionType | undefined {
  const word = text.trim().toLowerCase();
  if ((TRANSACTION_TYPES as readonly string[]).includes(word)) return word as TransactionType;
  return TYPE_WORDS[word];
}

function todayUtc(now: Date): string {
  return now.toISOString().slice(0, 10);
}

function tomorrowOf(today: string): string {
  const next = new Date(`${today}T00:00:00Z`);
  next.setUTCDate(next.getUTCDate() + 1);
  return next.toISOString().slice(0, 10);
}

// Spreadsheets run a cell that begins with these as a formula; the writer puts an apostrophe
// before one, which the reader takes off again.
const FORMULA_START = /^'(?=[=+\-@\t\r])/;

class RowFault extends Error {}

/**
 * One row as a transaction, or the reason it is none, in the words the service would use. A
 * date after tomorrow (UTC) is in the future everywhere on Earth, as the service counts it.
 */
function checkRow(row: CsvRow, mapping: ColumnMapping, tomorrow: string): NewTransaction {
  const cell = (field: LedgerColumn): string => {
    const index = mapping.columns[field];
    return index === undefined ? "" : (row.cells[index] ?? "").trim();
  };
  const number = (field: LedgerColumn, rule: "positive" | "not negative"): number | undefined => {
    const text = cell(field);
    if (text === "") return undefined;
    const value = parseCsvNumber(text, mapping.decimal);
    if (value === undefined) {
      const decimal = mapping.decimal === "," ? "a decimal comma" : "a decimal point";
      throw new RowFault(`${field} "${text}" is not a number written with ${decimal}`);
    }
    if (rule === "positive" && value <= 0) throw new RowFault(`${field} must be greater than 0`);
    if (value < 0) throw new RowFault(`${field} must be 0 or more`);
    return value;
  };
  const required = (field: LedgerColumn): number => {
    const value = number(field, "positive");
    if (value === undefined) throw new RowFault(`${field} is required`);
    return value;
  };

  const typeText = cell("type");
  const type = typeText === "" ? mapping.defaultType : typeOf(typeText);
  if (type === undefined) {
    throw new RowFault(
      typeText === ""
        ? "type is required"
        : `type "${typeText}" is not one of buy, sell, dividend, split, fee`,
    );
  }

  const dateText = cell("date");
  if (dateText === "") throw new RowFault("date is required");
  const date = parseCsvDate(dateText, mapping.dateFormat);
  if (date === undefined) {
    throw new RowFault(`date "${dateText}" is not a date written ${mapping.dateFormat}`);
  }
  if (date > tomorrow) throw new RowFault("date must not be in the future");

  const symbolText = cell("symbol");
  if (symbolText === "") throw new RowFault("symbol is required");
  const symbol = normaliseSymbol(symbolText);
  if (symbol === undefined) throw new RowFault(`symbol "${symbolText}" is not a valid symbol`);

  const currencyText = cell("currency") || (mapping.defaultCurrency ?? "");
  if (currencyText === "") throw new RowFault("currency is required");
  if (!/^[A-Za-z]{3}$/.test(currencyText)) {
    throw new RowFault(`currency "${currencyText}" is not a three-letter code such as USD`);
  }

  const out: NewTransaction = { type, date, symbol, currency: currencyText.toUpperCase() };
  const fee = number("fee", "not negative");
  if (fee !== undefined) out.fee = fee;
  switch (type) {
    case "buy":
    case "sell": {
      out.quantity = required("quantity");
      const price = number("price", "not negative");
      if (price === undefined) throw new RowFault("price is required");
      out.price = price;
      break;
    }
    case "dividend": {
      const amount = number("amount", "positive");
      if (amount !== undefined) {
        out.amount = amount;
      } else if (cell("quantity") === "" && cell("price") === "") {
        throw new RowFault("a dividend needs its amount, or its quantity and price per share");
      } else {
        out.quantity = required("quantity");
        out.price = required("price");
      }
      break;
    }
    case "split":
      out.ratio = required("ratio");
      break;
    case "fee":
      out.amount = required("amount");
      break;
  }

  const note = cell("note").replace(FORMULA_START, "");
  if (note !== "") {
    // Counted in UTF-16 units, as the service counts it.
    if (note.length > 500) throw new RowFault("note must be at most 500 characters");
    if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(note)) {
      throw new RowFault("note must not contain control characters");
    }
    out.note = note;
  }
  return out;
}

/**
 * Every row of the table through the mapping: the transactions, and each row refused with its
 * line and reason. Nothing is sent until the user confirms the transactions.
 */
export function checkRows(
  table: CsvTable,
  mapping: ColumnMapping,
  now: Date = new Date(),
): CheckedImport {
  const tomorrow = tomorrowOf(todayUtc(now));
  const out: CheckedImport = { transactions: [], bad: [] };
  const width = table.header.length;
  for (const row of table.rows) {
    if (row.cells.length > width && !isBlank(row.cells.slice(width))) {
      out.bad.push({
        line: row.line,
        reason: `the row has ${row.cells.length} fields, the header ${width}`,
      });
      continue;
    }
    try {
      out.transactions.push({ line: row.line, transaction: checkRow(row, mapping, tomorrow) });
    } catch (fault) {
      if (!(fault instanceof RowFault)) throw fault;
      out.bad.push({ line: row.line, reason: fault.message });
    }
  }
  return out;
}

/**
 * A number as the format writes it: with a dot, every digit the value needs to read back the
 * same, never an exponent.
 */
export function csvNumber(value: number): string {
  const plain = String(value);
  if (!/e/i.test(plain)) return plain;
  if (Math.abs(value) >= 1) return BigInt(Math.round(value)).toString();
  for (let digits = 1; digits <= 100; digits++) {
    const fixed = value.toFixed(digits);
    if (Number(fixed) === value) return fixed;
  }
  return value.toFixed(100);
}

/** Only the fields of the transaction's type, as the README's format has them. */
function csvRecord(t: Transaction): string[] {
  const blank = "";
  const perShare = t.type === "dividend" && t.quantity > 0;
  const trade = t.type === "buy" || t.type === "sell" || perShare;
  return [
    t.date,
    t.type,
    t.symbol,
    trade ? csvNumber(t.quantity) : blank,
    trade ? csvNumber(t.price) : blank,
    csvNumber(t.fee),
    (t.type === "dividend" && !perShare) || t.type === "fee" ? csvNumber(t.amount) : blank,
    t.type === "split" ? csvNumber(t.ratio) : blank,
    t.currency,
    t.note ?? blank,
  ];
}

/** The program's own format: one header row, then the transactions in the order given. */
export function writeLedgerCsv(transactions: readonly Transaction[]): string {
  const records = [[...LEDGER_CSV_COLUMNS], ...transactions.map(csvRecord)];
  return `${Papa.unparse(records, { delimiter: ",", newline: "\r\n", escapeFormulae: true })}\r\n`;
}
