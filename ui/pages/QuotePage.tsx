import { symbolKey } from "../../core/symbol";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  fetchChartAnswer,
  fetchNews,
  fetchQuoteAnswer,
  fetchQuoteBatch,
  fetchSummary,
  type ChartRange,
} from "../../core/api";
import { refreshIntervalMs } from "../../core/alerts";
import { holdAnswer, type Held } from "../../core/freshness";
import { EM_DASH, formatCompact } from "../../core/format";
import type { ChartPoint, NewsItem, Quote, QuoteSummary } from "../../core/records";
import { AlertBell } from "./AlertBell";
import { NewsRow } from "../NewsRow";
import { StaleMark, staleClass } from "../StaleMark";
import { useLoad } from "../useLoad";
import { AnalystPanel, ProfilePanel, StatisticsPanels } from "./QuoteDetailPanels";
import { QuoteChartPanel } from "./QuoteChartPanel";
import { WatchlistButton } from "./WatchlistButton";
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
  DEFAULT_CHART_RANGE,
  moneyIn,
  quoteValues,
  withLatestPrice,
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

/** What the figures on the page are: whose, from when, and whether they still stand. */
interface Figures {
  /** The symbol the figures belong to, when it is not the page's. */
  previous: string | undefined;
  asOf: number | undefined;
  /** Dimmed: another symbol's figures, or kept from before a failed load. */
  dimmed: boolean;
}

function figuresOf<T extends { symbol: string }>(
  held: Held<T> | undefined,
  symbol: string,
): Figures {
  if (held === undefined) return { previous: undefined, asOf: undefined, dimmed: false };
  const previous = held.value.symbol === symbol ? undefined : held.value.symbol;
  const dimmed = previous !== undefined || held.stale;
  return { previous, asOf: dimmed ? held.asOf : undefined, dimmed };
}

function FiguresMark({ figures }: { figures: Figures }) {
  return (
    <StaleMark asOf={figures.asOf} class="quote-figures-mark">
      {figures.previous}
    </StaleMark>
  );
}

function QuotePanel({
  symbol,
  quote,
  values,
  figures,
  loading,
}: {
  symbol: string;
  quote: Maybe<Quote>;
  values: QuoteValues;
  figures: Figures;
  loading: boolean;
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
        label={
          <span class={staleClass(figures.dimmed)}>
            <QuoteHeaderLabel quote={quote} values={values} />
          </span>
        }
        actions={
          <>
            <WatchlistButton symbol={symbol} />
            <AlertBell symbol={symbol} lastPrice={values.price} />
          </>
        }
      />
      <div class="quote-main-body">
        <div class="quote-identity">
          <h1 class="quote-symbol num">{symbol}</h1>
          {loading ? (
            <div class="quote-name quote-loading ellipsis" role="status">
              Loading {symbol}…
            </div>
          ) : (
            <div class={staleClass(figures.dimmed, "quote-name ellipsis")}>{values.name}</div>
          )}
          <div class="quote-price-row">
            <DeltaText class={staleClass(figures.dimmed, "quote-price")}>
              {money(values.price)}
            </DeltaText>
            <span class={staleClass(figures.dimmed, "quote-change")}>
              <ChangeText
                value={quote?.regularMarketChange}
                pct={quote?.regularMarketChangePercent}
              />
            </span>
            <FiguresMark figures={figures} />
          </div>
        </div>
        <div class={staleClass(figures.dimmed, "quote-stat-grid")}>
          {cells.map(([caption, value]) => (
            <StatCell key={caption} caption={caption} value={value} />
          ))}
        </div>
      </div>
    </Panel>
  );
}

/** The page of a symbol the service knows nothing of: it says so, and draws no figures. */
function UnknownSymbolPanel({ symbol }: { symbol: string }) {
  return (
    <Panel class="quote-main">
      <PanelHeader label="" actions={<WatchlistButton symbol={symbol} />} />
      <div class="quote-main-body">
        <div class="quote-identity">
          <h1 class="quote-symbol num">{symbol}</h1>
          <div class="quote-unknown" role="status">
            No quote for {symbol}
          </div>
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
  symbol: string;
  /** null: the service knows no such symbol. */
  quote: Quote | null;
  summary: QuoteSummary | undefined;
  news: NewsItem[];
}

interface ChartData {
  symbol: string;
  range: ChartRange;
  points: readonly ChartPoint[];
}

function sameSymbol(quote: Quote, symbol: string): boolean {
  return symbolKey(quote.symbol) === symbolKey(symbol);
}

export function QuotePage({
  symbol,
  onOpenNewsArticle,
}: {
  symbol: string;
  onOpenNewsArticle: (uuid: string) => void;
}) {
  // Each kind of figure is held with the symbol it belongs to and the time it was answered: a new
  // symbol's answers replace the old ones only when they come, and a failed load keeps what is
  // shown, marked with its time.
  const [data, setData] = useState<Held<PageData> | undefined>(undefined);
  const [chart, setChart] = useState<Held<ChartData> | undefined>(undefined);
  const [range, setRange] = useState<ChartRange>(DEFAULT_CHART_RANGE);
  // Raised to load the symbol's data, or its chart, again when a refresh finds them missing.
  const [dataReloads, setDataReloads] = useState(0);
  const [chartReloads, setChartReloads] = useState(0);
  const shown = useRef({ symbol, range, data, chart });
  shown.current = { symbol, range, data, chart };

  useLoad(
    () => Promise.all([fetchQuoteAnswer(symbol), fetchSummary(symbol), fetchNews(symbol, 10)]),
    ([quote, summary, news]) =>
      setData((held) =>
        quote === undefined
          ? holdAnswer(held, undefined)
          : { value: { symbol, quote, summary, news }, asOf: Date.now(), stale: false },
      ),
    [symbol, dataReloads],
  );
  useLoad(
    () => fetchChartAnswer(symbol, range),
    (points) => setChart((held) => holdAnswer(held, points && { symbol, range, points })),
    [symbol, range, chartReloads],
  );

  // The prices refresh at the user's interval, in one batch request, for as long as the page is
  // shown; a failed refresh leaves them standing, marked with their time. A refresh that finds
  // the symbol's data or chart missing (their load failed, or the feed had no quote for the
  // symbol yet) loads them again.
  // A layout effect, like the loads': the timer goes with the page, not after the next paint.
  useLayoutEffect(() => {
    let wanted = true;
    const refresh = (asked: string, quotes: Quote[] | undefined) => {
      if (quotes === undefined) {
        setData((held) => holdAnswer(held, undefined));
        setChart((held) => holdAnswer(held, undefined));
        return;
      }
      const { data: heldData, chart: heldChart, range: shownRange } = shown.current;
      const quote = quotes.find((candidate) => sameSymbol(candidate, asked));
      if (heldData?.value.symbol !== asked) {
        setDataReloads((count) => count + 1);
        return;
      }
      if (heldData.value.quote === null) {
        if (quote) setDataReloads((count) => count + 1);
        return;
      }
      if (!quote) return;
      const answered = Date.now();
      setData((held) =>
        held?.value.symbol === asked
          ? { value: { ...held.value, quote }, asOf: answered, stale: false }
          : held,
      );
      if (heldChart?.value.symbol !== asked || heldChart.value.range !== shownRange) {
        setChartReloads((count) => count + 1);
        return;
      }
      setChart((held) =>
        held?.value.symbol === asked && held.value.range === shownRange
          ? {
              value: { ...held.value, points: withLatestPrice(held.value.points, quote) },
              asOf: answered,
              stale: false,
            }
          : held,
      );
    };
    const timer = setInterval(() => {
      const asked = shown.current.symbol;
      void fetchQuoteBatch([asked]).then((quotes) => {
        if (wanted && shown.current.symbol === asked) refresh(asked, quotes);
      });
    }, refreshIntervalMs());
    return () => {
      wanted = false;
      clearInterval(timer);
    };
  }, []);

  const shownData = data?.value;
  if (shownData?.symbol === symbol && shownData.quote === null) {
    return (
      <div class="quote-page">
        <UnknownSymbolPanel symbol={symbol} />
      </div>
    );
  }
  const quote = shownData?.quote ?? undefined;
  const figures = figuresOf(data, symbol);
  const values = quoteValues(quote, shownData?.summary);
  const dimmed = staleClass(figures.dimmed);
  const chartFigures = figuresOf(chart, symbol);
  return (
    <div class="quote-page">
      <QuotePanel
        symbol={symbol}
        quote={quote}
        values={values}
        figures={figures}
        loading={shownData?.symbol !== symbol}
      />
      <div class={dimmed}>
        <RangePanels quote={quote} values={values} />
      </div>
      <QuoteChartPanel
        symbol={symbol}
        range={range}
        points={chart?.value.points ?? []}
        currency={
          chart?.value.symbol === shownData?.symbol && quote !== undefined
            ? values.currency
            : undefined
        }
        figures={chartFigures}
        dimmedClass={staleClass(chartFigures.dimmed, "quote-chart-body")}
        onRange={setRange}
      />
      <div class={dimmed}>
        <StatisticsPanels quote={quote} values={values} />
      </div>
      <div class={staleClass(figures.dimmed, "quote-pair")}>
        <AnalystPanel values={values} />
        <ProfilePanel quote={quote} values={values} />
      </div>
      <div class={dimmed}>
        <NewsPanel
          symbol={shownData?.symbol ?? symbol}
          news={shownData?.news ?? []}
          onOpen={onOpenNewsArticle}
        />
      </div>
    </div>
  );
}
