import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../core/api";
import type { SearchResult } from "../core/records";
import { enterChoice, SymbolSearch } from "./SymbolSearch";
import { PendingCalls, settle } from "./testing/pending";

vi.mock("../core/api", () => ({ searchSymbols: vi.fn() }));

let search: PendingCalls<[string], SearchResult[]>;

beforeEach(() => {
  vi.useFakeTimers();
  search = new PendingCalls();
  vi.mocked(api.searchSymbols).mockReset().mockImplementation(search.handler);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function field(): HTMLInputElement {
  return screen.getByPlaceholderText("Search symbol or company…") as HTMLInputElement;
}

function type(text: string): void {
  fireEvent.input(field(), { target: { value: text } });
}

async function wait(ms: number): Promise<void> {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

function rows(): HTMLButtonElement[] {
  return [...document.querySelectorAll<HTMLButtonElement>(".symbol-search-row")];
}

function hits(count: number): SearchResult[] {
  return Array.from({ length: count }, (_, i) => ({ symbol: `S${i}`, shortname: `Name ${i}` }));
}

async function showSuggestions(text: string, results: SearchResult[]): Promise<void> {
  fireEvent.focus(field());
  type(text);
  await wait(180);
  await search.last().answer(results);
}

describe("SymbolSearch", () => {
  it("sends one request for the whole text 180 ms after the last of four quick keys", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    for (const text of ["n", "nv", "nvd", "nvda"]) {
      type(text);
      await wait(100);
    }
    expect(search.calls).toHaveLength(0);
    await wait(79);
    expect(search.calls).toHaveLength(0);
    await wait(1);
    expect(search.calls.map((call) => call.args)).toEqual([["nvda"]]);
  });

  it("sends the text untrimmed", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    type(" nv");
    await wait(180);
    expect(search.last().args).toEqual([" nv"]);
  });

  it("makes no request for blank text and hides the list", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    await showSuggestions("ap", hits(2));
    expect(rows()).toHaveLength(2);
    type("   ");
    await wait(500);
    expect(search.calls).toHaveLength(1);
    expect(rows()).toHaveLength(0);
  });

  it("shows the first eight of eleven matches with the name fallbacks", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    const results: SearchResult[] = [
      { symbol: "A", shortname: "Short", longname: "Long", quoteType: "EQUITY", exchange: "NMS" },
      { symbol: "B", longname: "Long only", quoteType: "EQUITY" },
      { symbol: "C", shortname: null, longname: null, quoteType: "ETF" },
      { symbol: "D" },
      ...hits(7),
    ];
    await showSuggestions("x", results);
    expect(rows().map((row) => [...row.children].map((part) => part.textContent))).toEqual([
      ["A", "Short", "NMS"],
      ["B", "Long only", ""],
      ["C", "ETF", ""],
      ["D", "", ""],
      ["S0", "Name 0", ""],
      ["S1", "Name 1", ""],
      ["S2", "Name 2", ""],
      ["S3", "Name 3", ""],
    ]);
  });

  it("picks on mouse-down before the blur, then empties the box", async () => {
    const onPick = vi.fn();
    render(<SymbolSearch onPick={onPick} />);
    await showSuggestions("nv", [{ symbol: "nvda", shortname: "NVIDIA" }]);
    fireEvent.mouseDown(rows()[0]);
    fireEvent.blur(field());
    expect(onPick.mock.calls).toEqual([["nvda"]]);
    expect(field().value).toBe("");
    expect(rows()).toHaveLength(0);
    fireEvent.focus(field());
    expect(rows()).toHaveLength(0);
  });

  it("closes 120 ms after losing focus and shows the kept suggestions on focus", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    await showSuggestions("ms", hits(3));
    fireEvent.blur(field());
    await wait(119);
    expect(rows()).toHaveLength(3);
    await wait(1);
    expect(rows()).toHaveLength(0);
    fireEvent.focus(field());
    expect(rows()).toHaveLength(3);
  });

  it("drops an answer for a text that is no longer in the box", async () => {
    render(<SymbolSearch onPick={() => {}} />);
    fireEvent.focus(field());
    type("ab");
    await wait(180);
    const stale = search.last();
    type("abc");
    await wait(180);
    const fresh = search.last();
    await fresh.answer(hits(2));
    await stale.answer(hits(5));
    expect(rows()).toHaveLength(2);

    type("");
    await settle();
    await fresh.answer(hits(4));
    expect(rows()).toHaveLength(0);
  });

  it("acts only on rows answered for the text now in the box; Enter waits for them", async () => {
    const onPick = vi.fn();
    render(<SymbolSearch onPick={onPick} />);
    await showSuggestions("aapl", [{ symbol: "AAPL", shortname: "Apple" }]);
    type("msft");
    const press = (key: string) => fireEvent.keyDown(field(), { key });

    // The old rows stay in sight, dimmed, but neither the arrows nor the mouse nor Enter use them.
    expect(rows().map((row) => row.getAttribute("aria-disabled"))).toEqual(["true"]);
    press("ArrowDown");
    expect(rows()[0]!.getAttribute("aria-selected")).toBe("false");
    fireEvent.mouseDown(rows()[0]!);
    press("Enter");
    expect(onPick).not.toHaveBeenCalled();
    // Enter does not wait out the pause: the text is asked for at once.
    expect(search.calls.map((call) => call.args)).toEqual([["aapl"], ["msft"]]);
    await wait(180);
    expect(search.calls).toHaveLength(2);

    await search.last().answer([
      { symbol: "MSFT", shortname: "Microsoft" },
      { symbol: "MSFT.MX", shortname: "Microsoft (Mexico)" },
    ]);
    expect(onPick.mock.calls).toEqual([["MSFT"]]);
    expect(field().value).toBe("");
  });

  it("forgets a waiting Enter when the text changes or the field loses focus", async () => {
    const onPick = vi.fn();
    render(<SymbolSearch onPick={onPick} />);
    fireEvent.focus(field());
    type("ms");
    fireEvent.keyDown(field(), { key: "Enter" });
    type("msf");
    await search.last().answer([{ symbol: "MS" }]);
    await wait(180);
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.blur(field());
    await search.last().answer([{ symbol: "MSFT" }]);
    expect(onPick).not.toHaveBeenCalled();
    await wait(120);
    expect(rows()).toHaveLength(0);
    fireEvent.focus(field());
    expect(rows().map((row) => row.getAttribute("aria-disabled"))).toEqual(["false"]);
  });
});

describe("enterChoice", () => {
  const answer = (text: string, symbols: string[]) => ({
    text,
    results: symbols.map((symbol) => ({ symbol })),
  });
  const nine = ["S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "T"];
  it.each([
    ["no answer yet", "ms", undefined, -1, undefined],
    ["an answer for another text", "msft", answer("aapl", ["AAPL"]), -1, undefined],
    ["the first row", "micro", answer("micro", ["MSFT", "MU"]), -1, "MSFT"],
    ["the symbol typed, in any case and spacing", " ms ", answer(" ms ", ["MSFT", "MS"]), -1, "MS"],
    ["the highlighted row over the symbol typed", "ms", answer("ms", ["MSFT", "MS"]), 0, "MSFT"],
    ["the symbol typed beyond the eight rows", "t", answer("t", nine), -1, "T"],
    ["nothing for an empty answer", "zz", answer("zz", []), -1, undefined],
  ])("picks %s", (_, text, given, active, expected) => {
    expect(enterChoice(text, given, active)).toBe(expected);
  });
});
