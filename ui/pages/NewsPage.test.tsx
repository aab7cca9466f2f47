import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import type { NewsItem, User, WatchlistItem } from "../../core/records";
import { AuthContext } from "../../core/session";
import { PendingCalls, settle } from "../testing/pending";
import { NewsPage } from "./NewsPage";

vi.mock("../../core/api", () => ({
  fetchNews: vi.fn(),
  fetchWatchlistItems: vi.fn(),
  fetchMarketSource: vi.fn(),
}));

let news: PendingCalls<[string?, number?], NewsItem[]>;
let watchlist: PendingCalls<[], WatchlistItem[]>;
let opened: string[];

beforeEach(() => {
  news = new PendingCalls();
  watchlist = new PendingCalls();
  vi.mocked(api.fetchNews).mockReset().mockImplementation(news.handler);
  vi.mocked(api.fetchMarketSource).mockReset().mockResolvedValue("upstream");
  vi.mocked(api.fetchWatchlistItems).mockReset().mockImplementation(watchlist.handler);
  opened = [];
});

afterEach(cleanup);

function fakeSession(user?: User) {
  const listeners = new Set<() => void>();
  return {
    user,
    signIn: async () => undefined,
    register: async () => undefined,
    signOut: () => undefined,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    discard: () => undefined,
    async setUser(next: User | undefined) {
      await act(() => {
        this.user = next;
        for (const listener of listeners) listener();
      });
    },
  };
}

function show(session = fakeSession()) {
  render(
    <AuthContext.Provider value={session}>
      <NewsPage onOpenArticle={(uuid) => opened.push(uuid)} />
    </AuthContext.Provider>,
  );
  return session;
}

const stories = (prefix: string, count: number): NewsItem[] =>
  Array.from({ length: count }, (_, i) => ({
    uuid: `${prefix}${i}`,
    title: `${prefix} story ${i}`,
    publisher: "Wire",
  }));

const items = (...symbols: string[]): WatchlistItem[] =>
  symbols.map((symbol) => ({ symbol }) as WatchlistItem);

function marketCall() {
  const call = news.calls.find((c) => c.args[0] === "stock market");
  if (!call) throw new Error("no market news call");
  return call;
}

function watchlistPanel(): HTMLElement | null {
  return screen.queryByText("From your watchlist")?.closest(".panel") ?? null;
}

function rows(panel: Element | null) {
  return [...(panel?.querySelectorAll(".headline-row") ?? [])].map((row) => ({
    tag: row.querySelector(".headline-tag")?.textContent,
    title: row.querySelector(".headline-title")?.textContent,
  }));
}

describe("NewsPage market news", () => {
  it("names the simulated market where it names the feed", async () => {
    vi.mocked(api.fetchMarketSource).mockResolvedValue("simulated");
    show();
    await act(async () => {});
    expect(screen.getByText("Simulated market · headlines")).toBeTruthy();
    expect(screen.getByText("Source · Simulated market")).toBeTruthy();
  });

  it("asks once for twenty headlines and says there are none until they arrive", async () => {
    show();
    expect(news.calls.map((c) => c.args)).toEqual([["stock market", 20]]);
    const panel = screen.getByText("Market news").closest(".panel");
    expect(panel?.querySelector(".news-count")?.textContent).toBe("0");
    expect(screen.getByText("No news available.")).toBeTruthy();
    expect(screen.getByText("News")).toBeTruthy();
    expect(screen.getByText("Yahoo Finance · headlines")).toBeTruthy();

    await marketCall().answer(stories("m", 3));
    expect(rows(panel).map((r) => r.title)).toEqual(["m story 0", "m story 1", "m story 2"]);
    expect(rows(panel).every((r) => r.tag === undefined)).toBe(true);
    expect(panel?.querySelector(".news-count")?.textContent).toBe("3");
    expect(screen.getByText("Source · Yahoo Finance")).toBeTruthy();
    fireEvent.click(screen.getByText("m story 1"));
    expect(opened).toEqual(["m1"]);
  });

  it("shows only the market panel to a user without an account, and never reads a watchlist", async () => {
    show();
    await marketCall().answer([]);
    expect(watchlistPanel()).toBeNull();
    expect(watchlist.calls).toHaveLength(0);
    expect(document.querySelectorAll(".panel")).toHaveLength(1);
  });
});

describe("NewsPage watchlist news", () => {
  const user = { email: "a@example.com" };

  it("asks for four headlines of each of the first six symbols at once and tags every row", async () => {
    show(fakeSession(user));
    await watchlist
      .last()
      .answer(items("aapl", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOG", "NFLX"));
    const asked = news.calls.filter((c) => c.args[0] !== "stock market");
    expect(asked.map((c) => c.args)).toEqual(
      ["aapl", "MSFT", "NVDA", "TSLA", "AMZN", "META"].map((symbol) => [symbol, 4]),
    );
    // Nothing is shown until every symbol has answered, then the groups keep the list's order.
    for (const [i, call] of asked.entries()) {
      expect(watchlistPanel()).toBeNull();
      await call.answer(i === 2 ? [] : stories(`s${i}-`, i === 0 ? 2 : 1));
    }
    await settle();
    expect(rows(watchlistPanel())).toEqual([
      { tag: "aapl", title: "s0- story 0" },
      { tag: "aapl", title: "s0- story 1" },
      { tag: "MSFT", title: "s1- story 0" },
      { tag: "TSLA", title: "s3- story 0" },
      { tag: "AMZN", title: "s4- story 0" },
      { tag: "META", title: "s5- story 0" },
    ]);
    fireEvent.click(screen.getByText("s3- story 0"));
    expect(opened).toEqual(["s3-0"]);
  });

  it("lists the same story under each symbol that found it", async () => {
    show(fakeSession(user));
    await watchlist.last().answer(items("AAPL", "MSFT"));
    const shared = stories("shared", 1);
    for (const call of news.calls.filter((c) => c.args[0] !== "stock market"))
      await call.answer(shared);
    await settle();
    expect(rows(watchlistPanel()).map((r) => r.tag)).toEqual(["AAPL", "MSFT"]);
  });

  it("shows only the header when every group is empty", async () => {
    show(fakeSession(user));
    await watchlist.last().answer(items("AAPL"));
    await news.last().answer([]);
    await settle();
    expect(watchlistPanel()).not.toBeNull();
    expect(rows(watchlistPanel())).toEqual([]);
  });

  it("has no watchlist panel for an empty synced watchlist", async () => {
    show(fakeSession(user));
    await watchlist.last().answer([]);
    await settle();
    expect(watchlistPanel()).toBeNull();
  });

  it("hides the watchlist panel without a message when the watchlist fetch fails", async () => {
    vi.mocked(api.fetchWatchlistItems).mockRejectedValueOnce(new Error("401 Unauthorized"));
    show(fakeSession(user));
    await settle();
    expect(watchlistPanel()).toBeNull();
    expect(document.body.textContent).not.toContain("401");
    expect(news.calls).toHaveLength(1);
  });

  it("reads the watchlist once when the start-up check confirms the same account", async () => {
    const session = show(fakeSession(user));
    await session.setUser({ ...user, name: "A" });
    await watchlist.last().answer(items("AAPL"));
    await news.last().answer(stories("a", 1));
    await settle();
    expect(watchlist.calls).toHaveLength(1);
    expect(news.calls.filter((c) => c.args[0] === "AAPL")).toHaveLength(1);
    expect(rows(watchlistPanel())).toEqual([{ tag: "AAPL", title: "a story 0" }]);
  });

  it("follows sign-out and sign-in, and drops a result that arrives after the user changed", async () => {
    const session = show(fakeSession(user));
    await watchlist.last().answer(items("AAPL"));
    await news.last().answer(stories("a", 1));
    await settle();
    expect(rows(watchlistPanel())).toHaveLength(1);

    await session.setUser(undefined);
    expect(watchlistPanel()).toBeNull();

    await session.setUser({ email: "b@example.com" });
    const slow = watchlist.last();
    await session.setUser({ email: "c@example.com" });
    const fresh = watchlist.last();
    await slow.answer(items("OLD"));
    await settle();
    expect(news.calls.some((c) => c.args[0] === "OLD")).toBe(true);
    await news.calls.find((c) => c.args[0] === "OLD")?.answer(stories("old", 1));
    await settle();
    expect(watchlistPanel()).toBeNull();
    await fresh.answer(items("NEW"));
    await news.last().answer(stories("new", 1));
    await settle();
    expect(rows(watchlistPanel())).toEqual([{ tag: "NEW", title: "new story 0" }]);
  });
});
