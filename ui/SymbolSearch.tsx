import { useEffect, useRef, useState } from "preact/hooks";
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
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The text now in the box: an answer for any other text is stale and dropped.
  const current = useRef("");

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
      return;
    }
    searchTimer.current = setTimeout(() => {
      searchTimer.current = undefined;
      void searchSymbols(next).then((results) => {
        if (current.current === next) setSuggestions(results);
      });
    }, SEARCH_DEBOUNCE_MS);
  }

  function pick(symbol: string): void {
    onPick(symbol);
    changeText("");
  }

  const shown = open && suggestions.length > 0;
  return (
    <div class="symbol-search">
      <input
        class="symbol-search-field"
        type="text"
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
        <ul class="symbol-search-list">
          {suggestions.slice(0, MAX_SUGGESTIONS).map((result, i) => (
            <li key={`${result.symbol}-${i}`}>
              <button
                type="button"
                class="symbol-search-row"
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
