import { useRef, useState } from "preact/hooks";
import { fetchChart, fetchNews, fetchQuote, fetchSummary, type ChartRange } from "../../core/api";
import { EM_DASH, formatCompact } from "../../core/format";
import type { ChartPoint, NewsItem, Quote, QuoteSummary } from "../../core/records";
import { useAuth } from "../../core/session";
import { addToWatchlist, isInWatchlist, removeFromWatchlist } from "../../core/watchlist";
import { NewsRow } from "../NewsRow";
import { PriceChart } from "../PriceChart";
import { useLoad } from "../useLoad";
import { AnalystPanel, ProfilePanel, StatisticsPanels } from "./QuoteDetailPanels";
import {
  ChangeText,
  DeltaText,
  Panel,
  PanelFooter,
  PanelHeader,
  RangeBar,
  type Maybe,
} from "../widgets";
import {
  chartRanges,
  DEFAULT_CHART_RANGE,
  moneyIn,
  quoteValues,
  type QuoteValues,
} from "./quoteValues";
import "./QuotePage.css";
import { sourceName, useMarketSource } from "../marketSource";

function StatCell({ caption, value }: { caption: string; value: string }) {
  return (
    <div class="quote-stat-cell">
      <div class="label">{caption}</div>
      <DeltaText class="quote-stat-cell-value ellipsis">{value}</DeltaText>
    </div>
  );
}

function Dot() {
  return <span class="quote-dot">·</span>;
}

function QuoteHeaderLabel({ quote, values }: { quote: Maybe<Quote>; values: QuoteValues }) {
  return (
    <span class="quote-header-label">
      <span class="num quote-header-muted">{quote?.exchange ?? EM_DASH}</span>
      <Dot />
      <span>{quote?.marketState ?? EM_DASH}</span>
      <Dot />
      <span class="num quote-header-currency">{values.currency}</span>
      {values.sector !== "" && (
        <span class="quote-header-sector-group">
          <Dot />
          <span class="quote-header-sector">{values.sector}</span>
        </span>
      )}
    </span>
  );
}

function QuotePanel({
  symbol,
  quote,
  values,
  inWatchlist,
  onToggleWatchlist,
}: {
  symbol: string;
  quote: Maybe<Quote>;
  values: QuoteValues;
  inWatchlist: boolean;
  onToggleWatchlist: () => void;
}) {
  const money = moneyIn(values.currency);
  const cells: [string, string][] = [
    ["Open", money(quote?.regularMarketOpen)],
    ["Prev cls", money(quote?.regularMarketPreviousClose)],
    ["Day low", money(quote?.regularMarketDayLow)],
    ["Day high", money(quote?.regularMarketDayHigh)],
    ["52w low", money(quote?.fiftyTwoWeekLow)],
    ["52w high", money(quote?.fiftyTwoWeekHigh)],
    ["Volume", formatCompact(quote?.regularMarketVolume)],
    ["Avg 3m", formatCompact(values.averageVolume3m)],
    ["Avg 10d", formatCompact(values.averageVolume10d)],
    ["Mkt cap", formatCompact(values.marketCap)],
    ["50d MA", money(values.fiftyDayAverage)],
    ["200d MA", money(values.twoHundredDayAverage)],
  ];
  return (
    <Panel class="quote-main">
      <PanelHeader
        label={<QuoteHeaderLabel quote={quote} values={values} />}
        actions={
          <button type="button" class="quote-watchlist-toggle" onClick={onToggleWatchlist}>
            {inWatchlist ? "\u2212 Watchlist" : "+ Watchlist"}
          </button>
        }
      />
      <div class="quote-main-body">
        <div class="quote-identity">
          <div class="quote-symbol num">{symbol}</div>
          <div class="quote-name ellipsis">{values.name}</div>
          <div class="quote-price-row">
            <DeltaText class="quote-price">{money(values.price)}</DeltaText>
            <span class="quote-change">
              <ChangeText
                value={quote?.regularMarketChange}
                pct={quote?.regularMarketChangePercent}
              />
            </span>
          </div>
        </div>
        <div class="quote-stat-grid">
          {cells.map(([caption, value]) => (
            <StatCell key={caption} caption={caption} value={value} />
          ))}
        </div>
      </div>
    </Panel>
  );
}

function RangePanels({ quote, values }: { quote: Maybe<Quote>; values: QuoteValues }) {
  const inCurrency = moneyIn(values.currency);
  return (
    <div class="quote-pair">
      <Panel>
        <PanelHeader label="Day range" />
        <div class="quote-panel-body">
          <RangeBar
            low={quote?.regularMarketDayLow}
            high={quote?.regularMarketDayHigh}
            current={values.price}
            format={inCurrency}
          />
        </div>
      </Panel>
      <Panel>
        <PanelHeader label="52-week range" />
        <div class="quote-panel-body">
          <RangeBar
            low={quote?.fiftyTwoWeekLow}
            high={quote?.fiftyTwoWeekHigh}
            current={values.price}
            format={inCurrency}
            labelLow="52w L"
            labelHigh="52w H"
          />
        </div>
      </Panel>
    </div>
  );
}

function ChartPanel({
  symbol,
  range,
  points,
  onRange,
}: {
  symbol: string;
  range: ChartRange;
  points: ChartPoint[];
  onRange: (range: ChartRange) => void;
}) {
  return (
    <Panel>
      <PanelHeader
        label="Price"
        actions={
          <span class="quote-chart-actions">
            <span class="quote-ranges">
              {chartRanges.map((key) => (
                <button
                  key={key}
                  type="button"
                  class={key === range ? "quote-range quote-range-selected" : "quote-range"}
                  aria-pressed={key === range}
                  onClick={() => onRange(key)}
                >
                  {key}
                </button>
              ))}
            </span>
            <span class="quote-chart-symbol num">{symbol}</span>
          </span>
        }
      />
      <div class="quote-chart-body">
        <PriceChart points={points} />
      </div>
    </Panel>
  );
}

function NewsPanel({
  symbol,
  news,
  onOpen,
}: {
  symbol: string;
  news: NewsItem[];
  onOpen: (uuid: string) => void;
}) {
  const source = useMarketSource();
  return (
    <Panel>
      <PanelHeader label={`${symbol} news`} />
      <ul class="quote-news-list">
        {news.length === 0 ? (
          <li class="quote-news-empty">No news for this ticker.</li>
        ) : (
          news.map((item, index) => (
            <NewsRow key={`${item.uuid}:${index}`} item={item} onOpen={onOpen} />
          ))
        )}
      </ul>
      <PanelFooter>Source · {sourceName(source)}</PanelFooter>
    </Panel>
  );
}

interface PageData {
  quote: Quote | undefined;
  summary: QuoteSummary | undefined;
  news: NewsItem[];
}

export function QuotePage({
  symbol,
  onOpenNewsArticle,
}: {
  symbol: string;
  onOpenNewsArticle: (uuid: string) => void;
}) {
  const { user } = useAuth();
  const signedIn = user !== undefined;
  const [data, setData] = useState<PageData>({ quote: undefined, summary: undefined, news: [] });
  const [points, setPoints] = useState<ChartPoint[]>([]);
  const [range, setRange] = useState<ChartRange>(DEFAULT_CHART_RANGE);
  const [inWatchlist, setInWatchlist] = useState(false);
  // The symbol and account the toggle's answer must still belong to when it comes.
  const shown = useRef({ symbol, user });
  shown.current = { symbol, user };

  useLoad(
    () => Promise.all([fetchQuote(symbol), fetchSummary(symbol), fetchNews(symbol, 10)]),
    ([quote, summary, news]) => setData({ quote, summary, news }),
    [symbol],
  );
  useLoad(() => fetchChart(symbol, range), setPoints, [symbol, range]);
  useLoad(() => isInWatchlist(symbol, user !== undefined), setInWatchlist, [symbol, user]);

  const toggleWatchlist = () => {
    const wasIn = inWatchlist;
    const change = wasIn ? removeFromWatchlist : addToWatchlist;
    change(symbol, signedIn).then(
      // The answer belongs to the symbol and the list (local or the account's) the toggle was
      // pressed for; after a sign-in or sign-out the membership check has the say.
      () => {
        if (shown.current.symbol === symbol && shown.current.user === user) setInWatchlist(!wasIn);
      },
      // A refused change leaves the toggle as it was; the page reports nothing.
      () => undefined,
    );
  };

  const values = quoteValues(data.quote, data.summary);
  return (
    <div class="quote-page">
      <QuotePanel
        symbol={symbol}
        quote={data.quote}
        values={values}
        inWatchlist={inWatchlist}
        onToggleWatchlist={toggleWatchlist}
      />
      <RangePanels quote={data.quote} values={values} />
      <ChartPanel symbol={symbol} range={range} points={points} onRange={setRange} />
      <StatisticsPanels quote={data.quote} values={values} />
      <div class="quote-pair">
        <AnalystPanel values={values} />
        <ProfilePanel quote={data.quote} values={values} />
      </div>
      <NewsPanel symbol={symbol} news={data.news} onOpen={onOpenNewsArticle} />
    </div>
  );
}
