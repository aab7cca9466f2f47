import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { refreshIntervalMs } from "../../core/alerts";
import { fetchHoldings, fetchQuoteBatch, removeHolding } from "../../core/api";
import { formatAmount, formatBarePrice, formatPrice } from "../../core/currency";
import { EM_DASH, formatCurrency, formatNumber, formatSignedPercent } from "../../core/format";
import { holdAnswer, type Held } from "../../core/freshness";
import type { Holding, Quote } from "../../core/records";
import { useAuth } from "../../core/session";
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
import { StaleMark, staleClass } from "../StaleMark";
import { AddHoldingForm } from "./AddHoldingForm";
import {
  leftOutText,
  portfolioTotals,
  quoteRequestSymbols,
  valueHoldings,
  weightText,
  type PortfolioTotals,
  type ValuedHolding,
} from "./portfolioValues";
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

/** The cards before any holdings have come: no total is known, so none reads as 0. */
function UnknownSummaryCards() {
  return (
    <div class="portfolio-summary">
      {["Market value", "Cost basis", "Unrealized P/L", "Positions"].map((label) => (
        <SummaryCard key={label} label={label} value={<span class="num">{EM_DASH}</span>} />
      ))}
    </div>
  );
}

function SummaryCards({
  totals,
  count,
  stale,
}: {
  totals: PortfolioTotals;
  count: number;
  stale: boolean;
}) {
  return (
    <div class="portfolio-summary">
      <SummaryCard
        stale={stale}
        label="Market value"
        value={<span class="num">{formatCurrency(totals.marketValue)}</span>}
      />
      <SummaryCard
        stale={stale}
        label="Cost basis"
        value={<span class="num portfolio-cost">{formatCurrency(totals.cost)}</span>}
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
    </div>
  );
}

function HoldingRow({
  row,
  totalMarketValue,
  onPick,
  onRemove,
}: {
  row: ValuedHolding;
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
  const leftOut = leftOutText(valued);
  return (
    <>
      <DataTable
        class={staleClass(stale)}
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
        {valued.map((row, index) => (
          <HoldingRow
            key={`${String(row.holding.id)}:${index}`}
            row={row}
            totalMarketValue={totals.marketValue}
            onPick={onPick}
            onRemove={onRemove}
          />
        ))}
      </DataTable>
      {leftOut !== undefined && <p class="portfolio-note">{leftOut}</p>}
    </>
  );
}

function SignedOut({ onSignIn }: { onSignIn: () => void }) {
  return (
    <div class="portfolio-page">
      <Panel>
        <PanelHeader label="Portfolio" />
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
  /** Absent until the holdings have come once: until then no total is known. */
  holdings: Holding[] | undefined;
  /** The quotes as last answered, kept through failed refreshes and marked with their time. */
  quotes: Held<Quote[]> | undefined;
  failure: string | undefined;
  loading: boolean;
}

const INITIAL: PortfolioState = {
  holdings: undefined,
  quotes: undefined,
  failure: undefined,
  loading: false,
};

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
  const current = useRef(state);
  current.current = state;
  // A load's answers count only while it is the latest load; a removal's only while the account
  // it was made for is still shown. Leaving the page or changing the account ends both.
  const generation = useRef(0);
  const account = useRef(0);

  const refreshQuotes = useCallback(async (holdings: readonly Holding[], mine: number) => {
    const symbols = quoteRequestSymbols(holdings);
    const answer = symbols.length === 0 ? [] : await fetchQuoteBatch(symbols);
    if (generation.current !== mine) return;
    setState((prev) => ({ ...prev, quotes: holdAnswer(prev.quotes, answer), loading: false }));
  }, []);

  /** Loads the holdings and then their prices; `quietly` (a refresh's retry) shows no "Loading…". */
  const load = useCallback(
    async (quietly = false) => {
      const mine = ++generation.current;
      const isCurrent = () => generation.current === mine;
      if (!quietly) setState((prev) => ({ ...prev, loading: true }));
      let holdings: Holding[];
      try {
        holdings = await fetchHoldings();
      } catch (err) {
        if (!isCurrent()) return;
        const failure = (err instanceof Error && err.message) || "Failed to load portfolio";
        setState((prev) => ({
          ...prev,
          failure,
          loading: false,
          quotes: holdAnswer(prev.quotes, undefined),
        }));
        return;
      }
      if (!isCurrent()) return;
      setState((prev) => ({ ...prev, holdings, failure: undefined }));
      await refreshQuotes(holdings, mine);
    },
    [refreshQuotes],
  );

  useEffect(() => {
    // Nothing of a signed-out account stays held for the next one to see.
    if (signedInAs === undefined) {
      setState(INITIAL);
      return;
    }
    void load();
    // Each refresh asks for the prices of the holdings shown, in one request; while the holdings
    // have not come or the last load failed, it loads them again, so the page recovers by itself.
    const timer = setInterval(() => {
      const { holdings, failure } = current.current;
      if (holdings === undefined || failure !== undefined) void load(true);
      else void refreshQuotes(holdings, generation.current);
    }, refreshIntervalMs());
    return () => {
      clearInterval(timer);
      generation.current++;
      account.current++;
    };
  }, [signedInAs, load, refreshQuotes]);

  const remove = useCallback(
    async (holding: Holding) => {
      const mine = account.current;
      try {
        await removeHolding(holding.id);
      } catch (err) {
        if (account.current !== mine) return;
        const failure = (err instanceof Error && err.message) || "Failed to remove";
        setState((prev) => ({ ...prev, failure }));
        return;
      }
      if (account.current === mine) void load();
    },
    [load],
  );

  if (user === undefined) return <SignedOut onSignIn={onSignIn} />;

  const holdings = state.holdings ?? [];
  const valued = valueHoldings(holdings, state.quotes?.value ?? []);
  const totals = portfolioTotals(valued);
  const stale = state.quotes?.stale ?? false;
  const mark = stale && state.quotes ? <StaleMark asOf={state.quotes.asOf} /> : undefined;
  return (
    <div class="portfolio-page">
      <PageHeader title="Portfolio" subtitle="Cost vs market value" right={mark} />
      {state.holdings === undefined ? (
        <UnknownSummaryCards />
      ) : (
        <SummaryCards totals={totals} count={valued.length} stale={stale} />
      )}
      <Panel>
        <PanelHeader
          label="Holdings"
          actions={
            <>
              {mark}
              <span class="num portfolio-count">{state.holdings?.length ?? EM_DASH}</span>
            </>
          }
        />
        <HoldingsBody
          failure={state.failure}
          loading={state.loading}
          valued={valued}
          totals={totals}
          stale={stale}
          onPick={onPickSymbol}
          onRemove={(holding) => void remove(holding)}
        />
      </Panel>
      <Panel>
        <PanelHeader label="Add holding" />
        <AddHoldingForm onAdded={() => void load()} />
      </Panel>
    </div>
  );
}
