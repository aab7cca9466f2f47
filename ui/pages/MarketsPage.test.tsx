import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { render as preactRender } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import type { MoverType } from "../../core/api";
import type { Mover, NewsItem, Quote } from "../../core/records";
import { PendingCalls } from "../testing/pending";
import { DASHBOARD_SYMBOLS, MarketsPage } from "./MarketsPage";

vi.mock("../../core/api", () => ({
  fetchQuoteBatch: vi.fn(),
  fetchMoverList: vi.fn(),
  fetchNews: vi.fn(),
  fetchMarketSource: vi.fn(),
}));

let quotes: PendingCalls<[readonly string[]], Quote[] | undefined>;
let movers: PendingCalls<[MoverType?, number?], Mover[] | undefined>;
let news: PendingCalls<[string?, number?], NewsItem[]>;
let picks: { symbol: string[]; article: string[]; news: number };

beforeEach(() => {
  vi.useFakeTimers();
  quotes = new PendingCalls();
  movers = new PendingCalls();
  news = new PendingCalls();
  vi.mocked(api.fetchQuoteBatch).mockReset().mockImplementation(quotes.handler);
  vi.mocked(api.fetchMoverList).mockReset().mockImplementation(movers.handler);
  vi.mocked(api.fetchNews).mockReset().mockImplementation(news.handler);
  vi.mocked(api.fetchMarketSource).mockReset().mockResolvedValue("upstream");
  picks = { symbol: [], article: [], news: 0 };
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function show() {
  return render(
    <MarketsPage
      onPickSymbol={(symbol) => picks.symbol.push(symbol)}
      onOpenNewsArticle={(uuid) => picks.article.push(uuid)}
      onOpenNews={() => picks.news++}
    />,
  );
}

async function wait(ms: number): Promise<void> {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

function texts(selector: string): string[] {
  return [...document.querySelectorAll(selector)].map((node) => node.textContent ?? "");
}

function panel(label: string): HTMLElement {
  return screen.getByText(label).closest(".panel") as HTMLElement;
}

function moverCall(type: MoverType) {
  const call = movers.calls.find((c) => c.args[0] === type);
  if (!call) throw new Error(`no ${type} call`);
  return call;
}

const headlines = (count: number): NewsItem[] =>
  Array.from({ length: count }, (_, i) => ({
    uuid: `u${i}`,
    title: `Story ${i}`,
    publisher: "Wire",
  }));

describe("MarketsPage before the first answers", () => {
  it("is fully drawn with absent values", () => {
    show();
    expect(texts(".index-tile-price")).toEqual(Array(8).fill("—"));
    expect(texts(".index-tile-change")).toEqual(Array(8).fill("—"));
    expect(texts(".instrument-level")).toEqual(Array(20).fill("—"));
    expect(texts(".snapshot-price")).toEqual(Array(8).fill("—"));
    expect(texts(".heat-cell-value")).toEqual(Array(11).fill("—"));
    for (const label of ["Top gainers", "Top losers", "Most active"]) {
      const table = panel(label);
      expect(within(table).getByText("Unavailable.")).toBeTruthy();
      // No list has come, so no count is known.
      expect(table.querySelector(".panel-header-actions")?.textContent).toBe("—");
    }
    expect(screen.getByText("News unavailable.")).toBeTruthy();
    expect(document.querySelector(".markets-status .num")?.textContent).toBe("39 symbols");
  });

  it("dates the subtitle with today's short weekday, month and day", async () => {
    vi.setSystemTime(new Date(2024, 2, 4, 15, 30));
    show();
    await act(async () => {});
    expect(document.querySelector(".page-header-subtitle")?.textContent).toBe(
      "Mon, Mar 4·Delayed quotes — Yahoo Finance",
    );
  });

  it("names the simulated market instead of the feed, with a mark beside the live one", async () => {
    vi.mocked(api.fetchMarketSource).mockResolvedValue("simulated");
    vi.setSystemTime(new Date(2024, 2, 4, 15, 30));
    show();
    expect(document.querySelector(".markets-simulated")).toBeNull();
    await act(async () => {});
    expect(document.querySelector(".page-header-subtitle")?.textContent).toBe(
      "Mon, Mar 4·Delayed quotes — Simulated market",
    );
    expect(document.querySelector(".markets-status .markets-simulated")?.textContent).toBe(
      "SIMULATED",
    );
    expect(screen.getByText("Source · Simulated market")).toBeTruthy();
  });

  it("names the feed when the service relays it", async () => {
    show();
    await act(async () => {});
    expect(document.querySelector(".page-header-subtitle")?.textContent).toContain(
      "Delayed quotes — Yahoo Finance",
    );
    expect(document.querySelector(".markets-simulated")).toBeNull();
  });

  it("names no source until the service says, asking again until it does", async () => {
    vi.setSystemTime(new Date(2024, 2, 4, 15, 30));
    vi.mocked(api.fetchMarketSource).mockResolvedValue(undefined);
    show();
    await act(async () => {});
    expect(document.querySelector(".page-header-subtitle")?.textContent).toBe(
      "Mon, Mar 4·Delayed quotes",
    );
    for (let i = 0; i < 3; i++) await wait(10_000);
    expect(document.querySelector(".page-header-subtitle")?.textContent).toBe(
      "Mon, Mar 4·Delayed quotes",
    );
    expect(screen.getByText("Source · —")).toBeTruthy();
    expect(api.fetchMarketSource).toHaveBeenCalledTimes(4);
    vi.mocked(api.fetchMarketSource).mockResolvedValue("simulated");
    await wait(10_000);
    expect(document.querySelector(".page-header-subtitle")?.textContent).toBe(
      "Mon, Mar 4·Delayed quotes — Simulated market",
    );
    for (let i = 0; i < 6; i++) await wait(10_000);
    expect(api.fetchMarketSource).toHaveBeenCalledTimes(5);
  });

  it("asks for the source again when the quotes come back after failing", async () => {
    show();
    await act(async () => {});
    expect(api.fetchMarketSource).toHaveBeenCalledTimes(1);
    await quotes.last().answer(undefined);
    await wait(30_000);
    expect(api.fetchMarketSource).toHaveBeenCalledTimes(1);
    vi.mocked(api.fetchMarketSource).mockResolvedValue("simulated");
    await quotes.last().answer([]);
    expect(api.fetchMarketSource).toHaveBeenCalledTimes(2);
    expect(document.querySelector(".markets-simulated")?.textContent).toBe("SIMULATED");
  });

  it("asks for the 39 symbols in group order, the three mover lists and twelve headlines", () => {
    show();
    expect(quotes.calls.map((c) => c.args[0])).toEqual([DASHBOARD_SYMBOLS]);
    expect(DASHBOARD_SYMBOLS).toHaveLength(39);
    expect(DASHBOARD_SYMBOLS.slice(0, 9)).toEqual([
      "^GSPC",
      "^IXIC",
      "^DJI",
      "^RUT",
      "^VIX",
      "^FTSE",
      "^N225",
      "^HSI",
      "CL=F",
    ]);
    expect(DASHBOARD_SYMBOLS.slice(-3)).toEqual(["XLB", "XLRE", "XLC"]);
    expect(movers.calls.map((c) => c.args)).toEqual([
      ["day_gainers", 10],
      ["day_losers", 10],
      ["most_actives", 10],
    ]);
    expect(news.calls.map((c) => c.args)).toEqual([["stock market", 12]]);
  });

  it("sends its loads as it is drawn, before the frame that first shows it", () => {
    // Preact's own render, outside act(): effects meant for after the next frame stay pending.
    const root = document.body.appendChild(document.createElement("div"));
    preactRender(
      <MarketsPage onPickSymbol={() => {}} onOpenNewsArticle={() => {}} onOpenNews={() => {}} />,
      root,
    );
    expect([quotes.calls.length, movers.calls.length, news.calls.length]).toEqual([1, 3, 1]);
    preactRender(null, root);
    root.remove();
  });
});

describe("MarketsPage values", () => {
  it("writes each group's values in its own form", async () => {
    show();
    await quotes.last().answer([
      { symbol: "^TNX", regularMarketPrice: 4.215, regularMarketChangePercent: 0.5 },
      { symbol: "EURUSD=X", regularMarketPrice: 1.0843, regularMarketChangePercent: -0.12 },
      { symbol: "GC=F", regularMarketPrice: 2345.6, regularMarketChangePercent: 0 },
      {
        symbol: "^GSPC",
        regularMarketPrice: 5123.456,
        currency: "USD",
        regularMarketChange: 12.3,
        regularMarketChangePercent: 0.24,
      },
      {
        symbol: "^FTSE",
        regularMarketPrice: 7650.1,
        currency: "GBP",
        regularMarketChange: -3,
        regularMarketChangePercent: -0.04,
      },
      { symbol: "XLK", regularMarketChangePercent: 1 },
    ]);
    const level = (label: string) =>
      screen.getByText(label).parentElement?.querySelector(".instrument-level");
    const change = (label: string) =>
      screen.getByText(label).parentElement?.querySelector(".instrument-change") as HTMLElement;
    expect(level("10Y")?.textContent).toBe("4.215%");
    expect(level("EUR/USD")?.textContent).toBe("1.0843");
    expect(level("Gold")?.textContent).toBe("2345.6000");
    expect(change("10Y").textContent).toBe("+0.50%");
    expect(change("10Y").style.color).toBe("var(--gain)");
    expect(change("EUR/USD").style.color).toBe("var(--loss)");
    expect(change("Gold").style.color).toBe("var(--flat)");
    // A member without a quote keeps the text colour around it.
    expect(level("Silver")?.textContent).toBe("—");
    expect(change("Silver").textContent).toBe("—");
    expect(change("Silver").style.color).toBe("");

    const tiles = texts(".index-tile");
    expect(tiles[0]).toBe("S&P 500^GSPC$5,123.46+12.30(+0.24%)");
    expect(tiles[5]).toBe("FTSE 100^FTSE£7,650.10-3.00(-0.04%)");
    expect(texts(".snapshot-price").slice(0, 2)).toEqual(["$5,123.46", "—"]);
    expect(texts(".heat-cell-value").slice(0, 2)).toEqual(["+1.00%", "—"]);
  });

  it("replaces the whole quote map on every answer, every 30 s", async () => {
    show();
    await quotes.last().answer([
      { symbol: "^GSPC", regularMarketPrice: 100 },
      { symbol: "^IXIC", regularMarketPrice: 200 },
    ]);
    expect(texts(".index-tile-price").slice(0, 2)).toEqual(["$100.00", "$200.00"]);
    await wait(29_999);
    expect(quotes.calls).toHaveLength(1);
    await wait(1);
    expect(quotes.calls).toHaveLength(2);
    await quotes.last().answer([{ symbol: "^IXIC", regularMarketPrice: 201 }]);
    expect(texts(".index-tile-price").slice(0, 2)).toEqual(["—", "$201.00"]);
    await quotes.last().answer([]);
  });

  it("looks quotes up by the exact symbol", async () => {
    show();
    await quotes.last().answer([{ symbol: "^gspc", regularMarketPrice: 100 }]);
    expect(texts(".index-tile-price")[0]).toBe("—");
  });

  it("starts a new load on each tick without waiting for the last", async () => {
    show();
    await wait(60_000);
    expect(quotes.calls).toHaveLength(3);
    await quotes.calls[2].answer([{ symbol: "^GSPC", regularMarketPrice: 3 }]);
    await quotes.calls[0].answer([{ symbol: "^GSPC", regularMarketPrice: 1 }]);
    expect(texts(".index-tile-price")[0]).toBe("$1.00");
  });

  it("sets the three mover lists together once all have answered, every 120 s", async () => {
    show();
    await moverCall("day_gainers").answer([
      {
        symbol: "NVDA",
        shortName: "NVIDIA",
        regularMarketPrice: 900.5,
        regularMarketChangePercent: 4.2,
      },
    ]);
    await moverCall("day_losers").answer([
      { symbol: "INTC", regularMarketPrice: 30, regularMarketChangePercent: -3 },
    ]);
    expect(within(panel("Top gainers")).getByText("Unavailable.")).toBeTruthy();
    await moverCall("most_actives").answer([]);

    const gainers = panel("Top gainers");
    expect(gainers.querySelector(".panel-header-actions")?.textContent).toBe("1");
    expect(texts(".data-table-row").slice(0, 2)).toEqual([
      "NVDANVIDIA$900.50+4.20%",
      "INTC$30.00-3.00%",
    ]);
    expect(within(panel("Most active")).getByText("Unavailable.")).toBeTruthy();

    await wait(119_999);
    expect(movers.calls).toHaveLength(3);
    await wait(1);
    expect(movers.calls).toHaveLength(6);
  });

  it("shows at most ten of the headlines and reads them only once", async () => {
    show();
    await news.last().answer(headlines(12));
    expect(texts(".headline-title")).toHaveLength(10);
    expect(screen.queryByText("News unavailable.")).toBeNull();
    await wait(600_000);
    expect(news.calls).toHaveLength(1);
  });

  it("shows a short list of headlines as it is, absent texts as dashes", async () => {
    show();
    await news.last().answer([...headlines(2), { uuid: "u9", title: null }]);
    expect(texts(".headline-title")).toEqual(["Story 0", "Story 1", "—"]);
    expect(texts(".headline-publisher")).toEqual(["Wire", "Wire", "—"]);
    expect(texts(".headline-age")).toEqual(["—", "—", "—"]);
  });
});

describe("MarketsPage through failed loads", () => {
  const at1833 = new Date(2026, 11, 31, 18, 33).getTime();
  const dimmed = (selector: string) =>
    document.querySelector(selector)?.closest(".stale-figures") !== null;

  it("keeps the last quotes, dimmed and marked with their time, until an answer comes", async () => {
    vi.setSystemTime(at1833);
    show();
    await quotes.last().answer([
      { symbol: "^GSPC", regularMarketPrice: 100 },
      { symbol: "^TNX", regularMarketPrice: 4.2 },
      { symbol: "XLK", regularMarketChangePercent: 1 },
      { symbol: "BTC-USD", regularMarketPrice: 50_000 },
    ]);
    expect(document.querySelector(".stale-mark")).toBeNull();
    expect(dimmed(".index-tile-price")).toBe(false);

    await wait(30_000);
    await quotes.last().answer(undefined);
    expect(texts(".index-tile-price")[0]).toBe("$100.00");
    expect(screen.getByText("10Y").parentElement?.textContent).toContain("4.200%");
    expect(texts(".heat-cell-value")[0]).toBe("+1.00%");
    expect(texts(".snapshot-price")[4]).toBe("$50,000.00");
    expect(texts(".markets-status .stale-mark")).toEqual(["as of 18:33"]);
    for (const selector of [
      ".index-tile-price",
      ".instrument-level",
      ".heat-cell-value",
      ".snapshot-price",
    ]) {
      expect(dimmed(selector), selector).toBe(true);
    }
    expect(document.querySelector(".markets-live")?.textContent).toBe("Offline");

    // A second failure keeps the time of the last answer.
    await wait(30_000);
    await quotes.last().answer(undefined);
    expect(texts(".markets-status .stale-mark")).toEqual(["as of 18:33"]);

    await wait(30_000);
    await quotes.last().answer([{ symbol: "^GSPC", regularMarketPrice: 101 }]);
    expect(texts(".index-tile-price")[0]).toBe("$101.00");
    expect(document.querySelector(".stale-mark")).toBeNull();
    expect(dimmed(".index-tile-price")).toBe(false);
  });

  it("keeps each movers list that fails to refresh, marked, and leaves the others", async () => {
    vi.setSystemTime(at1833);
    show();
    await moverCall("day_gainers").answer([{ symbol: "NVDA", regularMarketPrice: 900 }]);
    await moverCall("day_losers").answer([{ symbol: "INTC", regularMarketPrice: 30 }]);
    await moverCall("most_actives").answer([]);
    await wait(120_000);
    const [gainers, losers, actives] = movers.calls.slice(3);
    await gainers.answer(undefined);
    await losers.answer([{ symbol: "F", regularMarketPrice: 12 }]);
    await actives.answer(undefined);
    const header = (label: string) =>
      panel(label).querySelector(".panel-header-actions")?.textContent;
    expect(header("Top gainers")).toBe("as of 18:331");
    expect(within(panel("Top gainers")).getByText("NVDA")).toBeTruthy();
    expect(panel("Top gainers").querySelector(".data-table.stale-figures")).not.toBeNull();
    expect(header("Top losers")).toBe("1");
    expect(within(panel("Top losers")).getByText("F")).toBeTruthy();
    expect(header("Most active")).toBe("as of 18:330");
  });

  it("draws dashes, not zeros, when nothing was ever answered", async () => {
    show();
    await quotes.last().answer(undefined);
    for (const call of movers.calls) await call.answer(undefined);
    expect(texts(".index-tile-price")).toEqual(Array(8).fill("—"));
    expect(document.querySelector(".stale-mark")).toBeNull();
    expect(panel("Top gainers").querySelector(".panel-header-actions")?.textContent).toBe("—");
  });
});

describe("MarketsPage picks", () => {
  it("hands every pick to the shell", async () => {
    show();
    await moverCall("day_gainers").answer([{ symbol: "NVDA" }]);
    await moverCall("day_losers").answer([]);
    await moverCall("most_actives").answer([]);
    await news.last().answer(headlines(1));

    fireEvent.click(screen.getByText("Nikkei").closest("button") as HTMLElement);
    fireEvent.click(within(panel("Crypto")).getByText("Bitcoin").closest("button") as HTMLElement);
    fireEvent.click(screen.getByText("Real Estate").closest("button") as HTMLElement);
    fireEvent.click(screen.getByText("NVDA"));
    fireEvent.click(
      within(panel("Snapshot · indices")).getByText("Dow Jones").closest("button") as HTMLElement,
    );
    fireEvent.click(screen.getByText("Story 0").closest("button") as HTMLElement);
    fireEvent.click(screen.getByText("All →"));

    expect(picks).toEqual({
      symbol: ["^N225", "BTC-USD", "XLRE", "NVDA", "^DJI"],
      article: ["u0"],
      news: 1,
    });
  });

  it("keeps a mover's row inert except its symbol", async () => {
    show();
    await moverCall("day_gainers").answer([{ symbol: "NVDA", shortName: "NVIDIA" }]);
    await moverCall("day_losers").answer([]);
    await moverCall("most_actives").answer([]);
    fireEvent.click(screen.getByText("NVIDIA"));
    expect(picks.symbol).toEqual([]);
  });
});

describe("MarketsPage removal", () => {
  it("cancels both timers on removal, and late answers do no harm", async () => {
    const page = show();
    act(() => page.unmount());
    await wait(600_000);
    expect(quotes.calls).toHaveLength(1);
    expect(movers.calls).toHaveLength(3);
    const errors = vi.spyOn(console, "error");
    await quotes.last().answer([{ symbol: "^GSPC", regularMarketPrice: 1 }]);
    await news.last().answer(headlines(3));
    for (const call of movers.calls) await call.answer([]);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});
