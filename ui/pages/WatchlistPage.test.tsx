import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { render as draw } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import { ApiError, TransportError } from "../../core/api";
import { setHostForTests } from "../../core/host";
import type { SyncedWatchlist } from "../../core/api";
import type { Quote, WatchlistItem } from "../../core/records";
import { AuthContext } from "../../core/session";
import { TestHost } from "../../core/testHost";
import { fakeSession, type FakeSession } from "../testing/fakeSession";
import { PendingCalls, settle } from "../testing/pending";
import { WatchlistPage } from "./WatchlistPage";

// The default refresh interval: the store holds no settings.
const REFRESH_MS = 30_000;

vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  fetchQuoteBatch: vi.fn(),
  fetchWatchlists: vi.fn(),
  removeFromSyncedList: vi.fn(),
  addToSyncedList: vi.fn(),
  moveInSyncedList: vi.fn(),
}));

let quotes: PendingCalls<[readonly string[]], Quote[] | undefined>;
let lists: PendingCalls<[], SyncedWatchlist[]>;
let removals: PendingCalls<[number, string], void>;
let additions: PendingCalls<[number, string], void>;
let moves: PendingCalls<[number, string, string | undefined], void>;
let host: TestHost;
let picked: string[];

beforeEach(() => {
  vi.useFakeTimers();
  quotes = new PendingCalls();
  lists = new PendingCalls();
  removals = new PendingCalls();
  additions = new PendingCalls();
  moves = new PendingCalls();
  vi.mocked(api.fetchQuoteBatch).mockReset().mockImplementation(quotes.handler);
  vi.mocked(api.fetchWatchlists).mockReset().mockImplementation(lists.handler);
  vi.mocked(api.removeFromSyncedList).mockReset().mockImplementation(removals.handler);
  vi.mocked(api.addToSyncedList).mockReset().mockImplementation(additions.handler);
  vi.mocked(api.moveInSyncedList).mockReset().mockImplementation(moves.handler);
  host = new TestHost();
  setHostForTests(host);
  picked = [];
});

afterEach(() => {
  act(() => cleanup());
  setHostForTests(null);
  vi.useRealTimers();
});

const ALICE = { email: "alice@example.com" };

function show(session: FakeSession = fakeSession(undefined)) {
  render(
    <AuthContext.Provider value={session}>
      <WatchlistPage onPick={(symbol) => picked.push(symbol)} />
    </AuthContext.Provider>,
  );
  return session;
}

const subtitle = () => document.querySelector(".page-header-subtitle")?.textContent ?? "";
const symbolsShown = () =>
  [...document.querySelectorAll(".watchlist-symbol")].map((b) => b.textContent);
const bodyText = () => document.querySelector(".panel")?.textContent ?? "";

/** The account's first list, holding these items, as the service answers its lists. */
function first(items: WatchlistItem[], more: SyncedWatchlist[] = []): SyncedWatchlist[] {
  return [{ id: 1, name: "My watchlist", items }, ...more];
}

// Lets an answer through the watchlist store's own awaits to the page.
async function flush() {
  for (let i = 0; i < 3; ++i) await settle();
}

// The synced lists, answered once the load has asked for them.
const items = {
  last: () => ({
    answer: async (answer: WatchlistItem[]) => {
      await lists.last().answer(first(answer));
      await flush();
    },
    fail: async (error: Error) => {
      await lists.last().fail(error);
      await flush();
    },
  }),
  get calls() {
    return lists.calls;
  },
};

function storeList(symbols: string[]) {
  host.store.set("tarnvale:watchlist", JSON.stringify(symbols));
}

describe("subtitle and counts", () => {
  it("lists the five default symbols locally and counts up and down over the latest reply", async () => {
    show();
    expect(symbolsShown()).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"]);
    // No reply has brought quotes yet: no up and down counts are known.
    expect(subtitle()).toBe("5 symbols·Local only · sign in to sync");
    await quotes.last().answer([
      { symbol: "AAPL", regularMarketChangePercent: 1.2 },
      { symbol: "MSFT", regularMarketChangePercent: -0.5 },
      { symbol: "NVDA", regularMarketChangePercent: 0 },
      { symbol: "GOOGL" },
      // Not a row of the list: the counts still take it, being over the reply.
      { symbol: "XYZ", regularMarketChangePercent: 3 },
    ]);
    expect(subtitle()).toBe("5 symbols·2 up/1 down·Local only · sign in to sync");
  });

  it.each([
    ["one symbol", ["AAPL"], "1 symbol·0 up/0 down·Local only · sign in to sync"],
    ["none", [], "0 symbols·Local only · sign in to sync"],
  ])("reads %s", async (_name, list, text) => {
    storeList(list);
    show();
    if (list.length > 0) await quotes.last().answer([]);
    expect(subtitle()).toBe(text);
  });

  it("shows the empty text and sends no request for an empty list", () => {
    storeList([]);
    show();
    expect(bodyText()).toContain(
      "Empty. Use the search bar above to find a ticker and tap + Watchlist on its quote page.",
    );
    expect(document.querySelector(".watchlist-empty .num")?.textContent).toBe("+ Watchlist");
    expect(api.fetchQuoteBatch).not.toHaveBeenCalled();
  });
});

describe("rows and refresh", () => {
  // Drawn outside act, as the engine draws it: what is committed before the first frame paints.
  it.each([
    ["local", undefined, "AAPL MSFT NVDA GOOGL TSLA", api.fetchQuoteBatch],
    ["synced", ALICE, "Loading…", api.fetchWatchlists],
  ])(
    "draws the %s list's state and sends its first request before the first frame",
    async (_mode, user, text, request) => {
      const root = document.createElement("div");
      document.body.append(root);
      try {
        draw(
          <AuthContext.Provider value={fakeSession(user)}>
            <WatchlistPage onPick={() => {}} />
          </AuthContext.Provider>,
          root,
        );
        for (let turn = 0; turn < 3; ++turn) await Promise.resolve();
        const rows = [...root.querySelectorAll(".watchlist-symbol")].map((b) => b.textContent);
        expect(
          rows.length > 0 ? rows.join(" ") : root.querySelector(".watchlist-message")?.textContent,
        ).toBe(text);
        expect(request).toHaveBeenCalledTimes(1);
      } finally {
        act(() => draw(null, root));
        root.remove();
      }
    },
  );

  it("matches a service item aapl to the quote returned as AAPL, and a row without a quote shows dashes", async () => {
    show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "aapl" }, { symbol: "VOD.L" }, { symbol: "ZZZ" }]);
    expect(quotes.last().args[0]).toEqual(["aapl", "VOD.L", "ZZZ"]);
    await quotes.last().answer([
      {
        symbol: "AAPL",
        shortName: "Apple",
        regularMarketPrice: 190.5,
        regularMarketChange: 1.5,
        regularMarketChangePercent: 0.8,
        marketCap: 3.1e12,
      },
      { symbol: "VOD.L", longName: "Vodafone", regularMarketPrice: 72.5, currency: "GBp" },
    ]);
    const rows = [...document.querySelectorAll("tbody tr")].map((row) =>
      [...row.querySelectorAll("td")].map((cell) => cell.textContent),
    );
    expect(rows).toEqual([
      ["aapl", "Apple", "$190.50", "+1.50", "+0.80%", "3.1T", "✕"],
      ["VOD.L", "Vodafone", "72.50p", "—", "—", "—", "✕"],
      ["ZZZ", "—", "—", "—", "—", "—", "✕"],
    ]);
    expect(subtitle()).toBe("3 symbols·1 up/0 down·Synced · alice@example.com");
  });

  const wait = (ms: number) =>
    act(async () => {
      vi.advanceTimersByTime(ms);
    });
  const priceCell = () => document.querySelector("tbody td:nth-child(3)");

  it.each([
    [undefined, REFRESH_MS],
    [5, 15_000],
    [60, 60_000],
  ])(
    "with refreshSeconds %s asks again every %s ms with one request for the whole list",
    async (refreshSeconds, interval) => {
      if (refreshSeconds !== undefined)
        host.store.set("tarnvale:settings", JSON.stringify({ refreshSeconds }));
      storeList(["AAPL", "MSFT"]);
      show();
      await quotes.last().answer([{ symbol: "AAPL", regularMarketPrice: 10 }]);
      await wait(interval - 1);
      expect(quotes.calls).toHaveLength(1);
      await wait(1);
      expect(quotes.calls).toHaveLength(2);
      expect(quotes.last().args[0]).toEqual(["AAPL", "MSFT"]);
      // An answer replaces the figures at once: a symbol it leaves out shows dashes.
      await quotes.last().answer([]);
      expect(priceCell()?.textContent).toBe("—");
    },
  );

  it("keeps the last prices through a failed refresh, dimmed and marked with their time", async () => {
    vi.setSystemTime(new Date(2026, 11, 31, 18, 33));
    storeList(["AAPL", "MSFT"]);
    show();
    await quotes
      .last()
      .answer([{ symbol: "AAPL", regularMarketPrice: 10, regularMarketChangePercent: 1 }]);
    await wait(REFRESH_MS);
    await quotes.last().answer(undefined);
    expect(priceCell()?.textContent).toBe("$10.00");
    expect(document.querySelector(".data-table")?.classList.contains("stale-figures")).toBe(true);
    expect(document.querySelector(".panel-header-actions")?.textContent).toBe("as of 18:33");
    expect(subtitle()).toBe("2 symbols·1 up/0 down·Local only · sign in to sync");
    await wait(REFRESH_MS);
    await quotes.last().answer([{ symbol: "AAPL", regularMarketPrice: 11 }]);
    expect(priceCell()?.textContent).toBe("$11.00");
    expect(document.querySelector(".stale-figures, .stale-mark")).toBeNull();
  });

  it("refreshes nothing once closed", async () => {
    show();
    act(() => cleanup());
    await wait(10 * REFRESH_MS);
    expect(quotes.calls).toHaveLength(1);
  });

  it("opens a symbol's quote page", () => {
    show();
    fireEvent.click(screen.getByText("MSFT"));
    expect(picked).toEqual(["MSFT"]);
  });
});

describe("removal", () => {
  it("removes a local symbol from the store; the last one leaves an empty list, not the defaults", async () => {
    storeList(["AAPL"]);
    show();
    fireEvent.click(screen.getByTitle("Remove"));
    await settle();
    expect(host.store.get("tarnvale:watchlist")).toBe("[]");
    expect(bodyText()).toContain("Empty.");
    expect(subtitle()).toBe("0 symbols·Local only · sign in to sync");
  });

  it("removes a synced symbol once the service has, and restarts the refresh on the new list", async () => {
    show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }, { symbol: "MSFT" }]);
    fireEvent.click(screen.getAllByTitle("Remove")[0]);
    expect(removals.last().args).toEqual([1, "AAPL"]);
    expect(symbolsShown()).toEqual(["AAPL", "MSFT"]);
    await removals.last().answer(undefined);
    await flush();
    // The lists are read again, with what another window changed meanwhile.
    await items.last().answer([{ symbol: "MSFT" }, { symbol: "IBM" }]);
    expect(symbolsShown()).toEqual(["MSFT", "IBM"]);
    expect(quotes.last().args[0]).toEqual(["MSFT", "IBM"]);
  });

  it.each([
    [
      "the service's message",
      new ApiError("500 Internal Server Error"),
      "500 Internal Server Error",
    ],
    ["the fallback", new TransportError(), "Failed to remove"],
  ])("shows %s when a synced removal fails", async (_name, error, text) => {
    show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }]);
    fireEvent.click(screen.getByTitle("Remove"));
    await quotes.last().answer([]);
    await removals.last().fail(error);
    expect(bodyText()).toContain(text);
    expect(subtitle()).toBe("1 symbol·0 up/0 down·Synced · alice@example.com");
  });
});

describe("modes", () => {
  it("shows Loading… and no count while the synced list loads for the first time", () => {
    show(fakeSession(ALICE));
    expect(subtitle()).toBe("— symbols·Synced · alice@example.com");
    expect(bodyText()).toContain("Loading…");
  });

  it.each([
    [
      "the service's message",
      new ApiError("401 Unauthorized — Invalid token"),
      "401 Unauthorized — Invalid token",
    ],
    ["the fallback", new TransportError(), "Failed to load watchlist"],
  ])(
    "shows %s for a failed load; signing out then shows the local list",
    async (_n, error, text) => {
      const session = show(fakeSession(ALICE));
      await items.last().fail(error);
      expect(bodyText()).toContain(text);
      await session.setUser(undefined);
      expect(bodyText()).not.toContain(text);
      expect(symbolsShown()).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"]);
    },
  );

  it("says no count after a failed first load, and loads again at each refresh until answered", async () => {
    show(fakeSession(ALICE));
    await items.last().fail(new TransportError());
    expect(subtitle()).toBe("— symbols·Synced · alice@example.com");
    expect(bodyText()).toContain("Failed to load watchlist");
    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    expect(items.calls).toHaveLength(2);
    await items.last().fail(new TransportError());
    expect(bodyText()).toContain("Failed to load watchlist");
    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    await items.last().answer([{ symbol: "AAPL" }]);
    expect(symbolsShown()).toEqual(["AAPL"]);
    expect(subtitle()).toBe("1 symbol·Synced · alice@example.com");
    // Answered, the lists are read once a refresh, as they are for another window's changes.
    await act(async () => {
      vi.advanceTimersByTime(10 * REFRESH_MS);
    });
    expect(items.calls).toHaveLength(13);
  });

  it("reads the account's lists again at each refresh, quietly, and drops a reading older than a change", async () => {
    show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }]);
    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    expect(items.calls).toHaveLength(2);
    expect(bodyText()).not.toContain("Loading…");
    // Another window added MSFT.
    await items.last().answer([{ symbol: "AAPL" }, { symbol: "MSFT" }]);
    expect(symbolsShown()).toEqual(["AAPL", "MSFT"]);
    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    await items.last().fail(new TransportError());
    expect(symbolsShown()).toEqual(["AAPL", "MSFT"]);
    expect(bodyText()).not.toContain("Failed");

    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    const older = lists.last();
    fireEvent.click(screen.getAllByTitle("Remove")[0]);
    await removals.last().answer(undefined);
    await flush();
    await items.last().answer([{ symbol: "MSFT" }]);
    await older.answer(first([{ symbol: "AAPL" }, { symbol: "MSFT" }]));
    await flush();
    expect(symbolsShown()).toEqual(["MSFT"]);
  });

  it("loads the synced list once when the start-up check confirms the same account", async () => {
    const session = show(fakeSession(ALICE));
    await session.setUser({ ...ALICE, name: "Alice" });
    await items.last().answer([{ symbol: "SAP.DE" }]);
    expect(items.calls).toHaveLength(1);
    expect(symbolsShown()).toEqual(["SAP.DE"]);
  });

  it("drops a synced load that completes after a sign-out", async () => {
    const session = show(fakeSession(ALICE));
    await session.setUser(undefined);
    expect(symbolsShown()).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"]);
    await items.calls[0].answer(first([{ symbol: "SAP.DE" }]));
    expect(symbolsShown()).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"]);
    expect(subtitle()).toContain("Local only");
  });

  it("drops a synced removal that completes after a sign-out", async () => {
    storeList(["AAPL", "MSFT"]);
    const session = show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }]);
    fireEvent.click(screen.getByTitle("Remove"));
    await session.setUser(undefined);
    await removals.last().answer(undefined);
    expect(symbolsShown()).toEqual(["AAPL", "MSFT"]);
  });

  it("drops the replies of a stopped refresh", async () => {
    const session = show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }]);
    const stale = quotes.last();
    await session.setUser(undefined);
    await stale.answer([{ symbol: "AAPL", regularMarketChangePercent: 1 }]);
    expect(subtitle()).toBe("5 symbols·Local only · sign in to sync");
  });
});

describe("several lists", () => {
  const tabs = () =>
    [...document.querySelectorAll(".watchlist-tab[role=tab]")].map((t) => t.textContent);
  const activeTab = () => document.querySelector(".watchlist-tab-active")?.textContent;
  const nameField = () => document.querySelector<HTMLInputElement>(".watchlist-name-field")!;

  async function submitName(name: string) {
    fireEvent.input(nameField(), { target: { value: name } });
    fireEvent.submit(nameField().form!);
    await settle();
  }

  it("makes, switches, renames and deletes local lists, deletion only once confirmed", async () => {
    storeList(["AAPL"]);
    show();
    expect(tabs()).toEqual(["My watchlist"]);
    fireEvent.click(screen.getByText("+ New list"));
    await submitName("  ");
    expect(document.querySelector(".watchlist-notice")?.textContent).toBe(
      "Enter a name for the list",
    );
    await submitName("Tech");
    expect(tabs()).toEqual(["My watchlist", "Tech"]);
    expect(activeTab()).toBe("Tech");
    expect(bodyText()).toContain("Empty.");

    fireEvent.click(screen.getByText("Rename"));
    await submitName("my watchlist");
    expect(document.querySelector(".watchlist-notice")?.textContent).toBe(
      'A list named "my watchlist" exists already',
    );
    await submitName("Chips");
    expect(tabs()).toEqual(["My watchlist", "Chips"]);

    fireEvent.click(screen.getByText("Delete"));
    expect(document.querySelector(".watchlist-confirm")?.textContent).toContain(
      "Delete “Chips” and its 0 symbols?",
    );
    fireEvent.click(screen.getByText("Cancel"));
    expect(tabs()).toEqual(["My watchlist", "Chips"]);
    fireEvent.click(screen.getByText("Delete"));
    fireEvent.click(document.querySelector(".watchlist-confirm-delete")!);
    await settle();
    expect(tabs()).toEqual(["My watchlist"]);
    expect(symbolsShown()).toEqual(["AAPL"]);
  });

  it("goes among the tabs by the arrows, round at the ends, and by Home and End, one Tab stop for all", async () => {
    storeList(["AAPL"]);
    host.store.set(
      "tarnvale:watchlists",
      JSON.stringify({
        lists: [
          { id: "local-0", name: "My watchlist" },
          { id: "local-1", name: "Tech", symbols: ["NVDA"] },
          { id: "local-2", name: "Banks", symbols: ["JPM"] },
        ],
        nextId: 3,
      }),
    );
    show();
    const tab = (name: string) => screen.getByRole("tab", { name });
    const stops = () =>
      [...document.querySelectorAll<HTMLElement>("[role=tab]")].map((t) => t.tabIndex);
    expect(stops()).toEqual([0, -1, -1]);
    for (const [key, from, to, shown] of [
      ["ArrowRight", "My watchlist", "Tech", ["NVDA"]],
      ["ArrowRight", "Tech", "Banks", ["JPM"]],
      ["ArrowRight", "Banks", "My watchlist", ["AAPL"]],
      ["ArrowLeft", "My watchlist", "Banks", ["JPM"]],
      ["Home", "Banks", "My watchlist", ["AAPL"]],
      ["End", "My watchlist", "Banks", ["JPM"]],
    ] as const) {
      fireEvent.keyDown(tab(from), { key });
      expect([key, activeTab(), document.activeElement]).toEqual([key, to, tab(to)]);
      expect(symbolsShown()).toEqual(shown);
    }
    expect(stops()).toEqual([-1, -1, 0]);
    fireEvent.keyDown(tab("Banks"), { key: "ArrowDown" });
    expect(activeTab()).toBe("Banks");
  });

  it("cycles a column's sort by click and by Enter, marked with aria-sort", async () => {
    storeList(["AAA", "BBB", "CCC"]);
    show();
    await quotes.last().answer([
      { symbol: "AAA", shortName: "Zeta", regularMarketChangePercent: 1 },
      { symbol: "BBB", shortName: "Alpha" },
      { symbol: "CCC", shortName: "Mid", regularMarketChangePercent: -2 },
    ]);
    const head = (label: string) =>
      [...document.querySelectorAll<HTMLElement>(".watchlist-sort")].find((th) =>
        th.textContent?.startsWith(label),
      )!;
    const steps: [() => void, string, string, string[]][] = [
      [() => fireEvent.click(head("%")), "%", "ascending", ["CCC", "AAA", "BBB"]],
      [() => fireEvent.click(head("%")), "%", "descending", ["AAA", "CCC", "BBB"]],
      [() => fireEvent.keyDown(head("%"), { key: "Enter" }), "%", "none", ["AAA", "BBB", "CCC"]],
      [
        () => fireEvent.keyDown(head("Name"), { key: "Enter" }),
        "Name",
        "ascending",
        ["BBB", "CCC", "AAA"],
      ],
    ];
    for (const [act, label, state, order] of steps) {
      act();
      expect(head(label).getAttribute("aria-sort")).toBe(state);
      expect(symbolsShown()).toEqual(order);
    }
    expect(head("%").getAttribute("aria-sort")).toBe("none");
    // Sorted rows do not move: the stored order is the one Alt+arrows change.
    fireEvent.keyDown(document.querySelector(".watchlist-row")!, {
      key: "ArrowDown",
      altKey: true,
    });
    await settle();
    expect(JSON.parse(host.store.get("tarnvale:watchlist")!)).toEqual(["AAA", "BBB", "CCC"]);
  });

  it("moves a focused row by Alt+Up and Alt+Down and keeps it focused", async () => {
    storeList(["AAA", "BBB", "CCC"]);
    show();
    const row = (symbol: string) =>
      document.querySelector<HTMLElement>(`.watchlist-row[data-symbol="${symbol}"]`)!;
    fireEvent.keyDown(row("CCC"), { key: "ArrowUp", altKey: true });
    await settle();
    expect(symbolsShown()).toEqual(["AAA", "CCC", "BBB"]);
    expect(document.activeElement).toBe(row("CCC"));
    fireEvent.keyDown(row("AAA"), { key: "ArrowDown", altKey: true });
    await settle();
    fireEvent.keyDown(row("BBB"), { key: "ArrowDown", altKey: true });
    fireEvent.keyDown(row("CCC"), { key: "ArrowUp" });
    await settle();
    expect(symbolsShown()).toEqual(["CCC", "AAA", "BBB"]);
    expect(JSON.parse(host.store.get("tarnvale:watchlist")!)).toEqual(["CCC", "AAA", "BBB"]);
  });

  it("keeps a row moved in the account's list focused when other answers are drawn before the moved list", async () => {
    show(fakeSession(ALICE));
    await lists.last().answer(first([{ symbol: "AAA" }, { symbol: "BBB" }, { symbol: "CCC" }]));
    const row = (symbol: string) =>
      document.querySelector<HTMLElement>(`.watchlist-row[data-symbol="${symbol}"]`)!;
    row("CCC").focus();
    fireEvent.keyDown(row("CCC"), { key: "ArrowUp", altKey: true });
    expect(moves.last().args).toEqual([1, "CCC", "BBB"]);
    // The quotes asked before the move come first.
    await quotes.last().answer([{ symbol: "AAA", regularMarketPrice: 1 }]);
    await moves.last().answer(undefined);
    await lists.last().answer(first([{ symbol: "AAA" }, { symbol: "CCC" }, { symbol: "BBB" }]));
    expect(symbolsShown()).toEqual(["AAA", "CCC", "BBB"]);
    expect(document.activeElement).toBe(row("CCC"));
  });

  it("drags a row by the pointer before or after the row it is let go on; a cancelled press, one on a button or one on a sorted table moves nothing", async () => {
    storeList(["AAA", "BBB", "CCC"]);
    show();
    const row = (symbol: string) =>
      document.querySelector<HTMLElement>(`.watchlist-row[data-symbol="${symbol}"]`)!;
    // Rows 20 px high, one under the other, in the order drawn.
    const boxes = vi
      .spyOn(HTMLTableRowElement.prototype, "getBoundingClientRect")
      .mockImplementation(function (this: HTMLTableRowElement) {
        return new DOMRect(0, 100 + 20 * this.sectionRowIndex, 500, 20);
      });
    const drag = async (
      from: string,
      y: number,
      end: "pointerUp" | "pointerCancel" = "pointerUp",
    ) => {
      const start = row(from).getBoundingClientRect().top + 10;
      fireEvent.pointerDown(row(from), { button: 0, pointerId: 1, clientY: start });
      fireEvent.pointerMove(row(from), { pointerId: 1, clientY: y });
      fireEvent[end](row(from), { pointerId: 1, clientY: y });
      await settle();
    };
    await drag("AAA", 155, "pointerCancel");
    expect(symbolsShown()).toEqual(["AAA", "BBB", "CCC"]);
    fireEvent.pointerDown(row("AAA").querySelector("button")!, {
      button: 0,
      pointerId: 1,
      clientY: 110,
    });
    fireEvent.pointerUp(row("AAA"), { pointerId: 1, clientY: 155 });
    await settle();
    expect(symbolsShown()).toEqual(["AAA", "BBB", "CCC"]);

    // Below the middle of a row puts it after that row, above it before, past the last row last.
    await drag("AAA", 155);
    expect(symbolsShown()).toEqual(["BBB", "CCC", "AAA"]);
    await drag("CCC", 102);
    expect(symbolsShown()).toEqual(["CCC", "BBB", "AAA"]);
    await drag("BBB", 400);
    expect(symbolsShown()).toEqual(["CCC", "AAA", "BBB"]);
    await drag("BBB", 122);
    expect(symbolsShown()).toEqual(["CCC", "BBB", "AAA"]);
    expect(JSON.parse(host.store.get("tarnvale:watchlist")!)).toEqual(["CCC", "BBB", "AAA"]);
    // Sorted by a column, the rows keep the stored order and cannot be dragged.
    fireEvent.click(screen.getByText("Sym"));
    await drag("AAA", 400);
    expect(JSON.parse(host.store.get("tarnvale:watchlist")!)).toEqual(["CCC", "BBB", "AAA"]);
    boxes.mockRestore();
  });

  it("offers the local symbols the account lacks; the answer keeps the local list", async () => {
    storeList(["AAPL", "KO", "IBM"]);
    show(fakeSession(ALICE));
    await items.last().answer([{ symbol: "AAPL" }]);
    expect(document.querySelector(".watchlist-offer")?.textContent).toContain(
      "Add 2 local symbols to My watchlist?",
    );
    fireEvent.click(screen.getByText("Add"));
    await additions.last().answer(undefined);
    await additions.last().answer(undefined);
    expect(additions.calls.map((c) => c.args)).toEqual([
      [1, "KO"],
      [1, "IBM"],
    ]);
    await items.last().answer([{ symbol: "AAPL" }, { symbol: "KO" }, { symbol: "IBM" }]);
    expect(symbolsShown()).toEqual(["AAPL", "KO", "IBM"]);
    expect(document.querySelector(".watchlist-offer")).toBeNull();
    expect(JSON.parse(host.store.get("tarnvale:watchlist")!)).toEqual(["AAPL", "KO", "IBM"]);
  });

  it("makes the offer no more once declined", async () => {
    storeList(["KO"]);
    const session = show(fakeSession(ALICE));
    await items.last().answer([]);
    expect(document.querySelector(".watchlist-offer")?.textContent).toContain(
      "Add 1 local symbol to My watchlist?",
    );
    fireEvent.click(screen.getByText("Not now"));
    expect(document.querySelector(".watchlist-offer")).toBeNull();
    await session.setUser(undefined);
    await session.setUser(ALICE);
    await items.last().answer([]);
    expect(document.querySelector(".watchlist-offer")).toBeNull();
    expect(additions.calls).toHaveLength(0);
  });
});
