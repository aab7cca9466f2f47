/**
 * The account's portfolio ledger on the service: named portfolios, their transactions, the
 * positions the service works out from them at average cost, and imports stored whole or not at
 * all. Every call needs a signed-in session; a failure throws the ApiError or TransportError of
 * apiRequest, the service's reason in the ApiError's message.
 */
import { apiRequest } from "./api";

export const TRANSACTION_TYPES = ["buy", "sell", "dividend", "split", "fee"] as const;
export type TransactionType = (typeof TRANSACTION_TYPES)[number];

/** The most transactions one import takes, and the largest body the service reads for one. */
export const MAX_IMPORT_TRANSACTIONS = 20_000;
export const MAX_IMPORT_BYTES = 16 * 1024 * 1024;

export interface Portfolio {
  id: number;
  name: string;
}

/**
 * A transaction as sent. Which amounts count depends on the type: a buy or sale has `quantity`
 * and `price` (per share, in the instrument's currency); a dividend `quantity` and `price` (cash
 * per share) or `amount` (the total received); a split `ratio` (new shares per old one); a fee
 * `amount`. `fee` is the cost of the transaction itself, 0 when left out. `currency` is an ISO
 * 4217 code; a listing quoted in pence is recorded in pounds.
 */
export interface NewTransaction {
  type: TransactionType;
  /** YYYY-MM-DD; the service refuses dates after tomorrow (UTC). */
  date: string;
  symbol: string;
  quantity?: number;
  price?: number;
  fee?: number;
  amount?: number;
  ratio?: number;
  currency: string;
  note?: string;
}

/** A stored transaction: every amount present, 0 where the type has none. */
export interface Transaction {
  id: number;
  portfolioId: number;
  type: TransactionType;
  date: string;
  symbol: string;
  quantity: number;
  price: number;
  fee: number;
  /** A dividend's cash (quantity × price when given per share), a fee transaction's amount. */
  amount: number;
  ratio: number;
  currency: string;
  note?: string;
}

/** One symbol's figures in a portfolio, or summed over every portfolio. */
export interface Position {
  symbol: string;
  /** Of the symbol's first transaction. */
  currency: string;
  /** Open shares; 0 once all are sold. */
  quantity: number;
  averageCost: number;
  /** What the open shares cost: quantity × averageCost. */
  cost: number;
  realised: number;
  dividends: number;
  /** Of trades and of fee transactions, never part of cost or realised P/L. */
  fees: number;
}

export interface ImportReply {
  imported: number;
  /** The import id was seen before: nothing was stored this time, `imported` is the first count. */
  repeated: boolean;
}

const enc = encodeURIComponent;
const UNEXPECTED = "Unexpected reply from the service";

function list<T>(reply: unknown, name: string): T[] {
  if (typeof reply !== "object" || reply === null) throw new Error(UNEXPECTED);
  const value = (reply as Record<string, unknown>)[name];
  if (!Array.isArray(value)) throw new Error(UNEXPECTED);
  return value as T[];
}

function record<T>(reply: unknown): T {
  if (typeof reply !== "object" || reply === null) throw new Error(UNEXPECTED);
  return reply as T;
}

const ofPortfolio = (portfolio: number | undefined) =>
  portfolio === undefined ? "" : `?portfolio=${enc(String(portfolio))}`;

/** In the order they were made; the service gives an account without one a portfolio "Main". */
export async function fetchPortfolios(): Promise<Portfolio[]> {
  return list<Portfolio>(await apiRequest("/api/portfolios", { auth: true }), "portfolios");
}

/** Refused (409) when the account has a portfolio of that name. */
export async function createPortfolio(name: string): Promise<Portfolio> {
  return record<Portfolio>(
    await apiRequest("/api/portfolios", { method: "POST", body: { name }, auth: true }),
  );
}

export async function renamePortfolio(id: number, name: string): Promise<Portfolio> {
  return record<Portfolio>(
    await apiRequest(`/api/portfolios?id=${enc(String(id))}`, {
      method: "PUT",
      body: { name },
      auth: true,
    }),
  );
}

/** With its transactions; the account's last portfolio is refused (409). */
export async function deletePortfolio(id: number): Promise<void> {
  await apiRequest(`/api/portfolios?id=${enc(String(id))}`, { method: "DELETE", auth: true });
}

/** Oldest first, in the order the positions count them; of every portfolio without `portfolio`. */
export async function fetchTransactions(portfolio?: number): Promise<Transaction[]> {
  return list<Transaction>(
    await apiRequest(`/api/portfolio/transactions${ofPortfolio(portfolio)}`, { auth: true }),
    "transactions",
  );
}

/** Of one portfolio, or of all: then each symbol's figures are the sums of each portfolio's. */
export async function fetchPositions(portfolio?: number): Promise<Position[]> {
  return list<Position>(
    await apiRequest(`/api/portfolio/positions${ofPortfolio(portfolio)}`, { auth: true }),
    "positions",
  );
}

/** Refused (409) when it would sell more shares than are held at its date. */
export async function addTransaction(
  portfolioId: number,
  transaction: NewTransaction,
): Promise<Transaction> {
  return record<Transaction>(
    await apiRequest("/api/portfolio/transactions", {
      method: "POST",
      body: { ...transaction, portfolioId },
      auth: true,
    }),
  );
}

/** Refused (409) when a sale would be left selling more than is held then. */
export async function replaceTransaction(
  id: number,
  transaction: NewTransaction,
): Promise<Transaction> {
  return record<Transaction>(
    await apiRequest(`/api/portfolio/transactions?id=${enc(String(id))}`, {
      method: "PUT",
      body: transaction,
      auth: true,
    }),
  );
}

export async function deleteTransaction(id: number): Promise<void> {
  await apiRequest(`/api/portfolio/transactions?id=${enc(String(id))}`, {
    method: "DELETE",
    auth: true,
  });
}

/**
 * A name for one import, made once when the user confirms it and sent again with every retry of
 * it, so that a retry after a lost reply stores nothing twice.
 */
export function newImportId(): string {
  return crypto.randomUUID();
}

/**
 * All the transactions or none: a bad one is refused (400) with its place ("Row 6001: …"), a sale
 * beyond the shares held (409). At most MAX_IMPORT_TRANSACTIONS.
 */
export async function importTransactions(
  portfolioId: number,
  importId: string,
  transactions: readonly NewTransaction[],
): Promise<ImportReply> {
  return record<ImportReply>(
    await apiRequest("/api/portfolio/import", {
      method: "POST",
      body: { portfolioId, importId, transactions },
      auth: true,
    }),
  );
}
