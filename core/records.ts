// The records exchanged with the market and account service, as it sends them. Every field the
// service may leave out is optional and may be null; readers treat both as absent.

/** A value the service may leave out: a missing field or a JSON null. */
export type Maybe<T> = T | null | undefined;

/** A JSON object, as opposed to an array, null or a plain value. */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export interface Quote {
  symbol: string;
  shortName?: Maybe<string>;
  longName?: Maybe<string>;
  regularMarketPrice?: Maybe<number>;
  regularMarketChange?: Maybe<number>;
  regularMarketChangePercent?: Maybe<number>;
  currency?: Maybe<string>;
  exchange?: Maybe<string>;
  marketState?: Maybe<string>;
  /** The moment of `regularMarketPrice`, epoch seconds. */
  regularMarketTime?: Maybe<number>;
  regularMarketOpen?: Maybe<number>;
  regularMarketPreviousClose?: Maybe<number>;
  regularMarketDayLow?: Maybe<number>;
  regularMarketDayHigh?: Maybe<number>;
  fiftyTwoWeekLow?: Maybe<number>;
  fiftyTwoWeekHigh?: Maybe<number>;
  regularMarketVolume?: Maybe<number>;
  averageDailyVolume3Month?: Maybe<number>;
  marketCap?: Maybe<number>;
  trailingPE?: Maybe<number>;
  forwardPE?: Maybe<number>;
  dividendYield?: Maybe<number>;
}

export interface Mover {
  symbol: string;
  shortName?: Maybe<string>;
  regularMarketPrice?: Maybe<number>;
  regularMarketChangePercent?: Maybe<number>;
}

export interface SearchResult {
  symbol: string;
  shortname?: Maybe<string>;
  longname?: Maybe<string>;
  quoteType?: Maybe<string>;
  exchange?: Maybe<string>;
}

export interface ChartPoint {
  t: number;
  c?: Maybe<number>;
  /** The bar's open, high, low and volume, where the service knows them. */
  o?: Maybe<number>;
  h?: Maybe<number>;
  l?: Maybe<number>;
  v?: Maybe<number>;
}

/** A summary number: bare, or wrapped in a record whose `raw` holds it. */
export type WrappedNumber = number | { raw?: unknown; [field: string]: unknown };

export interface FinancialData {
  targetMeanPrice?: Maybe<WrappedNumber>;
  targetHighPrice?: Maybe<WrappedNumber>;
  targetLowPrice?: Maybe<WrappedNumber>;
  recommendationMean?: Maybe<WrappedNumber>;
  numberOfAnalystOpinions?: Maybe<WrappedNumber>;
  totalRevenue?: Maybe<WrappedNumber>;
  ebitda?: Maybe<WrappedNumber>;
  grossMargins?: Maybe<WrappedNumber>;
  operatingMargins?: Maybe<WrappedNumber>;
  profitMargins?: Maybe<WrappedNumber>;
  returnOnAssets?: Maybe<WrappedNumber>;
  returnOnEquity?: Maybe<WrappedNumber>;
  revenueGrowth?: Maybe<WrappedNumber>;
  earningsGrowth?: Maybe<WrappedNumber>;
}

export interface AssetProfile {
  longBusinessSummary?: Maybe<string>;
  sector?: Maybe<string>;
  industry?: Maybe<string>;
  fullTimeEmployees?: Maybe<WrappedNumber>;
  website?: Maybe<string>;
}

export interface SummaryDetail {
  marketCap?: Maybe<WrappedNumber>;
  trailingPE?: Maybe<WrappedNumber>;
  forwardPE?: Maybe<WrappedNumber>;
  priceToSalesTrailing12Months?: Maybe<WrappedNumber>;
  dividendYield?: Maybe<WrappedNumber>;
  dividendRate?: Maybe<WrappedNumber>;
  payoutRatio?: Maybe<WrappedNumber>;
  fiveYearAvgDividendYield?: Maybe<WrappedNumber>;
  exDividendDate?: Maybe<WrappedNumber>;
  beta?: Maybe<WrappedNumber>;
  averageVolume?: Maybe<WrappedNumber>;
  averageVolume10days?: Maybe<WrappedNumber>;
  fiftyDayAverage?: Maybe<WrappedNumber>;
  twoHundredDayAverage?: Maybe<WrappedNumber>;
}

export interface DefaultKeyStatistics {
  enterpriseValue?: Maybe<WrappedNumber>;
  pegRatio?: Maybe<WrappedNumber>;
  priceToBook?: Maybe<WrappedNumber>;
  enterpriseToRevenue?: Maybe<WrappedNumber>;
  enterpriseToEbitda?: Maybe<WrappedNumber>;
  profitMargins?: Maybe<WrappedNumber>;
  trailingEps?: Maybe<WrappedNumber>;
  forwardEps?: Maybe<WrappedNumber>;
  floatShares?: Maybe<WrappedNumber>;
  sharesOutstanding?: Maybe<WrappedNumber>;
  heldPercentInsiders?: Maybe<WrappedNumber>;
  heldPercentInstitutions?: Maybe<WrappedNumber>;
  shortPercentOfFloat?: Maybe<WrappedNumber>;
  shortRatio?: Maybe<WrappedNumber>;
  beta?: Maybe<WrappedNumber>;
}

export interface TrendRow {
  strongBuy?: Maybe<WrappedNumber>;
  buy?: Maybe<WrappedNumber>;
  hold?: Maybe<WrappedNumber>;
  sell?: Maybe<WrappedNumber>;
  strongSell?: Maybe<WrappedNumber>;
}

export interface RecommendationTrend {
  trend?: Maybe<TrendRow[]>;
}

export interface QuoteSummary {
  financialData?: Maybe<FinancialData>;
  assetProfile?: Maybe<AssetProfile>;
  summaryDetail?: Maybe<SummaryDetail>;
  defaultKeyStatistics?: Maybe<DefaultKeyStatistics>;
  recommendationTrend?: Maybe<RecommendationTrend>;
}

export interface NewsItem {
  uuid: string;
  title?: Maybe<string>;
  publisher?: Maybe<string>;
  link?: Maybe<string>;
  providerPublishTime?: Maybe<number>;
}

export interface ArticleContent {
  ok?: Maybe<boolean>;
  contentHtml?: Maybe<string>;
  length?: Maybe<number>;
  reason?: Maybe<string>;
}

export interface ArticlePayload {
  item: NewsItem;
  article: ArticleContent;
}

export interface User {
  email: string;
  name?: Maybe<string>;
  [field: string]: unknown;
}

export interface AuthReply {
  token: string;
  user: User;
}

export interface WatchlistItem {
  symbol: string;
}

/** An alert as the account keeps it: what the user asked for, none of what prices did. */
export interface SyncedAlert {
  id: string;
  symbol: string;
  direction: string;
  price: number;
  createdAt: number;
}

export interface Holding {
  id: string | number;
  symbol: string;
  shares?: Maybe<number>;
  costBasis?: Maybe<number>;
}

export interface NewHolding {
  symbol: string;
  shares: number;
  costBasis: number;
  purchasedAt: string;
  notes?: string;
}

/** The number a summary field holds, bare or as the `raw` of a wrapping record; never fails. */
export function rawNumber(value: unknown): number | undefined {
  if (typeof value === "number") return value;
  if (typeof value === "object" && value !== null && "raw" in value) {
    const raw = (value as { raw: unknown }).raw;
    if (typeof raw === "number") return raw;
  }
  return undefined;
}
