import { apiRequest } from "../../core/api";

export const TRANSACTION_TYPES = ["buy", "sell", "dividend", "split", "fee"] as const;
export type TransactionType = (typeof TRANSACTION_TYPES)[number];

export interface Portfolio {
  id: number;
  name: string;
}

export interface NewTransaction {
  type: TransactionType;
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

export interface Transaction {
  id: number;
  portfolioId: number;
  type: TransactionType;
  date: string;
  symbol: string;
  quantity: number;
  price: number;
  fee: number;
  amount: number;
  ratio: number;
  currency: string;
  note?: string;
}

export interface Position {
  symbol: string;
  currency: string;
  quantity: number;
  averageCost: number;
  cost: number;
  realised: number;
  dividends: number;
  fees: number;
}

const enc = encodeURIComponent;

function list<T>(reply: unknown, name: string): T[] {
  if (typeof reply !== "object" || reply === null) {
    throw new Error("Unexpected reply from the service");
  }
  const value = (reply as Record<string, unknown>)[name];
  if (!Array.isArray(value)) throw new Error("Unexpected reply from the service");
  return value as T[];
}

const which = (portfolio: number | undefined) =>
  portfolio === undefined ? "" : `?portfolio=${enc(String(portfolio))}`;

export async function fetchPortfolios(): Promise<Portfolio[]> {
  return list<Portfolio>(await apiRequest("/api/portfolios", { auth: true }), "portfolios");
}

export async function createPortfolio(name: string): Promise<Portfolio> {
  return (await apiRequest("/api/portfolios", {
    method: "POST",
    body: { name },
    auth: true,
  })) as Portfolio;
}

export async function renamePortfolio(id: number, name: string): Promise<Portfolio> {
  return (await apiRequest(`/api/portfolios?id=${enc(String(id))}`, {
    method: "PUT",
    body: { name },
    auth: true,
  })) as Portfolio;
}

export async function deletePortfolio(id: number): Promise<void> {
  await apiRequest(`/api/portfolios?id=${enc(String(id))}`, { method: "DELETE", auth: true });
}

export async function fetchTransactions(portfolio?: number): Promise<Transaction[]> {
  return list<Transaction>(
    await apiRequest(`/api/portfolio/transactions${which(portfolio)}`, { auth: true }),
    "transactions",
  );
}

export async function fetchPositions(portfolio?: number): Promise<Position[]> {
  return list<Position>(
    await apiRequest(`/api/portfolio/positions${which(portfolio)}`, { auth: true }),
    "positions",
  );
}

export async function addTransaction(
  portfolioId: number,
  transaction: NewTransaction,
): Promise<Transaction> {
  return (await apiRequest("/api/portfolio/transactions", {
    method: "POST",
    body: { ...transaction, portfolioId },
    auth: true,
  })) as Transaction;
}

export async function replaceTransaction(
  id: number,
  transaction: NewTransaction,
): Promise<Transaction> {
  return (await apiRequest(`/api/portfolio/transactions?id=${enc(String(id))}`, {
    method: "PUT",
    body: transaction,
    auth: true,
  })) as Transaction;
}

export async function deleteTransaction(id: number): Promise<void> {
  await apiRequest(`/api/portfolio/transactions?id=${enc(String(id))}`, {
    method: "DELETE",
    auth: true,
  });
}

export interface ImportReply {
  imported: number;
  repeated: boolean;
}

export async function importTransactions(
  portfolioId: number,
  importId: string,
  transactions: readonly NewTransaction[],
): Promise<ImportReply> {
  return (await apiRequest("/api/portfolio/import", {
    method: "POST",
    body: { portfolioId, importId, transactions },
    auth: true,
  })) as ImportReply;
}
