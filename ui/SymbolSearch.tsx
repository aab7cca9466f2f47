import type { Ref } from "preact";
import { symbolKey } from "../core/symbol";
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

/** A search's answer and the text it was asked for. */
export interface Answer {
  text: string;
  results: SearchResult[];
}

/**
 * The symbol Enter opens for `text`, or undefined while the answer for that very text is not in:
 * the highlighted row, else the match whose symbol is the text itself, else the first row.
 */
export function enterChoice(
  text: string,
  answer: Answer | undefined,
  active: number,
): string | undefined {
  if (answer === undefined || answer.text !== text) return undefined;
  const rows = answer.results.slice(0, MAX_SUGGESTIONS);
  const highlighted = rows[active];
  if (highlighted) return highlighted.symbol;
  const typed = symbolKey(text);
  const exact = answer.results.find((result) => symbolKey(result.symbol) === typed);
  return (exact ?? rows[0])?.symbol;
}

const DEFAULT_LABEL = "Search symbol or company";

export function SymbolSearch({
  onPick,
  label = DEFAULT_LABEL,
  inputRef,
}: {
  onPick: (symbol: string) => void;
  /** What the field is for, read out and shown while it is empty. */
  label?: string;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const [text, setText] = useState("");
  // The latest answer taken; while the text has changed since it was asked, its rows are drawn
  // dimmed and no key or click acts on them.
  const [answer, setAnswer] = useState<Answer | undefined>(undefined);
  const [open, setOpen] = useState(false);
  // The suggestion the arrow keys highlight, -1 for none; every new list starts with none.
  const [active, setActive] = useState(-1);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The text now in the box: an answer for any other text is stale and dropped.
  const current = useRef("");
  // The text for which Enter was pressed before its answer came: that answer then picks.
  const enterFor = useRef<string | undefined>(undefined);
  const listId = useId();

  useEffect(
    () => () => {
      clearTimeout(searchTimer.current);
      clearTimeout(closeTimer.current);
      current.current = "";
      enterFor.current = undefined;
    },
    [],
  );

  function search(asked: string): void {
    clearTimeout(searchTimer.current);
    searchTimer.current = undefined;
    void searchSymbols(asked).then((results) => {
      if (current.current !== asked) return;
      const fresh = { text: asked, results };
      setAnswer(fresh);
      setActive(-1);
      if (enterFor.current === asked) {
        enterFor.current = undefined;
        const symbol = enterChoice(asked, fresh, -1);
        if (symbol !== undefined) pick(symbol);
      }
    });
  }

  function changeText(next: string): void {
    setText(next);
    current.current = next;
    enterFor.current = undefined;
    clearTimeout(searchTimer.current);
    searchTimer.current = undefined;
    if (isBlank(next)) {
      setAnswer(undefined);
      setActive(-1);
      return;
    }
    searchTimer.current = setTimeout(() => search(next), SEARCH_DEBOUNCE_MS);
  }

  function pick(symbol: string): void {
    onPick(symbol);
    changeText("");
  }

  const rows = (answer?.results ?? []).slice(0, MAX_SUGGESTIONS);
  const answered = answer !== undefined && answer.text === text;
  const shown = open && rows.length > 0;

  function onKeyDown(event: KeyboardEvent): void {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (!answered || rows.length === 0) return;
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      // A closed list opens at the end the key points to; an open one moves round.
      setActive(
        shown ? (active + step + rows.length) % rows.length : step > 0 ? 0 : rows.length - 1,
      );
      setOpen(true);
    } else if (event.key === "Enter") {
      if (isBlank(text)) return;
      event.preventDefault();
      const symbol = enterChoice(text, answer, active);
      if (symbol !== undefined) {
        pick(symbol);
      } else if (!answered) {
        // The answer for this text decides; a pending pause is not waited out.
        enterFor.current = text;
        if (searchTimer.current !== undefined) search(text);
      }
    } else if (event.key === "Escape") {
      enterFor.current = undefined;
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
        ref={inputRef}
        class="symbol-search-field"
        type="text"
        role="combobox"
        aria-label={label}
        aria-autocomplete="list"
        aria-expanded={shown}
        aria-controls={listId}
        aria-activedescendant={shown && active >= 0 ? optionId(active) : undefined}
        onKeyDown={onKeyDown}
        value={text}
        placeholder={`${label}…`}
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
          enterFor.current = undefined;
          clearTimeout(closeTimer.current);
          closeTimer.current = setTimeout(() => setOpen(false), CLOSE_AFTER_BLUR_MS);
        }}
      />
      {shown && (
        <ul
          class={answered ? "symbol-search-list" : "symbol-search-list symbol-search-list-stale"}
          id={listId}
          role="listbox"
          aria-label="Suggestions"
          aria-busy={!answered}
        >
          {rows.map((result, i) => (
            <li key={`${result.symbol}-${i}`} role="none">
              <button
                type="button"
                id={optionId(i)}
                role="option"
                aria-selected={i === active}
                aria-disabled={!answered}
                // The keys work in the field, which keeps the focus.
                tabIndex={-1}
                class={
                  i === active ? "symbol-search-row symbol-search-row-active" : "symbol-search-row"
                }
                // The pick happens on mouse-down: a click would come after the field's blur. A row
                // answered for an earlier text keeps the focus in the field and picks nothing.
                onMouseDown={(event) => {
                  if (answered) pick(result.symbol);
                  else event.preventDefault();
                }}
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
