import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useAuth } from "../../core/session";
import { symbolKey } from "../../core/symbol";
import {
  addToList,
  lastUsedList,
  loadLists,
  rememberList,
  removeFromList,
  type Watchlist,
} from "../../core/watchlists";
import { useLoad } from "../useLoad";
import "./WatchlistButton.css";

/** The lists as read for one symbol and one account; `undefined` lists when the read failed. */
interface Held {
  symbol: string;
  user: unknown;
  lists: Watchlist[] | undefined;
}

function holds(list: Watchlist, symbol: string): boolean {
  const key = symbolKey(symbol);
  return list.symbols.some((entry) => symbolKey(entry) === key);
}

function errorText(err: unknown): string {
  return (err instanceof Error && err.message) || "The watchlist could not be changed";
}

/**
 * The quote page's watchlist control: a button that adds the symbol to the list last used (or
 * takes it out again), and beside it a menu of every list to add it to another.
 */
export function WatchlistButton({ symbol }: { symbol: string }) {
  const { user } = useAuth();
  const signedIn = user !== undefined;
  const [held, setHeld] = useState<Held | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const wrapper = useRef<HTMLSpanElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  // The symbol and account shown now: a change answering for others is not drawn.
  const shown = useRef({ symbol, user });
  shown.current = { symbol, user };

  useLoad(
    () => loadLists(signedIn).catch(() => undefined),
    (lists) => setHeld({ symbol, user, lists }),
    [symbol, user],
  );
  useEffect(() => {
    setOpen(false);
    setNotice(undefined);
  }, [symbol, user]);
  // Before the menu is painted, so that a key pressed at once already reaches it.
  useLayoutEffect(() => {
    if (open) wrapper.current?.querySelector<HTMLElement>("[role=menuitemcheckbox]")?.focus();
  }, [open]);

  // Until the symbol's lists are known the control claims neither state and does nothing.
  const known = held?.symbol === symbol && held.user === user;
  const lists = known ? held.lists : undefined;
  const target = lists === undefined ? undefined : lastUsedList(signedIn, lists);
  const inTarget = target !== undefined && holds(target, symbol);

  /** Adds to or takes out of one list; the lists the change answers replace those shown. */
  async function toggle(choose: (lists: Watchlist[]) => Watchlist | undefined) {
    const asked = { symbol, user };
    const current = () =>
      shown.current.symbol === asked.symbol && shown.current.user === asked.user;
    setNotice(undefined);
    try {
      // After a failed read the press reads the lists again, so that it goes to a list that is.
      const from = lists ?? (await loadLists(signedIn));
      const list = choose(from);
      if (list === undefined) return;
      const adding = !holds(list, symbol);
      const next = adding
        ? await addToList(signedIn, list.id, symbol)
        : await removeFromList(signedIn, list.id, symbol);
      if (adding) rememberList(signedIn, list.id);
      if (current()) setHeld({ ...asked, lists: next });
    } catch (err) {
      if (current()) setNotice(errorText(err));
    }
  }

  const text = !known ? "Watchlist" : inTarget ? "\u2212 Watchlist" : "+ Watchlist";
  const closeMenu = () => {
    setOpen(false);
    opener.current?.focus();
  };

  return (
    <span
      class="watchlist-button-group"
      ref={wrapper}
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (next === null || !wrapper.current?.contains(next)) setOpen(false);
      }}
      // The keys act wherever the focus is in the control, its opener included.
      onKeyDown={(event) => {
        if (!open) return;
        const items = [
          ...(wrapper.current?.querySelectorAll<HTMLElement>("[role=menuitemcheckbox]") ?? []),
        ];
        const at = items.indexOf(document.activeElement as HTMLElement);
        if (event.key === "Escape") {
          event.preventDefault();
          closeMenu();
        } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          const step = event.key === "ArrowDown" ? 1 : -1;
          const next = at < 0 ? (step === 1 ? 0 : items.length - 1) : at + step;
          items[(next + items.length) % items.length]?.focus();
        }
      }}
    >
      <button
        type="button"
        class="quote-watchlist-toggle"
        disabled={!known}
        aria-busy={!known}
        title={target && (inTarget ? `Remove from ${target.name}` : `Add to ${target.name}`)}
        onClick={() => {
          if (known) void toggle((from) => lastUsedList(signedIn, from));
        }}
      >
        {text}
      </button>
      <button
        ref={opener}
        type="button"
        class="quote-watchlist-choose"
        disabled={lists === undefined}
        aria-label="Choose a watchlist"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        ▾
      </button>
      {open && lists !== undefined && (
        <div class="quote-watchlist-menu" role="menu" aria-label="Watchlists">
          {lists.map((list) => (
            <button
              key={list.id}
              type="button"
              role="menuitemcheckbox"
              class="quote-watchlist-menu-item"
              aria-checked={holds(list, symbol)}
              onClick={() => {
                closeMenu();
                void toggle((from) => from.find((entry) => entry.id === list.id));
              }}
            >
              <span class="quote-watchlist-menu-check" aria-hidden="true">
                {holds(list, symbol) ? "✓" : ""}
              </span>
              {list.name}
            </button>
          ))}
        </div>
      )}
      {notice !== undefined && (
        <span class="quote-watchlist-notice" role="status">
          {notice}
        </span>
      )}
    </span>
  );
}
