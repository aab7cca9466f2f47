import { useEffect, useId, useRef, useState } from "preact/hooks";
import { searchSymbols } from "../core/api";
import type { SearchResult } from "../core/records";
import "./SymbolSearch.css";

export const SEARCH_DEBOUNCE_MS = 180;
export const CLOSE_AFTER_BLUR_MS = 120;
export const MAX_SUGGESTIONS = 8;

function displayName(result: SearchResult): string {
  return result.shortname ?? result.longname ?? result.quoteType ?? "";
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function SymbolSearch({ onPick }: { onPick: (symbol: string) => void }) {
  const [text, setText] = useState("");
  const [suggestions, setSuggestions] = useState<SearchResult[]>([]);
  const [open, setOpen] = useState(false);
  // The suggestion the arrow keys highlight, -1 for none; every new list starts with none.
  const [active, setActive] = useState(-1);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The text now in the box: an answer for any other text is stale and dropped.
  const current = useRef("");
  const listId = useId();

  useEffect(
    () => () => {
      clearTimeout(searchTimer.current);
      clearTimeout(closeTimer.current);
      current.current = "";
    },
    [],
  );

  function changeText(next: string): void {
    setText(next);
    current.current = next;
    clearTimeout(searchTimer.current);
    searchTimer.current = undefined;
    if (isBlank(next)) {
      setSuggestions([]);
      setActive(-1);
      return;
    }
    searchTimer.current = setTimeout(() => {
      searchTimer.current = undefined;
      void searchSymbols(next).then((results) => {
        if (current.current !== next) return;
        setSuggestions(results);
        setActive(-1);
      });
    }, SEARCH_DEBOUNCE_MS);
  }

  function pick(symbol: string): void {
    onPick(symbol);
    changeText("");
  }

  const rows = suggestions.slice(0, MAX_SUGGESTIONS);
  const shown = open && rows.length > 0;

  function onKeyDown(event: KeyboardEvent): void {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (rows.length === 0) return;
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      // A closed list opens at the end the key points to; an open one moves round.
      setActive(
        shown ? (active + step + rows.length) % rows.length : step > 0 ? 0 : rows.length - 1,
      );
      setOpen(true);
    } else if (event.key === "Enter") {
      if (!shown) return;
      event.preventDefault();
      pick(rows[Math.max(active, 0)]!.symbol);
    } else if (event.key === "Escape") {
      if (!shown) return;
      event.preventDefault();
      setOpen(false);
      setActive(-1);
    }
  }

  const optionId = (i: number) => `${listId}-${i}`;
  return (
    <div class="symbol-search">
      <input
        class="symbol-search-field"
        type="text"
        role="combobox"
        aria-label="Search symbol or company"
        aria-autocomplete="list"
        aria-expanded={shown}
        aria-controls={listId}
        aria-activedescendant={shown && active >= 0 ? optionId(active) : undefined}
        onKeyDown={onKeyDown}
        value={text}
        placeholder="Search symbol or company…"
        spellcheck={false}
        autocomplete="off"
        onInput={(event) => {
          setOpen(true);
          changeText(event.currentTarget.value);
        }}
        onFocus={() => {
          clearTimeout(closeTimer.current);
          setOpen(true);
        }}
        onBlur={() => {
          clearTimeout(closeTimer.current);
          closeTimer.current = setTimeout(() => setOpen(false), CLOSE_AFTER_BLUR_MS);
        }}
      />
      {shown && (
        <ul class="symbol-search-list" id={listId} role="listbox" aria-label="Suggestions">
          {rows.map((result, i) => (
            <li key={`${result.symbol}-${i}`} role="none">
              <button
                type="button"
                id={optionId(i)}
                role="option"
                aria-selected={i === active}
                // The keys work in the field, which keeps the focus.
                tabIndex={-1}
                class={
                  i === active ? "symbol-search-row symbol-search-row-active" : "symbol-search-row"
                }
                // The pick happens on mouse-down: a click would come after the field's blur.
                onMouseDown={() => pick(result.symbol)}
              >
                <span class="symbol-search-symbol">{result.symbol}</span>
                <span class="symbol-search-name ellipsis">{displayName(result)}</span>
                <span class="symbol-search-exchange">{result.exchange ?? ""}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
