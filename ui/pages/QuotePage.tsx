import { useEffect, useRef, useState } from "preact/hooks";
import { fetchChart, fetchNews, fetchQuote, fetchSummary, type ChartRange } from "../../core/api";
import {
  EM_DASH,
  formatCompact,
  formatCurrency,
  formatEpochDate,
  formatNumber,
  formatSignedPercent,
} from "../../core/format";
import type { ChartPoint, NewsItem, Quote, QuoteSummary } from "../../core/records";
import { useAuth } from "../../core/session";
import { addToWatchlist, isInWatchlist, removeFromWatchlist } from "../../core/watchlist";
import { NewsRow } from "../NewsRow";
import { PriceChart } from "../PriceChart";
import {
  ChangeText,
  DeltaText,
  Panel,
  PanelFooter,
  PanelHeader,
  RangeBar,
  StatList,
  type Maybe,
  type StatItem,
} from "../widgets";
import {
  breakdownCaptions,
  breakdownKeys,
  breakdownSegments,
  chartRanges,
  consensusLabel,
  DEFAULT_CHART_RANGE,
  fractionPercent,
  plainPercent,
  quoteValues,
  webLink,
  type BreakdownCounts,
  type QuoteValues,
} from "./quoteValues";
import "./QuotePage.css";

// Only the big price and the two range bars speak the quote's currency; every other money figure
// on the page is written in US dollars.
const usd = (value: Maybe<number>) => formatCurrency(value);

function stat(label: string, text: string, delta?: Maybe<number>): StatItem {
  return { label, value: <DeltaText delta={delta}>{text}</DeltaText> };
}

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
      <span class="num">{values.currency}</span>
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
  const cells: [string, string][] = [
    ["Open", usd(quote?.regularMarketOpen)],
    ["Prev cls", usd(quote?.regularMarketPreviousClose)],
    ["Day low", usd(quote?.regularMarketDayLow)],
    ["Day high", usd(quote?.regularMarketDayHigh)],
    ["52w low", usd(quote?.fiftyTwoWeekLow)],
    ["52w high", usd(quote?.fiftyTwoWeekHigh)],
    ["Volume", formatCompact(quote?.regularMarketVolume)],
    ["Avg 3m", formatCompact(values.averageVolume3m)],
    ["Avg 10d", formatCompact(values.averageVolume10d)],
    ["Mkt cap", formatCompact(values.marketCap)],
    ["50d MA", usd(values.fiftyDayAverage)],
    ["200d MA", usd(values.twoHundredDayAverage)],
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
            <DeltaText class="quote-price">
              {formatCurrency(values.price, values.currency)}
            </DeltaText>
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
  const inCurrency = (value: number | undefined) => formatCurrency(value, values.currency);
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

function StatPanel({ label, items }: { label: string; items: StatItem[] }) {
  return (
    <Panel>
      <PanelHeader label={label} />
      <div class="quote-panel-body">
        <StatList items={items} />
      </div>
    </Panel>
  );
}

function StatisticsPanels({ quote, values: v }: { quote: Maybe<Quote>; values: QuoteValues }) {
  const trading = [
    stat("Open", usd(quote?.regularMarketOpen)),
    stat("Prev close", usd(quote?.regularMarketPreviousClose)),
    stat("Day low", usd(quote?.regularMarketDayLow)),
    stat("Day high", usd(quote?.regularMarketDayHigh)),
    stat("52w low", usd(quote?.fiftyTwoWeekLow)),
    stat("52w high", usd(quote?.fiftyTwoWeekHigh)),
    stat("50d MA", usd(v.fiftyDayAverage)),
    stat("200d MA", usd(v.twoHundredDayAverage)),
    stat("Volume", formatCompact(quote?.regularMarketVolume)),
    stat("Avg vol (3m)", formatCompact(v.averageVolume3m)),
    stat("Avg vol (10d)", formatCompact(v.averageVolume10d)),
    stat("Beta", formatNumber(v.beta)),
  ];
  const valuation = [
    stat("Market cap", formatCompact(v.marketCap)),
    stat("Enterprise val", formatCompact(v.enterpriseValue)),
    stat("P/E (TTM)", formatNumber(v.trailingPE)),
    stat("P/E (FWD)", formatNumber(v.forwardPE)),
    stat("PEG", formatNumber(v.pegRatio)),
    stat("P/B", formatNumber(v.priceToBook)),
    stat("P/S", formatNumber(v.priceToSales)),
    stat("EV/Revenue", formatNumber(v.enterpriseToRevenue)),
    stat("EV/EBITDA", formatNumber(v.enterpriseToEbitda)),
    stat("EPS (TTM)", formatNumber(v.trailingEps)),
    stat("EPS (FWD)", formatNumber(v.forwardEps)),
    stat("Shares out", formatCompact(v.sharesOutstanding)),
  ];
  const ratio = (label: string, fraction: number | undefined) =>
    stat(label, fractionPercent(fraction, 1), fraction);
  const profitability = [
    stat("Revenue (TTM)", formatCompact(v.totalRevenue)),
    stat("EBITDA", formatCompact(v.ebitda)),
    ratio("Gross margin", v.grossMargins),
    ratio("Op. margin", v.operatingMargins),
    ratio("Profit margin", v.profitMargins),
    ratio("ROA", v.returnOnAssets),
    ratio("ROE", v.returnOnEquity),
    ratio("Rev growth", v.revenueGrowth),
    ratio("Earn growth", v.earningsGrowth),
  ];
  const dividends = [
    stat("Div yield", fractionPercent(v.dividendYield, 2)),
    stat("Div rate", usd(v.dividendRate)),
    stat("Payout ratio", fractionPercent(v.payoutRatio, 1)),
    stat("5yr avg yield", plainPercent(v.fiveYearAvgDividendYield)),
    stat("Ex-div date", formatEpochDate(v.exDividendDate)),
    stat("Float", formatCompact(v.floatShares)),
    stat("Insiders", fractionPercent(v.heldPercentInsiders, 1)),
    stat("Institutions", fractionPercent(v.heldPercentInstitutions, 1)),
    stat("Short % float", fractionPercent(v.shortPercentOfFloat, 2)),
    stat("Short ratio", formatNumber(v.shortRatio)),
  ];
  return (
    <div class="quote-stat-panels">
      <StatPanel label="Trading" items={trading} />
      <StatPanel label="Valuation" items={valuation} />
      <StatPanel label="Profitability" items={profitability} />
      <StatPanel label="Dividends & ownership" items={dividends} />
    </div>
  );
}

function Breakdown({ counts }: { counts: BreakdownCounts }) {
  return (
    <div class="quote-breakdown">
      <div class="label quote-breakdown-caption">Breakdown</div>
      <div class="quote-breakdown-bar">
        {breakdownSegments(counts).map((segment) => (
          <div
            key={segment.key}
            class={`quote-breakdown-segment quote-breakdown-${segment.key}`}
            style={{ width: `${segment.widthPercent}%` }}
            title={String(segment.count)}
          />
        ))}
      </div>
      <div class="quote-breakdown-captions">
        {breakdownKeys.map((key) => (
          <span key={key}>
            {breakdownCaptions[key]} <span class="num quote-breakdown-count">{counts[key]}</span>
          </span>
        ))}
      </div>
    </div>
  );
}

function AnalystPanel({ values: v }: { values: QuoteValues }) {
  const covered = v.analystCount != null && v.analystCount !== 0;
  const items: StatItem[] = [
    { label: "Consensus", value: consensusLabel(v.ratingMean) },
    { label: "Mean", value: formatNumber(v.ratingMean) },
    { label: "Target", value: usd(v.targetMean) },
    {
      label: "Range",
      value: (
        <span class="quote-target-range">
          {usd(v.targetLow)} – {usd(v.targetHigh)}
        </span>
      ),
    },
    {
      label: "Upside",
      value: <DeltaText delta={v.upside}>{formatSignedPercent(v.upside, 1)}</DeltaText>,
    },
  ];
  return (
    <Panel>
      <PanelHeader
        label="Analyst ratings"
        actions={
          covered ? <span class="quote-analyst-count num">n={v.analystCount}</span> : undefined
        }
      />
      <div class="quote-panel-body">
        {covered ? (
          <>
            <StatList cols={2} items={items} />
            {v.breakdown && <Breakdown counts={v.breakdown} />}
          </>
        ) : (
          <p class="quote-empty-text">No analyst coverage.</p>
        )}
      </div>
    </Panel>
  );
}

function ProfilePanel({ quote, values: v }: { quote: Maybe<Quote>; values: QuoteValues }) {
  const site = webLink(v.website);
  const items: StatItem[] = [
    { label: "Sector", value: v.sector || EM_DASH },
    { label: "Industry", value: v.industry || EM_DASH },
    { label: "Employees", value: formatCompact(v.employees) },
    { label: "Beta", value: formatNumber(v.beta) },
    { label: "Exchange", value: <span class="num">{quote?.exchange ?? EM_DASH}</span> },
    { label: "Currency", value: <span class="num">{quote?.currency ?? EM_DASH}</span> },
  ];
  return (
    <Panel>
      <PanelHeader
        label="Profile"
        actions={
          site === undefined ? undefined : (
            <a class="quote-site-link" href={site} target="_blank" rel="noopener noreferrer">
              Site ↗
            </a>
          )
        }
      />
      <div class="quote-panel-body">
        <StatList cols={2} items={items} />
        {v.businessSummary !== "" && <p class="quote-business-summary">{v.businessSummary}</p>}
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
      <PanelFooter>Source · Yahoo Finance</PanelFooter>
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
  // What the page shows now. Preact cleans up effects only after the next paint, so an answer
  // is checked against these too: one that arrives in between belongs to inputs already left.
  const shown = useRef({ symbol, range, user });
  shown.current = { symbol, range, user };

  useEffect(() => {
    let wanted = true;
    void Promise.all([fetchQuote(symbol), fetchSummary(symbol), fetchNews(symbol, 10)]).then(
      ([quote, summary, news]) => {
        if (wanted && shown.current.symbol === symbol) setData({ quote, summary, news });
      },
    );
    return () => {
      wanted = false;
    };
  }, [symbol]);

  useEffect(() => {
    let wanted = true;
    void fetchChart(symbol, range).then((answer) => {
      if (wanted && shown.current.symbol === symbol && shown.current.range === range) {
        setPoints(answer);
      }
    });
    return () => {
      wanted = false;
    };
  }, [symbol, range]);

  useEffect(() => {
    let wanted = true;
    void isInWatchlist(symbol, user !== undefined).then((answer) => {
      if (wanted && shown.current.symbol === symbol && shown.current.user === user) {
        setInWatchlist(answer);
      }
    });
    return () => {
      wanted = false;
    };
  }, [symbol, user]);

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
