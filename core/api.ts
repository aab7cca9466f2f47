import { sendHttpRequest, type HeaderList, type HttpReply } from "./host";
import type {
  ArticlePayload,
  AuthReply,
  ChartPoint,
  Holding,
  Mover,
  NewHolding,
  NewsItem,
  Quote,
  QuoteSummary,
  SearchResult,
  SyncedAlert,
  User,
  WatchlistItem,
} from "./records";
import type { ChartRange, MoverType } from "./marketTerms";
import { TOKEN_KEY, apiBaseUrl, readText } from "./store";

/** A reply whose status lies outside 200–299. */
export class ApiError extends Error {
  override name = "ApiError";
  // Kept out of the error's own fields, so that two errors of one message stay equal.
  readonly #status: number;
  readonly #detail: string | undefined;
  constructor(message: string, status = 0, detail?: string) {
    super(message);
    this.#status = status;
    this.#detail = detail;
  }
  /** The reply's status code; 0 when not given. */
  get status(): number {
    return this.#status;
  }
  /** The service's own words for the failure, when its reply gave them. */
  get detail(): string | undefined {
    return this.#detail;
  }
}

/**
 * The host refused the request or could not complete it. Pages show their own fallback text for
 * it, so it deliberately carries no message.
 */
export class TransportError extends Error {
  override name = "TransportError";
  constructor() {
    super("");
  }
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  auth?: boolean;
}

export type { ChartRange, MoverType };

const enc = encodeURIComponent;
const utf8Decoder = new TextDecoder();
const utf8Encoder = new TextEncoder();

/** The stored session token, or undefined when there is none or the store fails. */
export function loadToken(): string | undefined {
  try {
    return readText(TOKEN_KEY) ?? undefined;
  } catch {
    return undefined;
  }
}

function bodyText(reply: HttpReply): string {
  return reply.body === null ? "" : utf8Decoder.decode(reply.body);
}

function errorDetail(text: string): string | undefined {
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null && "error" in parsed) {
      const detail = (parsed as { error: unknown }).error;
      if (typeof detail === "string" && detail !== "") return detail;
    }
  } catch {
    // A failure body that is not JSON carries no detail.
  }
  return undefined;
}

/** Sends one request to the service and completes with the parsed JSON reply. */
export async function apiRequest(path: string, options: RequestOptions = {}): Promise<unknown> {
  const url = apiBaseUrl() + path;
  const hasBody = options.body !== undefined && options.body !== null;
  const headers: HeaderList = [];
  if (hasBody) headers.push(["content-type", "application/json"]);
  if (options.auth) {
    const token = loadToken();
    if (token) headers.push(["authorization", `Bearer ${token}`]);
  }
  let reply: HttpReply;
  try {
    reply = await sendHttpRequest({
      method: options.method ?? "GET",
      url,
      headers,
      body: hasBody ? utf8Encoder.encode(JSON.stringify(options.body)) : null,
    });
  } catch {
    throw new TransportError();
  }
  const text = bodyText(reply);
  if (reply.status < 200 || reply.status > 299) {
    const detail = errorDetail(text);
    const head = `${reply.status} ${reply.statusText}`;
    throw new ApiError(
      detail === undefined ? head : `${head} \u2014 ${detail}`,
      reply.status,
      detail,
    );
  }
  return JSON.parse(text) as unknown;
}

function field(reply: unknown, name: string): unknown {
  if (typeof reply !== "object" || reply === null) return undefined;
  return (reply as Record<string, unknown>)[name];
}

function listField<T>(reply: unknown, name: string): T[] {
  const value = field(reply, name);
  return Array.isArray(value) ? (value as T[]) : [];
}

function recordField<T>(reply: unknown, name: string): T | undefined {
  const value = field(reply, name);
  return value === null || value === undefined ? undefined : (value as T);
}

// The policy of public market reads: every failure becomes the empty result.
async function orEmpty<T>(read: () => Promise<T>, empty: T): Promise<T> {
  try {
    return await read();
  } catch {
    return empty;
  }
}

// The account lists fail when the reply has no fields at all (the JSON null).
function requiredList<T>(reply: unknown, name: string): T[] {
  if (reply === null) throw new Error("Unexpected reply from the service");
  return listField<T>(reply, name);
}

export async function fetchQuote(symbol: string): Promise<Quote | undefined> {
  return (await fetchQuoteAnswer(symbol)) ?? undefined;
}

/**
 * The quote read that tells a symbol the service does not know (null: a 404, or no quote in the
 * reply) from a request that failed (undefined).
 */
export async function fetchQuoteAnswer(symbol: string): Promise<Quote | null | undefined> {
  try {
    const quote = recordField<Quote>(await apiRequest(`/api/quote/${enc(symbol)}`), "quote");
    return quote ?? null;
  } catch (error) {
    return error instanceof ApiError && error.status === 404 ? null : undefined;
  }
}

/**
 * Whether the service has a quote for the symbol: false when it answered without one (a 404, or no
 * price), absent when it could not be asked, so that only the service's own word reads as "none".
 */
export async function hasQuote(symbol: string): Promise<boolean | undefined> {
  const answer = await fetchQuoteAnswer(symbol);
  if (answer === undefined) return undefined;
  return typeof answer?.regularMarketPrice === "number";
}

/** The batch read that says whether it was answered: undefined when the request failed. */
export async function fetchQuoteBatch(symbols: readonly string[]): Promise<Quote[] | undefined> {
  if (symbols.length === 0) return [];
  const list = symbols.map(enc).join(",");
  return orEmpty(
    async () => listField<Quote>(await apiRequest(`/api/quote/batch?symbols=${list}`), "quotes"),
    undefined,
  );
}

export async function fetchQuotes(symbols: readonly string[]): Promise<Quote[]> {
  return (await fetchQuoteBatch(symbols)) ?? [];
}

export async function fetchChart(symbol: string, range: ChartRange): Promise<ChartPoint[]> {
  return (await fetchChartAnswer(symbol, range)) ?? [];
}

/** The chart read that says whether it was answered: undefined when the request failed. */
export function fetchChartAnswer(
  symbol: string,
  range: ChartRange,
): Promise<ChartPoint[] | undefined> {
  return orEmpty(
    async () =>
      listField<ChartPoint>(
        await apiRequest(`/api/quote/${enc(symbol)}/chart?range=${range}`),
        "points",
      ),
    undefined,
  );
}

export function fetchSummary(symbol: string): Promise<QuoteSummary | undefined> {
  return orEmpty(
    async () =>
      recordField<QuoteSummary>(await apiRequest(`/api/quote/${enc(symbol)}/summary`), "summary"),
    undefined,
  );
}

export async function searchSymbols(query: string): Promise<SearchResult[]> {
  if (query.trim() === "") return [];
  return orEmpty(
    async () => listField<SearchResult>(await apiRequest(`/api/search?q=${enc(query)}`), "results"),
    [],
  );
}

/** One movers list; absent when the request failed, so that a page can keep the list it shows. */
export function fetchMoverList(
  type: MoverType = "day_gainers",
  count = 10,
): Promise<Mover[] | undefined> {
  return orEmpty(
    async () =>
      listField<Mover>(await apiRequest(`/api/movers?type=${type}&count=${count}`), "items"),
    undefined,
  );
}

export async function fetchMovers(type: MoverType = "day_gainers", count = 10): Promise<Mover[]> {
  return (await fetchMoverList(type, count)) ?? [];
}

/** Which market the service serves: its own simulation, or the feed it relays. */
export type MarketSource = "simulated" | "upstream";

/** The service's market; absent when it does not say, as a service without `/api/status`. */
export function fetchMarketSource(): Promise<MarketSource | undefined> {
  return orEmpty(async () => {
    const market = field(await apiRequest("/api/status"), "market");
    return market === "simulated" || market === "upstream" ? market : undefined;
  }, undefined);
}

export function fetchNews(query = "stock market", limit = 20): Promise<NewsItem[]> {
  return orEmpty(
    async () =>
      listField<NewsItem>(await apiRequest(`/api/news?q=${enc(query)}&limit=${limit}`), "items"),
    [],
  );
}

export function fetchArticle(uuid: string): Promise<ArticlePayload | undefined> {
  return orEmpty(async () => {
    const reply = await apiRequest(`/api/news/article/${enc(uuid)}`);
    return reply === null ? undefined : (reply as ArticlePayload);
  }, undefined);
}

export async function requestToken(email: string, password: string): Promise<AuthReply> {
  return (await apiRequest("/api/auth/token", {
    method: "POST",
    body: { email, password },
  })) as AuthReply;
}

export async function registerAccount(
  email: string,
  password: string,
  name?: string | null,
): Promise<AuthReply> {
  const body =
    name === undefined || name === null ? { email, password } : { email, password, name };
  return (await apiRequest("/api/register", { method: "POST", body })) as AuthReply;
}

export function fetchCurrentUser(): Promise<User | undefined> {
  return orEmpty(
    async () => recordField<User>(await apiRequest("/api/auth/me", { auth: true }), "user"),
    undefined,
  );
}

export async function fetchWatchlistItems(): Promise<WatchlistItem[]> {
  return requiredList<WatchlistItem>(
    await apiRequest("/api/watchlist/items", { auth: true }),
    "items",
  );
}

export async function addWatchlistItem(symbol: string): Promise<void> {
  await apiRequest("/api/watchlist/items", { method: "POST", body: { symbol }, auth: true });
}

export async function removeWatchlistItem(symbol: string): Promise<void> {
  await apiRequest(`/api/watchlist/items?symbol=${enc(symbol)}`, { method: "DELETE", auth: true });
}

/** The account's alerts, as the service answers them (checked by the caller). */
export async function fetchSyncedAlerts(): Promise<unknown[]> {
  return requiredList<unknown>(await apiRequest("/api/alerts", { auth: true }), "alerts");
}

/** Stores the alert on the account under its id; sending it again replaces it. */
export async function putSyncedAlert(alert: SyncedAlert): Promise<void> {
  await apiRequest("/api/alerts", { method: "POST", body: alert, auth: true });
}

export async function removeSyncedAlert(id: string): Promise<void> {
  await apiRequest(`/api/alerts?id=${enc(id)}`, { method: "DELETE", auth: true });
}

export async function fetchHoldings(): Promise<Holding[]> {
  return requiredList<Holding>(
    await apiRequest("/api/portfolio/holdings", { auth: true }),
    "holdings",
  );
}

export async function addHolding(holding: NewHolding): Promise<void> {
  await apiRequest("/api/portfolio/holdings", { method: "POST", body: holding, auth: true });
}

export async function removeHolding(id: string | number): Promise<void> {
  await apiRequest(`/api/portfolio/holdings?id=${enc(String(id))}`, {
    method: "DELETE",
    auth: true,
  });
}

/** One of the account's named watchlists, as the service lists them. */
export interface SyncedWatchlist {
  id: number;
  name: string;
  items: WatchlistItem[];
}

export async function fetchWatchlists(): Promise<SyncedWatchlist[]> {
  return requiredList<SyncedWatchlist>(
    await apiRequest("/api/watchlists", { auth: true }),
    "lists",
  );
}

export async function createWatchlist(name: string): Promise<SyncedWatchlist> {
  const reply = await apiRequest("/api/watchlists", {
    method: "POST",
    body: { name },
    auth: true,
  });
  const list = recordField<SyncedWatchlist>(reply, "list");
  if (list === undefined) throw new Error("The service answered without the new list");
  return list;
}

export async function renameWatchlist(id: number, name: string): Promise<void> {
  await apiRequest(`/api/watchlists/${id}`, { method: "POST", body: { name }, auth: true });
}

export async function deleteWatchlist(id: number): Promise<void> {
  await apiRequest(`/api/watchlists/${id}`, { method: "DELETE", auth: true });
}

export async function addToSyncedList(id: number, symbol: string): Promise<void> {
  await apiRequest(`/api/watchlists/${id}/items`, {
    method: "POST",
    body: { symbol },
    auth: true,
  });
}

export async function removeFromSyncedList(id: number, symbol: string): Promise<void> {
  await apiRequest(`/api/watchlists/${id}/items?symbol=${enc(symbol)}`, {
    method: "DELETE",
    auth: true,
  });
}

/** Puts the symbol just before `before` in the list, or last without it. */
export async function moveInSyncedList(id: number, symbol: string, before?: string): Promise<void> {
  await apiRequest(`/api/watchlists/${id}/order`, {
    method: "POST",
    body: before === undefined ? { symbol } : { symbol, before },
    auth: true,
  });
}
