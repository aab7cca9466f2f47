import pLimit, { type LimitFunction } from "p-limit";
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { refreshIntervalMs } from "../../core/alerts";
import { fetchChartAnswer, fetchQuoteBatch } from "../../core/api";
import {
  currencyUnit,
  formatAmount,
  formatBarePrice,
  formatPrice,
  USD_RATE_SYMBOLS,
} from "../../core/currency";
import { EM_DASH, formatCurrency, formatNumber, formatSignedPercent } from "../../core/format";
import { holdAnswer, type Held } from "../../core/freshness";
import type { ChartPoint, Holding, Quote } from "../../core/records";
import { useAuth } from "../../core/session";
import { loadSettings, saveSettings } from "../../core/store";
import {
  BodyCell,
  ChangeText,
  DataTable,
  DeltaText,
  HeaderCell,
  PageHeader,
  Panel,
  PanelHeader,
  TableRow,
} from "../widgets";
import { useRefreshAction } from "../pageRefresh";
import { StaleMark, staleClass } from "../StaleMark";
import { scrollerOf } from "../nearView";
import { AddHoldingForm } from "./AddHoldingForm";
import {
  createPortfolio,
  deletePortfolio,
  deleteTransaction,
  fetchPortfolios,
  fetchPositions,
  fetchTransactions,
  renamePortfolio,
  type Portfolio,
  type Position,
  type Transaction,
} from "../../core/ledger";
import {
  BASE_CURRENCIES,
  baseRate,
  historyRange,
  ledgerTotals,
  newestFirst,
  positionHoldings,
  rateChartSymbols,
  valueHistory,
  type HistoryPoint,
  type LedgerTotals,
} from "./ledgerValues";
import { PortfolioChart } from "./PortfolioChart";
import { ALL, PortfolioChooser, type Chosen } from "./PortfolioChooser";
import {
  leftOutText,
  portfolioTotals,
  quotesBySymbol,
  valueHoldings,
  weightText,
  type PortfolioTotals,
  type ValuedHolding,
} from "./portfolioValues";
import { LedgerCsvPanel } from "./LedgerCsvPanel";
import { TransactionList } from "./TransactionList";
import "./PortfolioPage.css";

export const NO_FX_RATE = "no FX rate";
export const NO_PRICE = "no price";

export function SummaryCard({
  label,
  value,
  stale = false,
}: {
  label: string;
  value: ComponentChildren;
  stale?: boolean;
}) {
  return (
    <Panel class="summary-card">
      <PanelHeader label={label} />
      <div class={staleClass(stale, "summary-card-value ellipsis")}>{value}</div>
    </Panel>
  );
}

const CARD_LABELS = [
  "Market value",
  "Cost basis",
  "Unrealized P/L",
  "Positions",
  "Realized P/L",
  "Dividends",
  "Day change",
];

/** The cards before any holdings have come: no total is known, so none reads as 0. */
function UnknownSummaryCards() {
  return (
    <div class="portfolio-summary">
      {CARD_LABELS.map((label) => (
        <SummaryCard key={label} label={label} value={<span class="num">{EM_DASH}</span>} />
      ))}
    </div>
  );
}

/** The dollar totals in the base currency at `rate` (of it per dollar); absent without one. */
function inBase(totals: PortfolioTotals, rate: number | undefined): PortfolioTotals {
  const convert = (value: number | undefined) =>
    value === undefined || rate === undefined ? undefined : value * rate;
  return {
    ...totals,
    marketValue: convert(totals.marketValue),
    cost: convert(totals.cost),
    gain: convert(totals.gain),
    gainPct: rate === undefined ? undefined : totals.gainPct,
  };
}

function SummaryCards({
  totals,
  ledger,
  base,
  count,
  stale,
}: {
  totals: PortfolioTotals;
  ledger: LedgerTotals;
  base: string;
  count: number;
  stale: boolean;
}) {
  return (
    <div class="portfolio-summary">
      <SummaryCard
        stale={stale}
        label="Market value"
        value={<span class="num">{formatCurrency(totals.marketValue, base)}</span>}
      />
      <SummaryCard
        stale={stale}
        label="Cost basis"
        value={<span class="num portfolio-cost">{formatCurrency(totals.cost, base)}</span>}
      />
      <SummaryCard
        stale={stale}
        label="Unrealized P/L"
        value={<ChangeText value={totals.gain} pct={totals.gainPct} />}
      />
      <SummaryCard
        stale={stale}
        label="Positions"
        value={
          <span class="num">
            {count}
            <span class="portfolio-positions-split">
              <span class="portfolio-up">{totals.up}</span>
              <span class="portfolio-split-slash">/</span>
              <span class="portfolio-down">{totals.down}</span>
            </span>
          </span>
        }
      />
      <SummaryCard
        stale={stale}
        label="Realized P/L"
        value={
          <DeltaText delta={ledger.realised}>{formatCurrency(ledger.realised, base)}</DeltaText>
        }
      />
      <SummaryCard
        stale={stale}
        label="Dividends"
        value={
          <span class="num portfolio-dividends">{formatCurrency(ledger.dividends, base)}</span>
        }
      />
      <SummaryCard
        stale={stale}
        label="Day change"
        value={<ChangeText value={ledger.dayChange} pct={ledger.dayChangePct} />}
      />
    </div>
  );
}

/** Longer lists of holdings are drawn a window at a time: the rows in view and a margin. */
export const WINDOW_FROM = 100;
/** The height of a row in the theme, until the rows drawn have been measured. */
const ROW_HEIGHT = 32;
const WINDOW_MARGIN = 20;
const COLUMNS = 9;

interface RowRange {
  first: number;
  last: number;
  rowHeight: number;
}

/**
 * The rows [first, last) of `count` to draw in the table body `body`. A thousand rows take the
 * window's engine more than half a second to style and lay out, so a long list draws only what
 * its scroller shows, and spacer rows of the same height keep the table's length. The first draw
 * fills the window's height at the theme's row height, so that it needs no second one; the rows
 * drawn change only once the view leaves them, to the rows in view and a margin on each side.
 */
function useRowWindow(count: number, body: { current: HTMLTableSectionElement | null }) {
  const windowed = count > WINDOW_FROM;
  const [range, setRange] = useState<RowRange>(() => ({
    first: 0,
    last: Math.ceil(window.innerHeight / ROW_HEIGHT),
    rowHeight: ROW_HEIGHT,
  }));
  useLayoutEffect(() => {
    const tbody = body.current;
    if (!windowed || tbody === null) return;
    const place = () => {
      const scroller = scrollerOf(tbody);
      const row = tbody.querySelector<HTMLElement>(".data-table-row");
      const rowHeight = row?.getBoundingClientRect().height ?? 0;
      if (rowHeight <= 0) return;
      const top = tbody.getBoundingClientRect().top;
      const viewTop = scroller?.getBoundingClientRect().top ?? 0;
      const viewHeight = scroller?.clientHeight ?? window.innerHeight;
      const firstInView = Math.max(0, Math.floor((viewTop - top) / rowHeight));
      const lastInView = Math.min(count, Math.ceil((viewTop + viewHeight - top) / rowHeight));
      setRange((prev) => {
        const covered =
          Math.min(prev.first, count) <= firstInView && Math.min(prev.last, count) >= lastInView;
        if (covered) return prev.rowHeight === rowHeight ? prev : { ...prev, rowHeight };
        return {
          first: Math.max(0, firstInView - WINDOW_MARGIN),
          last: Math.min(count, lastInView + WINDOW_MARGIN),
          rowHeight,
        };
      });
    };
    place();
    // Whichever box scrolls, its scroll passes the document on the way to it.
    document.addEventListener("scroll", place, { capture: true, passive: true });
    window.addEventListener("resize", place);
    return () => {
      document.removeEventListener("scroll", place, { capture: true });
      window.removeEventListener("resize", place);
    };
  }, [windowed, count, body]);
  if (!windowed) return { first: 0, last: count, before: 0, after: 0 };
  const first = Math.min(range.first, count);
  const last = Math.min(Math.max(range.last, first), count);
  return { first, last, before: first * range.rowHeight, after: (count - last) * range.rowHeight };
}

function SpacerRow({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr class="portfolio-spacer" aria-hidden="true">
      <td colSpan={COLUMNS} style={{ height: `${height}px`, padding: 0 }} />
    </tr>
  );
}

function HoldingRow({
  row,
  rowIndex,
  totalMarketValue,
  onPick,
  onRemove,
}: {
  row: ValuedHolding;
  rowIndex: number;
  totalMarketValue: number | undefined;
  onPick: (symbol: string) => void;
  onRemove: (holding: Holding) => void;
}) {
  const unpriced = row.currency === undefined;
  const noRate = !unpriced && row.usdRate === undefined;
  return (
    <TableRow
      class={unpriced ? "portfolio-row-no-price" : noRate ? "portfolio-row-no-rate" : undefined}
      title={unpriced ? NO_PRICE : noRate ? NO_FX_RATE : undefined}
      rowIndex={rowIndex}
    >
      <BodyCell class="num portfolio-symbol-cell">
        <button type="button" class="portfolio-symbol" onClick={() => onPick(row.symbol)}>
          {row.symbol}
        </button>
      </BodyCell>
      <BodyCell numeric>{formatNumber(row.shares, 4)}</BodyCell>
      <BodyCell numeric class="portfolio-cost">
        {unpriced ? formatBarePrice(row.costBasis) : formatPrice(row.costBasis, row.currency)}
      </BodyCell>
      <BodyCell numeric>{formatPrice(row.price, row.currency)}</BodyCell>
      <BodyCell numeric class="portfolio-market-value">
        {formatAmount(row.marketValue, row.currency)}
      </BodyCell>
      <BodyCell numeric>
        <DeltaText delta={row.gain}>{formatAmount(row.gain, row.currency)}</DeltaText>
      </BodyCell>
      <BodyCell numeric>
        <DeltaText delta={row.gainPct}>{formatSignedPercent(row.gainPct)}</DeltaText>
      </BodyCell>
      <BodyCell numeric class="portfolio-weight">
        {weightText(row, totalMarketValue)}
      </BodyCell>
      <BodyCell class="portfolio-remove-cell">
        <button
          type="button"
          class="portfolio-remove"
          title="Remove"
          aria-label={`Remove ${row.symbol}`}
          onClick={() => onRemove(row.holding)}
        >
          ✕
        </button>
      </BodyCell>
    </TableRow>
  );
}

function HoldingsBody({
  failure,
  loading,
  valued,
  totals,
  stale,
  onPick,
  onRemove,
}: {
  failure: string | undefined;
  loading: boolean;
  valued: ValuedHolding[];
  totals: PortfolioTotals;
  stale: boolean;
  onPick: (symbol: string) => void;
  onRemove: (holding: Holding) => void;
}) {
  if (failure !== undefined) return <p class="portfolio-message portfolio-failure">{failure}</p>;
  if (loading) return <p class="portfolio-message portfolio-loading">Loading…</p>;
  if (valued.length === 0) return <p class="portfolio-message portfolio-empty">No holdings yet.</p>;
  return (
    <HoldingsTable
      valued={valued}
      totals={totals}
      stale={stale}
      onPick={onPick}
      onRemove={onRemove}
    />
  );
}

function HoldingsTable({
  valued,
  totals,
  stale,
  onPick,
  onRemove,
}: {
  valued: ValuedHolding[];
  totals: PortfolioTotals;
  stale: boolean;
  onPick: (symbol: string) => void;
  onRemove: (holding: Holding) => void;
}) {
  const leftOut = leftOutText(valued);
  const body = useRef<HTMLTableSectionElement>(null);
  const { first, last, before, after } = useRowWindow(valued.length, body);
  return (
    <>
      <DataTable
        class={staleClass(stale)}
        rowCount={valued.length + 1}
        bodyRef={body}
        head={
          <>
            <HeaderCell>Sym</HeaderCell>
            <HeaderCell numeric>Shares</HeaderCell>
            <HeaderCell numeric>Cost</HeaderCell>
            <HeaderCell numeric>Price</HeaderCell>
            <HeaderCell numeric>Market val</HeaderCell>
            <HeaderCell numeric>P/L</HeaderCell>
            <HeaderCell numeric>%</HeaderCell>
            <HeaderCell numeric>Wt</HeaderCell>
            <HeaderCell class="portfolio-remove-cell" />
          </>
        }
      >
        <SpacerRow height={before} />
        {valued.slice(first, last).map((row, at) => (
          <HoldingRow
            key={`${String(row.holding.id)}:${first + at}`}
            row={row}
            rowIndex={first + at + 2}
            totalMarketValue={totals.marketValue}
            onPick={onPick}
            onRemove={onRemove}
          />
        ))}
        <SpacerRow height={after} />
      </DataTable>
      {leftOut !== undefined && <p class="portfolio-note">{leftOut}</p>}
    </>
  );
}

function SignedOut({ onSignIn }: { onSignIn: () => void }) {
  return (
    <div class="portfolio-page">
      <Panel>
        <PanelHeader label="Portfolio" heading />
        <div class="portfolio-signed-out">
          <p class="portfolio-signed-out-text">Sign in to track holdings across devices.</p>
          <button type="button" class="portfolio-sign-in" onClick={onSignIn}>
            Sign in
          </button>
        </div>
      </Panel>
    </div>
  );
}

interface PortfolioState {
  portfolios: Portfolio[] | undefined;
  /** Absent until the positions have come once: until then no total is known. */
  positions: Position[] | undefined;
  transactions: Transaction[] | undefined;
  /** The quotes as last answered, kept through failed refreshes and marked with their time. */
  quotes: Held<Quote[]> | undefined;
  failure: string | undefined;
  loading: boolean;
}

const INITIAL: PortfolioState = {
  portfolios: undefined,
  positions: undefined,
  transactions: undefined,
  quotes: undefined,
  failure: undefined,
  loading: false,
};

/** The symbols of the open positions once each, then the dollar-rate pairs when anything is held. */
function quoteSymbols(positions: readonly Position[]): string[] {
  if (positions.length === 0) return [];
  const open = positions.filter((p) => p.quantity > 0).map((p) => p.symbol);
  return [...new Set([...open, ...USD_RATE_SYMBOLS])];
}

function errorText(err: unknown, fallback: string): string {
  return (err instanceof Error && err.message) || fallback;
}

/** The closes and rates the value chart is drawn from, and when they were answered. */
interface HistoryData {
  points: HistoryPoint[];
}

/** The value chart's data; its closes are asked through `limit`. */
async function loadHistory(
  transactions: readonly Transaction[],
  quotes: readonly Quote[],
  base: string,
  limit: LimitFunction,
): Promise<HistoryData | undefined> {
  if (transactions.length === 0) return { points: [] };
  const first = transactions.reduce((a, t) => (t.date < a ? t.date : a), transactions[0].date);
  const range = historyRange(first, Date.now() / 1000);
  const symbols = [...new Set(transactions.map((t) => t.symbol))];
  const majors = [...new Set([...transactions.map((t) => t.currency.toUpperCase()), base])].filter(
    (major) => major !== "USD",
  );
  const chart = (symbol: string) => limit(() => fetchChartAnswer(symbol, range));
  const [closes, pairs] = await Promise.all([
    Promise.all(symbols.map((symbol) => chart(symbol))),
    Promise.all(
      majors.map((major) => Promise.all(rateChartSymbols(major).map((pair) => chart(pair)))),
    ),
  ]);
  if (closes.some((c) => c === undefined)) return undefined;
  const usdRates = new Map<string, ChartPoint[]>();
  majors.forEach((major, i) => {
    const [direct, inverse] = pairs[i];
    if (direct !== undefined && direct.length > 0) usdRates.set(major, direct);
    else if (inverse !== undefined && inverse.length > 0) {
      usdRates.set(
        major,
        inverse.map((p) => ({ t: p.t, c: typeof p.c === "number" && p.c > 0 ? 1 / p.c : null })),
      );
    }
  });
  const bySymbol = quotesBySymbol(quotes);
  const perMajor = new Map(
    symbols.map((symbol) => [symbol, currencyUnit(bySymbol.get(symbol)?.currency).perMajor]),
  );
  const closeMap = new Map(symbols.map((symbol, i) => [symbol, closes[i] ?? []]));
  return { points: valueHistory({ transactions, closes: closeMap, perMajor, usdRates, base }) };
}

export const HISTORY_FAILED =
  "The daily closes could not be loaded; they are asked again at the next refresh.";

function ValueChartPanel({
  history,
  failed,
  base,
}: {
  history: Held<HistoryData> | undefined;
  /** The last load of the closes failed. */
  failed: boolean;
  base: string;
}) {
  const points = history?.value.points;
  return (
    <Panel>
      <PanelHeader
        label={`Value over time (${base})`}
        actions={
          <>
            {history?.stale && <StaleMark asOf={history.asOf} />}
            <span class="portfolio-chart-legend">
              <span class="portfolio-chart-key portfolio-chart-key-value">Value</span>
              <span class="portfolio-chart-key portfolio-chart-key-cost">Cost</span>
            </span>
          </>
        }
      />
      <div class={staleClass(history?.stale ?? false, "portfolio-chart-box")}>
        {points === undefined && failed ? (
          <p class="portfolio-message portfolio-failure">{HISTORY_FAILED}</p>
        ) : points === undefined ? (
          <p class="portfolio-message portfolio-loading">Loading…</p>
        ) : points.length === 0 ? (
          <p class="portfolio-message portfolio-empty">No history yet.</p>
        ) : (
          <PortfolioChart points={points} />
        )}
      </div>
    </Panel>
  );
}

function readBase(): string {
  const stored: unknown = loadSettings().baseCurrency;
  return typeof stored === "string" && /^[A-Z]{3}$/.test(stored) ? stored : "USD";
}

function BaseCurrencyPicker({ base, onChange }: { base: string; onChange: (b: string) => void }) {
  const choices: readonly string[] = BASE_CURRENCIES.includes(base as never)
    ? BASE_CURRENCIES
    : [base, ...BASE_CURRENCIES];
  return (
    <label class="portfolio-base">
      <span class="label">Base currency</span>
      <select
        class="portfolio-base-select"
        value={base}
        onChange={(event) => onChange((event.currentTarget as HTMLSelectElement).value)}
      >
        {choices.map((code) => (
          <option key={code} value={code}>
            {code}
          </option>
        ))}
      </select>
    </label>
  );
}

export function PortfolioPage({
  onPickSymbol,
  onSignIn,
}: {
  onPickSymbol: (symbol: string) => void;
  onSignIn: () => void;
}) {
  const { user } = useAuth();
  // The account, not its record: the start-up check hands over a fresh record of the same account,
  // which must not load the holdings again.
  const signedInAs = user?.email;
  const [state, setState] = useState<PortfolioState>(INITIAL);
  const [chosen, setChosen] = useState<Chosen | undefined>(undefined);
  const [base, setBase] = useState(readBase);
  const [editing, setEditing] = useState<Transaction | undefined>(undefined);
  const [removing, setRemoving] = useState<{ symbol: string; count: number } | undefined>();
  const [history, setHistory] = useState<Held<HistoryData> | undefined>(undefined);
  // A failed load of the closes is tried again at each refresh until one is answered.
  const [historyFailed, setHistoryFailed] = useState(false);
  const [historyTry, setHistoryTry] = useState(0);
  const historyFailedNow = useRef(historyFailed);
  historyFailedNow.current = historyFailed;
  const current = useRef(state);
  current.current = state;
  const chosenNow = useRef(chosen);
  chosenNow.current = chosen;
  // A load's answers count only while it is the latest load; a change's only while the account
  // it was made for is still shown. Leaving the page or changing the account ends both.
  const generation = useRef(0);
  const account = useRef(0);

  const refreshQuotes = useCallback(async (positions: readonly Position[], mine: number) => {
    const symbols = quoteSymbols(positions);
    const answer = symbols.length === 0 ? [] : await fetchQuoteBatch(symbols);
    if (generation.current !== mine) return;
    setState((prev) => ({ ...prev, quotes: holdAnswer(prev.quotes, answer), loading: false }));
  }, []);

  /** Loads the portfolios, the chosen one's ledger and then its prices; `quietly` shows no "Loading…". */
  const load = useCallback(
    async (quietly = false) => {
      const mine = ++generation.current;
      const isCurrent = () => generation.current === mine;
      if (!quietly) setState((prev) => ({ ...prev, loading: true }));
      let portfolios: Portfolio[];
      let positions: Position[];
      let shown: Chosen;
      // A long ledger takes the service longer to list than to sum: the positions are drawn as
      // soon as they come, the transactions when they follow.
      let transactionsLoad: Promise<{ list: Transaction[] } | { err: unknown }>;
      try {
        portfolios = await fetchPortfolios();
        const wanted = chosenNow.current;
        shown =
          wanted === ALL && portfolios.length > 1
            ? ALL
            : (portfolios.find((p) => p.id === wanted)?.id ?? portfolios[0]?.id ?? ALL);
        const which = shown === ALL ? undefined : shown;
        transactionsLoad = fetchTransactions(which).then(
          (list) => ({ list }),
          (err: unknown) => ({ err }),
        );
        positions = await fetchPositions(which);
      } catch (err) {
        if (!isCurrent()) return;
        // A quiet load that fails keeps the figures shown, marked with the time they were current.
        setState((prev) => ({
          ...prev,
          failure:
            quietly && prev.positions !== undefined
              ? prev.failure
              : errorText(err, "Failed to load portfolio"),
          loading: false,
          quotes: holdAnswer(prev.quotes, undefined),
        }));
        setHistory((prev) => holdAnswer(prev, undefined));
        return;
      }
      if (!isCurrent()) return;
      if (shown !== chosenNow.current) setChosen(shown);
      chosenNow.current = shown;
      setState((prev) => ({ ...prev, portfolios, positions, failure: undefined }));
      void transactionsLoad.then((answer) => {
        if (!isCurrent()) return;
        if ("list" in answer) setState((prev) => ({ ...prev, transactions: answer.list }));
        else {
          const failure = errorText(answer.err, "Failed to load the transactions");
          setState((prev) =>
            quietly && prev.transactions !== undefined ? prev : { ...prev, failure },
          );
        }
      });
      await refreshQuotes(positions, mine);
    },
    [refreshQuotes],
  );

  useEffect(() => {
    // Nothing of a signed-out account stays held for the next one to see.
    if (signedInAs === undefined) {
      setState(INITIAL);
      setChosen(undefined);
      setHistory(undefined);
      setHistoryFailed(false);
      return;
    }
    void load();
    // Each refresh asks for the prices of the positions shown, in one request; while the ledger
    // has not come or the last load failed, it loads it again, so the page recovers by itself.
    const timer = setInterval(() => {
      const { positions, failure } = current.current;
      if (positions === undefined || failure !== undefined) void load(true);
      else void refreshQuotes(positions, generation.current);
      if (historyFailedNow.current) setHistoryTry((n) => n + 1);
    }, refreshIntervalMs());
    return () => {
      clearInterval(timer);
      generation.current++;
      account.current++;
    };
  }, [signedInAs, load, refreshQuotes]);

  // A refresh by the user reads the ledger again as well as the prices.
  useRefreshAction(() => {
    if (signedInAs !== undefined) void load(true);
  });

  // The value chart follows the ledger and the base currency; the quotes only tell it each
  // symbol's unit, which the first answer already does.
  const quotesKnown = state.quotes !== undefined;
  useEffect(() => {
    const transactions = state.transactions;
    if (transactions === undefined || !quotesKnown) return;
    const mine = account.current;
    let live = true;
    // A thousand closes asked at once held up everything else the page drew meanwhile; sixteen at
    // a time answer them as soon in the window and leave it room. Those not yet asked when the
    // chart no longer wants them are not asked at all.
    const limit = pLimit(16);
    void loadHistory(transactions, current.current.quotes?.value ?? [], base, limit).then(
      (answer) => {
        if (!live || account.current !== mine) return;
        setHistory((prev) => holdAnswer(prev, answer));
        setHistoryFailed(answer === undefined);
      },
    );
    return () => {
      live = false;
      limit.clearQueue();
    };
  }, [state.transactions, base, quotesKnown, historyTry]);

  /** Runs a change to the ledger and loads the page again; answers the failure's text. */
  const change = useCallback(
    async (action: () => Promise<unknown>, fallback: string): Promise<string | undefined> => {
      const mine = account.current;
      try {
        await action();
      } catch (err) {
        return account.current === mine ? errorText(err, fallback) : undefined;
      }
      if (account.current === mine) void load();
      return undefined;
    },
    [load],
  );

  const symbolTransactions = (symbol: string) =>
    newestFirst((state.transactions ?? []).filter((t) => t.symbol === symbol));

  // A position goes with every transaction of its symbol, newest first, so that no step leaves a
  // sale without the shares it sold.
  const removePosition = async (symbol: string) => {
    setRemoving(undefined);
    const failure = await change(async () => {
      for (const t of symbolTransactions(symbol)) await deleteTransaction(t.id);
    }, "Failed to remove");
    if (failure !== undefined) setState((prev) => ({ ...prev, failure }));
  };

  const askRemove = (holding: Holding) => {
    // Which transactions a position is made of is known only once they have come.
    if (state.transactions === undefined) return;
    const count = symbolTransactions(holding.symbol).length;
    if (count <= 1) void removePosition(holding.symbol);
    else setRemoving({ symbol: holding.symbol, count });
  };

  const choose = (next: Chosen) => {
    setChosen(next);
    chosenNow.current = next;
    setEditing(undefined);
    setRemoving(undefined);
    setHistory(undefined);
    setHistoryFailed(false);
    setState((prev) => ({ ...prev, positions: undefined, transactions: undefined }));
    void load();
  };

  const pickBase = (next: string) => {
    setBase(next);
    try {
      saveSettings({ baseCurrency: next });
    } catch {
      // A store that refuses the write leaves the choice to this visit.
    }
  };

  const quotes = state.quotes?.value ?? [];
  const bySymbol = useMemo(() => quotesBySymbol(quotes), [quotes]);
  const holdings = useMemo(
    () => positionHoldings(state.positions ?? [], bySymbol),
    [state.positions, bySymbol],
  );

  if (user === undefined) return <SignedOut onSignIn={onSignIn} />;

  const valued = valueHoldings(holdings, quotes);
  const totals = portfolioTotals(valued);
  const rate = baseRate("USD", base, bySymbol);
  const ledger = ledgerTotals(state.positions ?? [], bySymbol, base);
  const stale = state.quotes?.stale ?? false;
  const holdingsLoading = state.loading || state.positions === undefined;
  const mark = stale && state.quotes ? <StaleMark asOf={state.quotes.asOf} /> : undefined;
  const portfolios = state.portfolios ?? [];
  const shown = chosen ?? portfolios[0]?.id;
  const addTo = typeof shown === "number" ? shown : undefined;
  const names = shown === ALL ? new Map(portfolios.map((p) => [p.id, p.name] as const)) : undefined;
  return (
    <div class="portfolio-page">
      <PageHeader
        title="Portfolio"
        subtitle="Cost vs market value"
        right={
          <>
            {mark}
            <BaseCurrencyPicker base={base} onChange={pickBase} />
          </>
        }
      />
      {state.portfolios !== undefined && shown !== undefined && (
        <PortfolioChooser
          portfolios={portfolios}
          chosen={shown}
          transactionCount={state.transactions?.length}
          onChoose={choose}
          onCreate={async (name) => {
            let made: Portfolio | undefined;
            const failure = await change(async () => {
              made = await createPortfolio(name);
            }, "Failed to create the portfolio");
            if (failure === undefined && made !== undefined) choose(made.id);
            return failure;
          }}
          onRename={(id, name) => change(() => renamePortfolio(id, name), "Failed to rename")}
          onDelete={async (id) => {
            const failure = await change(() => deletePortfolio(id), "Failed to delete");
            if (failure === undefined) choose(portfolios.find((p) => p.id !== id)?.id ?? ALL);
            return failure;
          }}
        />
      )}
      {state.positions === undefined ? (
        <UnknownSummaryCards />
      ) : (
        <SummaryCards
          totals={inBase(totals, rate)}
          ledger={ledger}
          base={base}
          count={valued.length}
          stale={stale}
        />
      )}
      {state.positions !== undefined && rate === undefined && state.quotes !== undefined && (
        <p class="portfolio-note">No rate for {base}: totals in it are not known.</p>
      )}
      <Panel>
        <PanelHeader
          label="Holdings"
          actions={
            <>
              {mark}
              <span class="num portfolio-count">
                {state.positions === undefined ? EM_DASH : holdings.length}
              </span>
            </>
          }
        />
        <HoldingsBody
          failure={state.failure}
          loading={holdingsLoading}
          valued={valued}
          totals={totals}
          stale={stale}
          onPick={onPickSymbol}
          onRemove={askRemove}
        />
        {removing !== undefined && (
          <div class="portfolio-confirm" role="alertdialog">
            <span class="portfolio-confirm-text">
              Remove {removing.symbol} and its {removing.count} transactions?
            </span>
            <button
              type="button"
              class="portfolio-chooser-button portfolio-confirm-remove"
              onClick={() => void removePosition(removing.symbol)}
            >
              Remove
            </button>
            <button
              type="button"
              class="portfolio-chooser-button portfolio-confirm-cancel"
              onClick={() => setRemoving(undefined)}
            >
              Cancel
            </button>
          </div>
        )}
      </Panel>
      <ValueChartPanel history={history} failed={historyFailed} base={base} />
      <Panel>
        <PanelHeader
          label="Transactions"
          actions={<span class="num portfolio-count">{state.transactions?.length ?? EM_DASH}</span>}
        />
        {state.transactions !== undefined && (
          <TransactionList
            transactions={state.transactions}
            portfolioNames={names}
            waiting={holdingsLoading}
            onEdit={setEditing}
            onDelete={(t) => change(() => deleteTransaction(t.id), "Failed to delete")}
          />
        )}
      </Panel>
      <Panel>
        <PanelHeader label="CSV" />
        <LedgerCsvPanel
          portfolioId={addTo}
          portfolioName={portfolios.find((p) => p.id === addTo)?.name ?? ""}
          transactions={state.transactions}
          onImported={() => void load()}
        />
      </Panel>
      <Panel>
        <PanelHeader label={editing === undefined ? "Add transaction" : "Edit transaction"} />
        {state.portfolios === undefined ? (
          // Which portfolio it adds to, and so which form it is, is known only with the
          // portfolios: a form offered before them would change under what the user typed.
          state.failure === undefined ? (
            <p class="portfolio-message portfolio-loading">Loading…</p>
          ) : (
            <p class="portfolio-note">Transactions can be added once the portfolios have loaded.</p>
          )
        ) : shown === ALL && editing === undefined ? (
          <p class="portfolio-note">Choose one portfolio to add a transaction to it.</p>
        ) : (
          <AddHoldingForm
            portfolioId={addTo}
            editing={editing}
            onCancel={editing === undefined ? undefined : () => setEditing(undefined)}
            onAdded={() => {
              setEditing(undefined);
              void load();
            }}
          />
        )}
      </Panel>
    </div>
  );
}
