import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { refreshIntervalMs } from "../../core/alerts";
import { fetchQuoteBatch } from "../../core/api";
import { formatPrice } from "../../core/currency";
import { EM_DASH, formatCompact, formatSignedNumber, formatSignedPercent } from "../../core/format";
import { holdAnswer, type Held } from "../../core/freshness";
import type { Quote, User } from "../../core/records";
import { useAuth } from "../../core/session";
import { symbolKey } from "../../core/symbol";
import {
  acceptImportOffer,
  addToList,
  answerImportOffer,
  createList,
  deleteList,
  importOffer,
  lastUsedList,
  loadLists,
  loadLocalLists,
  moveInList,
  rememberList,
  removeFromList,
  renameList,
  stepTarget,
  type Watchlist,
} from "../../core/watchlists";
import { StaleMark, staleClass } from "../StaleMark";
import { SymbolSearch } from "../SymbolSearch";
import { BodyCell, DeltaText, PageHeader, Panel, PanelHeader } from "../widgets";
import "./WatchlistPage.css";

/** Quotes by their symbol's normal form; of two with one symbol the later counts. */
export function quotesByUpperSymbol(quotes: readonly Quote[]): Map<string, Quote> {
  const bySymbol = new Map<string, Quote>();
  for (const quote of quotes) {
    if (typeof quote?.symbol === "string") bySymbol.set(symbolKey(quote.symbol), quote);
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

export type SortColumn = "symbol" | "name" | "last" | "change" | "percent" | "cap";
export interface Sort {
  column: SortColumn;
  descending: boolean;
}

/** A header's press: ascending, then descending, then the stored order again. */
export function nextSort(sort: Sort | undefined, column: SortColumn): Sort | undefined {
  if (sort?.column !== column) return { column, descending: false };
  return sort.descending ? undefined : { column, descending: true };
}

function quoteName(quote: Quote | undefined): string | undefined {
  return quote?.shortName ?? quote?.longName ?? undefined;
}

function sortValue(column: SortColumn, symbol: string, quote: Quote | undefined) {
  switch (column) {
    case "symbol":
      return symbol;
    case "name":
      return quoteName(quote);
    case "last":
      return quote?.regularMarketPrice ?? undefined;
    case "change":
      return quote?.regularMarketChange ?? undefined;
    case "percent":
      return quote?.regularMarketChangePercent ?? undefined;
    case "cap":
      return quote?.marketCap ?? undefined;
  }
}

/** The rows in the order of `sort`; rows without the value come last either way. */
export function sortedSymbols(
  symbols: readonly string[],
  bySymbol: ReadonlyMap<string, Quote>,
  sort: Sort | undefined,
): string[] {
  if (sort === undefined) return [...symbols];
  const keyed = symbols.map((symbol, index) => ({
    symbol,
    index,
    value: sortValue(sort.column, symbol, bySymbol.get(symbolKey(symbol))),
  }));
  keyed.sort((a, b) => {
    const missingA = a.value === undefined || (typeof a.value === "number" && !isFinite(a.value));
    const missingB = b.value === undefined || (typeof b.value === "number" && !isFinite(b.value));
    if (missingA || missingB) return missingA === missingB ? a.index - b.index : missingA ? 1 : -1;
    const order =
      typeof a.value === "number" && typeof b.value === "number"
        ? a.value - b.value
        : String(a.value).localeCompare(String(b.value), "en");
    return (sort.descending ? -order : order) || a.index - b.index;
  });
  return keyed.map((entry) => entry.symbol);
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

const COLUMNS: { column: SortColumn; label: string; numeric: boolean }[] = [
  { column: "symbol", label: "Sym", numeric: false },
  { column: "name", label: "Name", numeric: false },
  { column: "last", label: "Last", numeric: true },
  { column: "change", label: "Δ", numeric: true },
  { column: "percent", label: "%", numeric: true },
  { column: "cap", label: "Mkt cap", numeric: true },
];

function SortHeader({
  column,
  label,
  numeric,
  sort,
  onSort,
}: {
  column: SortColumn;
  label: string;
  numeric: boolean;
  sort: Sort | undefined;
  onSort: (column: SortColumn) => void;
}) {
  const state = sort?.column !== column ? "none" : sort.descending ? "descending" : "ascending";
  return (
    <th
      class={`data-table-head watchlist-sort${numeric ? " data-table-head-numeric" : ""}`}
      aria-sort={state}
      tabIndex={0}
      onClick={() => onSort(column)}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          onSort(column);
        }
      }}
    >
      {label}
      <span class="watchlist-sort-mark" aria-hidden="true">
        {state === "ascending" ? " ▲" : state === "descending" ? " ▼" : ""}
      </span>
    </th>
  );
}

type RowProps = {
  symbol: string;
  quote: Quote | undefined;
  movable: boolean;
  dragged: boolean;
  dropMark: "before" | "after" | undefined;
  onPick: (symbol: string) => void;
  onRemove: (symbol: string) => void;
  onStep: (symbol: string, step: -1 | 1) => void;
  onPress: (symbol: string, event: PointerEvent) => void;
};

function WatchlistRow({
  symbol,
  quote,
  movable,
  dragged,
  dropMark,
  onPick,
  onRemove,
  onStep,
  onPress,
}: RowProps) {
  const classes = ["data-table-row", "watchlist-row"];
  if (movable) classes.push("watchlist-row-movable");
  if (dragged) classes.push("watchlist-row-dragged");
  if (dropMark !== undefined) classes.push(`watchlist-drop-${dropMark}`);
  return (
    <tr
      class={classes.join(" ")}
      data-symbol={symbol}
      tabIndex={0}
      aria-label={movable ? `${symbol}, Alt+Up or Alt+Down moves it` : symbol}
      onKeyDown={(event) => {
        if (!event.altKey || event.target !== event.currentTarget) return;
        if (event.key === "ArrowUp" || event.key === "ArrowDown") {
          event.preventDefault();
          onStep(symbol, event.key === "ArrowUp" ? -1 : 1);
        }
      }}
      onPointerDown={(event) => onPress(symbol, event)}
    >
      <BodyCell class="num watchlist-symbol-cell">
        <button type="button" class="watchlist-symbol" onClick={() => onPick(symbol)}>
          {symbol}
        </button>
      </BodyCell>
      <BodyCell class="watchlist-name">
        <div class="watchlist-name-text ellipsis">{quoteName(quote) ?? EM_DASH}</div>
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
    </tr>
  );
}

/** A one-line form for a list's name: Enter or the button saves, Escape or Cancel leaves it. */
function NameForm({
  initial,
  action,
  onSave,
  onCancel,
}: {
  initial: string;
  action: string;
  onSave: (name: string) => void;
  onCancel: () => void;
}) {
  const [name, setName] = useState(initial);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <form
      class="watchlist-name-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSave(name);
      }}
    >
      <input
        ref={field}
        class="watchlist-name-field"
        aria-label="List name"
        placeholder="List name"
        value={name}
        onInput={(event) => setName(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") onCancel();
        }}
      />
      <button type="submit" class="watchlist-button watchlist-name-save">
        {action}
      </button>
      <button type="button" class="watchlist-button" onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

/** The tab a key goes to from the tab at `at` of `count`, round at the ends; none for other keys. */
function tabStep(key: string, at: number, count: number): number | undefined {
  switch (key) {
    case "ArrowRight":
      return (at + 1) % count;
    case "ArrowLeft":
      return (at - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return undefined;
  }
}

/** Where a dragged row goes: just before or just after the row of `symbol`. */
interface Place {
  symbol: string;
  after: boolean;
}

interface Drag {
  symbol: string;
  over: Place | undefined;
}

// A press that moves less than this is a click, not a drag.
const DRAG_PX = 4;

type Editing =
  { kind: "create" } | { kind: "rename"; id: string } | { kind: "delete"; id: string } | undefined;

function errorText(err: unknown, fallback: string): string {
  return (err instanceof Error && err.message) || fallback;
}

export function WatchlistPage({ onPick }: { onPick: (symbol: string) => void }) {
  const { user } = useAuth();
  // The account, not its record: the start-up check hands over a fresh record of the same account,
  // which must not load the lists again.
  const signedInAs = user?.email;
  const signedIn = signedInAs !== undefined;
  // Absent until the lists have come: the length of the list shown is then not known.
  const [lists, setLists] = useState<Watchlist[] | undefined>(undefined);
  const [shownId, setShownId] = useState<string | undefined>(undefined);
  // The quotes as last answered, kept through failed refreshes and marked with their time.
  const [quotes, setQuotes] = useState<Held<Quote[]> | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  // What a refused change says; the lists stay as they are.
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const [sort, setSort] = useState<Sort | undefined>(undefined);
  const [editing, setEditing] = useState<Editing>(undefined);
  const [offer, setOffer] = useState<string[]>([]);
  // Counts the account changes: a synced answer arriving after the user has changed again belongs
  // to lists that are no longer shown, and is dropped.
  const account = useRef(0);
  // Bumped to load the synced lists again after a failure, so that the page recovers by itself.
  const [retries, setRetries] = useState(0);
  const failing = useRef(failure);
  failing.current = failure;
  // Counts the changes begun here: a reading of the lists asked before one of them may be older
  // than that change's answer, and is dropped.
  const begun = useRef(0);
  // The row pressed with the pointer, and where it was pressed; once the pointer has gone further
  // than DRAG_PX the row is dragged, and it goes where the pointer lets go.
  const pressed = useRef<{ symbol: string; y: number; pointer: number } | undefined>(undefined);
  const [drag, setDrag] = useState<Drag | undefined>(undefined);
  // The row to focus once the moved list is drawn, so that Alt+arrows can go on. It is named when
  // that list comes: a drawing before it (quotes answering meanwhile) must not take it.
  const focusAfter = useRef<string | undefined>(undefined);
  const table = useRef<HTMLTableElement>(null);

  const shown = lists?.find((list) => list.id === shownId) ?? lists?.[0];
  const symbols = shown?.symbols;
  const symbolsKey = symbols?.join(",");

  // The lists are read and their quotes asked for as the page is committed, not after the frame
  // that first shows it: that frame lays out the whole page and, on a busy machine, comes late,
  // and drawn before the lists it would say the list is empty.
  useLayoutEffect(() => {
    const mine = ++account.current;
    const stale = () => {
      account.current++;
    };
    setNotice(undefined);
    setEditing(undefined);
    if (signedInAs === undefined) {
      setLoading(false);
      setFailure(undefined);
      setOffer([]);
      const local = loadLocalLists();
      setLists(local);
      setShownId((id) => (local.some((l) => l.id === id) ? id : lastUsedList(false, local)?.id));
      return stale;
    }
    // A retry leaves the failure text standing until it is answered, rather than flickering.
    if (failing.current === undefined) setLoading(true);
    loadLists(true).then(
      (synced) => {
        if (account.current !== mine) return;
        setLists(synced);
        setShownId((id) => (synced.some((l) => l.id === id) ? id : lastUsedList(true, synced)?.id));
        setOffer(importOffer(signedInAs, synced));
        setFailure(undefined);
        setLoading(false);
      },
      (err: unknown) => {
        if (account.current !== mine) return;
        setFailure(errorText(err, "Failed to load watchlist"));
        setLoading(false);
      },
    );
    return stale;
  }, [signedInAs, retries]);

  // While a synced load has failed, the lists are asked for again at each refresh.
  useEffect(() => {
    if (failure === undefined || signedInAs === undefined) return;
    const timer = setInterval(() => setRetries((count) => count + 1), refreshIntervalMs());
    return () => clearInterval(timer);
  }, [failure, signedInAs]);

  // Another window of the account may change its lists: they are read again at each refresh,
  // quietly, a failed reading leaving them as they are.
  useEffect(() => {
    if (failure !== undefined || signedInAs === undefined) return;
    const mine = account.current;
    const timer = setInterval(() => {
      const asked = begun.current;
      loadLists(true).then(
        (synced) => {
          if (account.current === mine && begun.current === asked) setLists(synced);
        },
        () => undefined,
      );
    }, refreshIntervalMs());
    return () => clearInterval(timer);
  }, [failure, signedInAs]);

  useLayoutEffect(() => {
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
    // The symbols' text, not the array: reading the lists again with the same symbols (after a
    // change to another list) must not ask for the same quotes again.
  }, [symbolsKey]);

  useEffect(() => {
    const symbol = focusAfter.current;
    if (symbol === undefined) return;
    focusAfter.current = undefined;
    const rows = table.current?.querySelectorAll<HTMLElement>(".watchlist-row") ?? [];
    for (const row of rows) if (row.dataset.symbol === symbol) row.focus();
  });

  /** Runs a change of the lists; its answer replaces them, its refusal is the notice. */
  function change(run: () => Promise<Watchlist[]>, fallback: string, after?: () => void) {
    const mine = account.current;
    begun.current++;
    setNotice(undefined);
    run().then(
      (next) => {
        if (account.current !== mine) return;
        setLists(next);
        after?.();
      },
      (err: unknown) => {
        if (account.current === mine) setNotice(errorText(err, fallback));
      },
    );
  }

  const add = (symbol: string) => {
    if (shown === undefined) return;
    const id = shown.id;
    change(
      () => addToList(signedIn, id, symbol),
      "Failed to add",
      () => rememberList(signedIn, id),
    );
  };

  const remove = (symbol: string) => {
    if (shown === undefined) return;
    const id = shown.id;
    change(() => removeFromList(signedIn, id, symbol), "Failed to remove");
  };

  const move = (symbol: string, before: string | undefined) => {
    if (shown === undefined) return;
    const id = shown.id;
    change(
      () => moveInList(signedIn, id, symbol, before),
      "Failed to move",
      () => {
        focusAfter.current = symbol;
      },
    );
  };

  const step = (symbol: string, by: -1 | 1) => {
    if (symbols === undefined || sort !== undefined) return;
    const target = stepTarget(symbols, symbol, by);
    if (target !== undefined) move(symbol, target.before);
  };

  const dropOn = (from: string, place: Place) => {
    if (from === place.symbol || symbols === undefined || sort !== undefined) return;
    const rest = symbols.filter((entry) => entry !== from);
    const at = rest.indexOf(place.symbol) + (place.after ? 1 : 0);
    move(from, rest[at]);
  };

  /** Where a row let go at `y` goes: beside the row under it, or after the last. */
  const placeAt = (y: number): Place | undefined => {
    const drawn = [...(table.current?.querySelectorAll<HTMLElement>(".watchlist-row") ?? [])];
    for (const row of drawn) {
      const box = row.getBoundingClientRect();
      if (y < box.bottom && row.dataset.symbol !== undefined) {
        return { symbol: row.dataset.symbol, after: y > box.top + box.height / 2 };
      }
    }
    const last = drawn.at(-1)?.dataset.symbol;
    return last === undefined ? undefined : { symbol: last, after: true };
  };

  const press = (symbol: string, event: PointerEvent) => {
    if (event.button !== 0 || sort !== undefined) return;
    // The row's buttons keep their own presses.
    if (event.target instanceof Element && event.target.closest("button") !== null) return;
    pressed.current = { symbol, y: event.clientY, pointer: event.pointerId };
    // The moves and the release come to the row however far the pointer goes.
    if (event.currentTarget instanceof Element && "setPointerCapture" in event.currentTarget) {
      event.currentTarget.setPointerCapture(event.pointerId);
    }
  };

  const dragMove = (event: PointerEvent) => {
    const from = pressed.current;
    if (from?.pointer !== event.pointerId) return;
    if (drag === undefined && Math.abs(event.clientY - from.y) < DRAG_PX) return;
    setDrag({ symbol: from.symbol, over: placeAt(event.clientY) });
  };

  const dragEnd = (event: PointerEvent, dropped: boolean) => {
    const from = pressed.current;
    if (from?.pointer !== event.pointerId) return;
    pressed.current = undefined;
    setDrag(undefined);
    if (!dropped || Math.abs(event.clientY - from.y) < DRAG_PX) return;
    const place = placeAt(event.clientY);
    if (place !== undefined) dropOn(from.symbol, place);
  };

  const saveName = (name: string) => {
    if (editing?.kind === "create") {
      const mine = account.current;
      begun.current++;
      setNotice(undefined);
      createList(signedIn, name).then(
        ({ lists: next, id }) => {
          if (account.current !== mine) return;
          setLists(next);
          setShownId(id);
          setEditing(undefined);
        },
        (err: unknown) => {
          if (account.current === mine) setNotice(errorText(err, "Failed to create the list"));
        },
      );
    } else if (editing?.kind === "rename") {
      const id = editing.id;
      change(
        () => renameList(signedIn, id, name),
        "Failed to rename the list",
        () => setEditing(undefined),
      );
    }
  };

  const confirmDelete = (id: string) => {
    change(
      () => deleteList(signedIn, id),
      "Failed to delete the list",
      () => {
        setEditing(undefined);
        setShownId(undefined);
      },
    );
  };

  const answerOffer = (accept: boolean) => {
    if (signedInAs === undefined || lists === undefined) return;
    const offered = offer;
    setOffer([]);
    try {
      answerImportOffer(signedInAs, offered);
    } catch {
      // Unrecorded, the offer is made again at the next sign-in; nothing else is lost.
    }
    if (accept) change(() => acceptImportOffer(lists, offered), "Failed to add");
  };

  const showList = (id: string) => {
    setShownId(id);
    setEditing(undefined);
    setNotice(undefined);
  };

  const bySymbol = quotesByUpperSymbol(quotes?.value ?? []);
  const rows = symbols === undefined ? [] : sortedSymbols(symbols, bySymbol, sort);
  const first = lists?.[0];

  return (
    <div class="watchlist-page">
      <PageHeader
        title="Watchlist"
        subtitle={<WatchlistSubtitle count={symbols?.length} quotes={quotes} user={user} />}
      />
      {signedIn && offer.length > 0 && first !== undefined && (
        <div class="watchlist-offer" role="alertdialog" aria-label="Local symbols">
          <span>
            Add {offer.length} local {offer.length === 1 ? "symbol" : "symbols"} to {first.name}?
          </span>
          <button
            type="button"
            class="watchlist-button watchlist-offer-yes"
            onClick={() => answerOffer(true)}
          >
            Add
          </button>
          <button
            type="button"
            class="watchlist-button watchlist-offer-no"
            onClick={() => answerOffer(false)}
          >
            Not now
          </button>
        </div>
      )}
      {lists !== undefined && (
        <div class="watchlist-tabs">
          <div class="watchlist-tablist" role="tablist" aria-label="Watchlists">
            {lists.map((list, at) => (
              <button
                key={list.id}
                type="button"
                role="tab"
                class={
                  list.id === shown?.id ? "watchlist-tab watchlist-tab-active" : "watchlist-tab"
                }
                aria-selected={list.id === shown?.id}
                // One stop for the tabs in the Tab order; the arrows, Home and End go among them.
                tabIndex={list.id === shown?.id ? 0 : -1}
                onClick={() => showList(list.id)}
                onKeyDown={(event) => {
                  const to = tabStep(event.key, at, lists.length);
                  if (to === undefined) return;
                  event.preventDefault();
                  showList(lists[to].id);
                  const tabs = event.currentTarget.parentElement?.querySelectorAll("[role=tab]");
                  (tabs?.[to] as HTMLElement | undefined)?.focus();
                }}
              >
                {list.name}
              </button>
            ))}
          </div>
          <button
            type="button"
            class="watchlist-tab watchlist-new-list"
            onClick={() => setEditing({ kind: "create" })}
          >
            + New list
          </button>
          {shown !== undefined && (
            <span class="watchlist-list-actions">
              <button
                type="button"
                class="watchlist-button watchlist-rename"
                onClick={() => setEditing({ kind: "rename", id: shown.id })}
              >
                Rename
              </button>
              <button
                type="button"
                class="watchlist-button watchlist-delete"
                onClick={() => setEditing({ kind: "delete", id: shown.id })}
              >
                Delete
              </button>
            </span>
          )}
        </div>
      )}
      {editing?.kind === "create" && (
        <NameForm
          initial=""
          action="Create"
          onSave={saveName}
          onCancel={() => setEditing(undefined)}
        />
      )}
      <Panel>
        <PanelHeader
          label={shown?.name ?? "My watchlist"}
          actions={quotes?.stale && <StaleMark asOf={quotes.asOf} />}
        />
        {editing?.kind === "rename" && shown !== undefined && editing.id === shown.id && (
          <NameForm
            initial={shown.name}
            action="Save"
            onSave={saveName}
            onCancel={() => setEditing(undefined)}
          />
        )}
        {editing?.kind === "delete" && shown !== undefined && editing.id === shown.id && (
          <div class="watchlist-confirm" role="alertdialog" aria-label="Delete list">
            <span>
              Delete “{shown.name}” and its {shown.symbols.length}{" "}
              {shown.symbols.length === 1 ? "symbol" : "symbols"}?
            </span>
            <button
              type="button"
              class="watchlist-button watchlist-confirm-delete"
              onClick={() => confirmDelete(shown.id)}
            >
              Delete
            </button>
            <button type="button" class="watchlist-button" onClick={() => setEditing(undefined)}>
              Cancel
            </button>
          </div>
        )}
        {shown !== undefined && (
          <div class="watchlist-add">
            <SymbolSearch onPick={add} />
          </div>
        )}
        {notice !== undefined && (
          <p class="watchlist-notice" role="status">
            {notice}
          </p>
        )}
        {failure !== undefined ? (
          <p class="watchlist-message watchlist-failure">{failure}</p>
        ) : loading ? (
          <p class="watchlist-message watchlist-loading">Loading…</p>
        ) : rows.length === 0 ? (
          <p class="watchlist-message watchlist-empty">
            Empty. Use the search bar above to find a ticker and tap{" "}
            <span class="num">+ Watchlist</span> on its quote page.
          </p>
        ) : (
          <div class={`data-table ${staleClass(quotes?.stale ?? false)}`}>
            <table ref={table}>
              <thead>
                <tr>
                  {COLUMNS.map((column) => (
                    <SortHeader
                      key={column.column}
                      {...column}
                      sort={sort}
                      onSort={(c) => setSort((prev) => nextSort(prev, c))}
                    />
                  ))}
                  <th class="data-table-head watchlist-remove-cell">
                    <span class="visually-hidden">Remove</span>
                  </th>
                </tr>
              </thead>
              <tbody
                onPointerMove={dragMove}
                onPointerUp={(event) => dragEnd(event, true)}
                onPointerCancel={(event) => dragEnd(event, false)}
              >
                {rows.map((symbol) => (
                  <WatchlistRow
                    key={symbol}
                    symbol={symbol}
                    quote={bySymbol.get(symbolKey(symbol))}
                    movable={sort === undefined}
                    dragged={drag?.symbol === symbol}
                    dropMark={
                      drag?.over?.symbol !== symbol || drag.symbol === symbol
                        ? undefined
                        : drag.over.after
                          ? "after"
                          : "before"
                    }
                    onPick={onPick}
                    onRemove={remove}
                    onStep={step}
                    onPress={press}
                  />
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Panel>
    </div>
  );
}
