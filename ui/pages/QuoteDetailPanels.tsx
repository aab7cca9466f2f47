import {
  EM_DASH,
  formatCompact,
  formatEpochDate,
  formatNumber,
  formatSignedPercent,
} from "../../core/format";
import type { Quote } from "../../core/records";
import { DeltaText, Panel, PanelHeader, StatList, type Maybe, type StatItem } from "../widgets";
import {
  breakdownCaptions,
  breakdownKeys,
  breakdownSegments,
  consensusLabel,
  fractionPercent,
  plainPercent,
  webLink,
  type BreakdownCounts,
  moneyIn,
  type QuoteValues,
} from "./quoteValues";

// The quote page's statistics, analyst and profile panels: what the summary tells of a symbol.

function stat(label: string, text: string, delta?: Maybe<number>): StatItem {
  return { label, value: <DeltaText delta={delta}>{text}</DeltaText> };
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

export function StatisticsPanels({
  quote,
  values: v,
}: {
  quote: Maybe<Quote>;
  values: QuoteValues;
}) {
  const money = moneyIn(v.currency);
  const trading = [
    stat("Open", money(quote?.regularMarketOpen)),
    stat("Prev close", money(quote?.regularMarketPreviousClose)),
    stat("Day low", money(quote?.regularMarketDayLow)),
    stat("Day high", money(quote?.regularMarketDayHigh)),
    stat("52w low", money(quote?.fiftyTwoWeekLow)),
    stat("52w high", money(quote?.fiftyTwoWeekHigh)),
    stat("50d MA", money(v.fiftyDayAverage)),
    stat("200d MA", money(v.twoHundredDayAverage)),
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
    stat("Div rate", money(v.dividendRate)),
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

export function AnalystPanel({ values: v }: { values: QuoteValues }) {
  const covered = v.analystCount != null && v.analystCount !== 0;
  const money = moneyIn(v.currency);
  const items: StatItem[] = [
    { label: "Consensus", value: consensusLabel(v.ratingMean) },
    { label: "Mean", value: formatNumber(v.ratingMean) },
    { label: "Target", value: money(v.targetMean) },
    {
      label: "Range",
      value: (
        <span class="quote-target-range">
          {money(v.targetLow)} – {money(v.targetHigh)}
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

export function ProfilePanel({ quote, values: v }: { quote: Maybe<Quote>; values: QuoteValues }) {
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
