import { useEffect, useRef, useState } from "preact/hooks";
import { refreshIntervalMs } from "../../core/alerts";
import { fetchQuoteBatch, fetchWatchlistItems, removeWatchlistItem } from "../../core/api";
import { formatPrice } from "../../core/currency";
import { EM_DASH, formatCompact, formatSignedNumber, formatSignedPercent } from "../../core/format";
import { holdAnswer, type Held } from "../../core/freshness";
import type { Quote, User } from "../../core/records";
import { useAuth } from "../../core/session";
import { loadLocalWatchlist, removeLocalSymbol } from "../../core/watchlist";
import {
  BodyCell,
  DataTable,
  DeltaText,
  HeaderCell,
  PageHeader,
  Panel,
  PanelHeader,
  TableRow,
} from "../widgets";
import { StaleMark, staleClass } from "../StaleMark";
import "./WatchlistPage.css";

/** Quotes by upper-cased symbol; of two with one symbol the later counts. */
export function quotesByUpperSymbol(quotes: readonly Quote[]): Map<string, Quote> {
  const bySymbol = new Map<string, Quote>();
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") bySymbol.set(quote.symbol.toUpperCase(), quote);
  }
  return bySymbol;
}

/** Up and down counts over the quotes of one reply; a quote without a change is in neither. */
export function moveCounts(quotes: readonly Quote[]): { up: number; down: number } {
  let up = 0;
  let down = 0;
  for (const quote of quotes) {
    const change = quote.regularMarketChangePercent ?? 0;
    if (change > 0) up++;
    else if (change < 0) down++;
  }
  return { up, down };
}

function Dot() {
  return <span class="watchlist-dot">·</span>;
}

/**
 * The counts say only what is known: "—" symbols while the list has not come (loading, or failed
 * before it ever came), and no up and down counts until a reply has brought quotes.
 */
export function WatchlistSubtitle({
  count,
  quotes,
  user,
}: {
  count: number | undefined;
  quotes: Held<Quote[]> | undefined;
  user: User | undefined;
}) {
  const { up, down } = moveCounts(quotes?.value ?? []);
  return (
    <span class="watchlist-subtitle">
      {count ?? EM_DASH} {count === 1 ? "symbol" : "symbols"}
      {count !== undefined && count > 0 && quotes !== undefined && (
        <span class={staleClass(quotes.stale)}>
          <Dot />
          <span class="watchlist-up">{up} up</span>
          <span class="watchlist-slash">/</span>
          <span class="watchlist-down">{down} down</span>
        </span>
      )}
      <Dot />
      {user !== undefined ? `Synced · ${user.email}` : "Local only · sign in to sync"}
    </span>
  );
}

function WatchlistRow({
  symbol,
  quote,
  onPick,
  onRemove,
}: {
  symbol: string;
  quote: Quote | undefined;
  onPick: (symbol: string) => void;
  onRemove: (symbol: string) => void;
}) {
  return (
    <TableRow>
      <BodyCell class="num watchlist-symbol-cell">
        <button type="button" class="watchlist-symbol" onClick={() => onPick(symbol)}>
          {symbol}
        </button>
      </BodyCell>
      <BodyCell class="watchlist-name">
        <div class="watchlist-name-text ellipsis">
          {quote?.shortName ?? quote?.longName ?? EM_DASH}
        </div>
      </BodyCell>
      <BodyCell numeric>{formatPrice(quote?.regularMarketPrice, quote?.currency)}</BodyCell>
      <BodyCell numeric>
        <DeltaText delta={quote?.regularMarketChange}>
          {formatSignedNumber(quote?.regularMarketChange)}
        </DeltaText>
      </BodyCell>
      <BodyCell numeric>
        <DeltaText delta={quote?.regularMarketChangePercent}>
          {formatSignedPercent(quote?.regularMarketChangePercent)}
        </DeltaText>
      </BodyCell>
      <BodyCell numeric class="watchlist-market-cap">
        {formatCompact(quote?.marketCap)}
      </BodyCell>
      <BodyCell class="watchlist-remove-cell">
        <button
          type="button"
          class="watchlist-remove"
          title="Remove"
          aria-label={`Remove ${symbol}`}
          onClick={() => onRemove(symbol)}
        >
          ✕
        </button>
      </BodyCell>
    </TableRow>
  );
}

function WatchlistBody({
  failure,
  loading,
  symbols,
  quotes,
  onPick,
  onRemove,
}: {
  failure: string | undefined;
  loading: boolean;
  symbols: string[];
  quotes: Held<Quote[]> | undefined;
  onPick: (symbol: string) => void;
  onRemove: (symbol: string) => void;
}) {
  if (failure !== undefined) return <p class="watchlist-message watchlist-failure">{failure}</p>;
  if (loading) return <p class="watchlist-message watchlist-loading">Loading…</p>;
  if (symbols.length === 0) {
    return (
      <p class="watchlist-message watchlist-empty">
        Empty. Use the search bar above to find a ticker and tap{" "}
        <span class="num">+ Watchlist</span> on its quote page.
      </p>
    );
  }
  const bySymbol = quotesByUpperSymbol(quotes?.value ?? []);
  return (
    <DataTable
      class={staleClass(quotes?.stale ?? false)}
      head={
        <>
          <HeaderCell>Sym</HeaderCell>
          <HeaderCell>Name</HeaderCell>
          <HeaderCell numeric>Last</HeaderCell>
          <HeaderCell numeric>Δ</HeaderCell>
          <HeaderCell numeric>%</HeaderCell>
          <HeaderCell numeric>Mkt cap</HeaderCell>
          <HeaderCell class="watchlist-remove-cell" />
        </>
      }
    >
      {symbols.map((symbol, index) => (
        <WatchlistRow
          key={`${symbol}:${index}`}
          symbol={symbol}
          quote={bySymbol.get(symbol.toUpperCase())}
          onPick={onPick}
          onRemove={onRemove}
        />
      ))}
    </DataTable>
  );
}

export function WatchlistPage({ onPick }: { onPick: (symbol: string) => void }) {
  const { user } = useAuth();
  // The account, not its record: the start-up check hands over a fresh record of the same account,
  // which must not load the list again.
  const signedInAs = user?.email;
  // Absent until a list has come: its length is then not known.
  const [symbols, setSymbols] = useState<string[] | undefined>(undefined);
  // The quotes as last answered, kept through failed refreshes and marked with their time.
  const [quotes, setQuotes] = useState<Held<Quote[]> | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  // Counts the account changes: a synced load or removal answering after the user has changed
  // again belongs to a list that is no longer shown, and is dropped.
  const account = useRef(0);
  // Bumped to load the synced list again after a failure, so that the page recovers by itself.
  const [retries, setRetries] = useState(0);
  const failing = useRef(failure);
  failing.current = failure;

  useEffect(() => {
    const mine = ++account.current;
    const stale = () => {
      account.current++;
    };
    if (signedInAs === undefined) {
      setLoading(false);
      setFailure(undefined);
      setSymbols(loadLocalWatchlist());
      return stale;
    }
    // A retry leaves the failure text standing until it is answered, rather than flickering.
    if (failing.current === undefined) setLoading(true);
    fetchWatchlistItems().then(
      (items) => {
        if (account.current !== mine) return;
        setSymbols(items.map((item) => item.symbol));
        setFailure(undefined);
        setLoading(false);
      },
      (err: unknown) => {
        if (account.current !== mine) return;
        setFailure((err instanceof Error && err.message) || "Failed to load watchlist");
        setLoading(false);
      },
    );
    return stale;
  }, [signedInAs, retries]);

  // While a synced load or removal has failed, the list is asked for again at each refresh.
  useEffect(() => {
    if (failure === undefined || signedInAs === undefined) return;
    const timer = setInterval(() => setRetries((count) => count + 1), refreshIntervalMs());
    return () => clearInterval(timer);
  }, [failure, signedInAs]);

  useEffect(() => {
    if (symbols === undefined) return;
    if (symbols.length === 0) {
      setQuotes(undefined);
      return;
    }
    let wanted = true;
    const refresh = () => {
      void fetchQuoteBatch(symbols).then((reply) => {
        if (wanted) setQuotes((prev) => holdAnswer(prev, reply));
      });
    };
    refresh();
    const timer = setInterval(refresh, refreshIntervalMs());
    return () => {
      wanted = false;
      clearInterval(timer);
    };
  }, [symbols]);

  const remove = (symbol: string) => {
    if (user === undefined) {
      try {
        setSymbols(removeLocalSymbol(symbol));
      } catch {
        // A refused store write leaves the list as it is; the page reports nothing.
      }
      return;
    }
    const mine = account.current;
    removeWatchlistItem(symbol).then(
      () => {
        if (account.current === mine)
          setSymbols((prev) => prev?.filter((entry) => entry !== symbol));
      },
      (err: unknown) => {
        if (account.current === mine) {
          setFailure((err instanceof Error && err.message) || "Failed to remove");
        }
      },
    );
  };

  return (
    <div class="watchlist-page">
      <PageHeader
        title="Watchlist"
        subtitle={<WatchlistSubtitle count={symbols?.length} quotes={quotes} user={user} />}
      />
      <Panel>
        <PanelHeader
          label="My watchlist"
          actions={quotes?.stale && <StaleMark asOf={quotes.asOf} />}
        />
        <WatchlistBody
          failure={failure}
          loading={loading}
          symbols={symbols ?? []}
          quotes={quotes}
          onPick={onPick}
          onRemove={remove}
        />
      </Panel>
    </div>
  );
}
