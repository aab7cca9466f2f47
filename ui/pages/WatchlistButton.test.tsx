import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import { ApiError, type SyncedWatchlist } from "../../core/api";
import { setHostForTests } from "../../core/host";
import { AuthContext } from "../../core/session";
import { TestHost } from "../../core/testHost";
import { fakeSession, type FakeSession } from "../testing/fakeSession";
import { PendingCalls, settle } from "../testing/pending";
import { WatchlistButton } from "./WatchlistButton";

vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  fetchWatchlists: vi.fn(),
  addToSyncedList: vi.fn(),
  removeFromSyncedList: vi.fn(),
}));

let lists: PendingCalls<[], SyncedWatchlist[]>;
let additions: PendingCalls<[number, string], void>;
let removals: PendingCalls<[number, string], void>;
let host: TestHost;

beforeEach(() => {
  lists = new PendingCalls();
  additions = new PendingCalls();
  removals = new PendingCalls();
  vi.mocked(api.fetchWatchlists).mockReset().mockImplementation(lists.handler);
  vi.mocked(api.addToSyncedList).mockReset().mockImplementation(additions.handler);
  vi.mocked(api.removeFromSyncedList).mockReset().mockImplementation(removals.handler);
  host = new TestHost();
  setHostForTests(host);
});

afterEach(() => {
  act(() => cleanup());
  setHostForTests(null);
});

const ALICE = { email: "alice@example.com" };

function button(symbol: string, session: FakeSession = fakeSession()) {
  return (
    <AuthContext.Provider value={session}>
      <WatchlistButton symbol={symbol} />
    </AuthContext.Provider>
  );
}

const toggle = () => document.querySelector(".quote-watchlist-toggle") as HTMLButtonElement;
const opener = () => screen.getByLabelText("Choose a watchlist") as HTMLButtonElement;
const menuItems = () =>
  [...document.querySelectorAll("[role=menuitemcheckbox]")].map((item) => [
    item.textContent?.replace("✓", ""),
    item.getAttribute("aria-checked"),
  ]);
const notice = () => document.querySelector(".quote-watchlist-notice")?.textContent ?? null;
const stored = (key: string) => JSON.parse(host.store.get(key) ?? "null") as unknown;

function synced(first: string[], tech?: string[]): SyncedWatchlist[] {
  const list = (id: number, name: string, symbols: string[]) => ({
    id,
    name,
    items: symbols.map((symbol) => ({ symbol })),
  });
  return tech === undefined
    ? [list(1, "My watchlist", first)]
    : [list(1, "My watchlist", first), list(2, "Tech", tech)];
}

// Lets a store change's answer through the watchlist store's awaits to the button.
async function flush() {
  for (let i = 0; i < 3; ++i) await settle();
}

describe("local lists", () => {
  it("adds to the first list, stores it and flips only once changed; a second press takes it out", async () => {
    render(button("NFLX"));
    await flush();
    expect(toggle().textContent).toBe("+ Watchlist");
    expect(toggle().title).toBe("Add to My watchlist");
    fireEvent.click(toggle());
    await flush();
    expect(toggle().textContent).toBe("− Watchlist");
    expect(stored("tarnvale:watchlist")).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA", "NFLX"]);
    fireEvent.click(toggle());
    await flush();
    expect(toggle().textContent).toBe("+ Watchlist");
    expect(stored("tarnvale:watchlist")).not.toContain("NFLX");
  });

  it("reads a default symbol as listed, and keeps the text and says why when the store refuses", async () => {
    render(button("aapl"));
    await flush();
    expect(toggle().textContent).toBe("− Watchlist");
    host.failStoreWrites = true;
    fireEvent.click(toggle());
    await flush();
    expect(toggle().textContent).toBe("− Watchlist");
    expect(notice()).not.toBeNull();
  });

  it("adds through the menu to another list, which the button then adds to for the next symbol", async () => {
    host.store.set("tarnvale:watchlist", '["AMD"]');
    host.store.set(
      "tarnvale:watchlists",
      JSON.stringify({
        lists: [
          { id: "local-0", name: "My watchlist" },
          { id: "local-1", name: "Tech", symbols: ["NVDA"] },
        ],
        nextId: 2,
      }),
    );
    const { rerender } = render(button("AMD"));
    await flush();
    fireEvent.click(opener());
    expect(opener().getAttribute("aria-expanded")).toBe("true");
    expect(menuItems()).toEqual([
      ["My watchlist", "true"],
      ["Tech", "false"],
    ]);
    // The menu takes the keys: the first list has the focus, the arrows go round, Escape leaves.
    const items = [...document.querySelectorAll<HTMLElement>("[role=menuitemcheckbox]")];
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(items[1], { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "Escape" });
    expect(menuItems()).toEqual([]);
    expect(document.activeElement).toBe(opener());

    // Escape closes it from the opener too, before the focus has gone into it.
    fireEvent.click(opener());
    opener().focus();
    fireEvent.keyDown(opener(), { key: "Escape" });
    expect(menuItems()).toEqual([]);

    fireEvent.click(opener());
    fireEvent.click(screen.getByText("Tech"));
    await flush();
    expect(menuItems()).toEqual([]);
    expect(toggle().title).toBe("Remove from Tech");
    expect(toggle().textContent).toBe("− Watchlist");
    expect(stored("tarnvale:watchlists")).toMatchObject({
      lists: [{}, { symbols: ["NVDA", "AMD"] }],
      lastLocal: "local-1",
    });

    rerender(button("INTC"));
    await flush();
    expect(toggle().textContent).toBe("+ Watchlist");
    expect(toggle().title).toBe("Add to Tech");
    fireEvent.click(toggle());
    await flush();
    expect(stored("tarnvale:watchlists")).toMatchObject({
      lists: [{}, { symbols: ["NVDA", "AMD", "INTC"] }],
    });
    expect(stored("tarnvale:watchlist")).toEqual(["AMD"]);
    // Taking a symbol out of a list through the menu leaves the list last used as it was.
    fireEvent.click(opener());
    fireEvent.click(screen.getByText("Tech"));
    await flush();
    expect(stored("tarnvale:watchlists")).toMatchObject({
      lists: [{}, { symbols: ["NVDA", "AMD"] }],
      lastLocal: "local-1",
    });
    fireEvent.click(opener());
    fireEvent.click(screen.getByText("My watchlist"));
    await flush();
    expect(stored("tarnvale:watchlist")).toEqual(["AMD", "INTC"]);
    expect(stored("tarnvale:watchlists")).toMatchObject({ lastLocal: "local-0" });
  });
});

describe("the account's lists", () => {
  it("claims nothing until the lists have come, then waits for the service and keeps the text when it refuses", async () => {
    render(button("AAPL", fakeSession(ALICE)));
    expect(toggle().textContent).toBe("Watchlist");
    expect(toggle().disabled).toBe(true);
    expect(opener().disabled).toBe(true);
    await lists.last().answer(synced(["aapl"]));
    expect(toggle().textContent).toBe("− Watchlist");
    fireEvent.click(toggle());
    await flush();
    expect(removals.last().args).toEqual([1, "AAPL"]);
    expect(toggle().textContent).toBe("− Watchlist");
    await removals.last().fail(new ApiError("503 Service Unavailable", 503));
    expect(toggle().textContent).toBe("− Watchlist");
    expect(notice()).toBe("503 Service Unavailable");
    fireEvent.click(toggle());
    await flush();
    expect(notice()).toBeNull();
    await removals.last().answer(undefined);
    await lists.last().answer(synced([]));
    expect(toggle().textContent).toBe("+ Watchlist");
  });

  it("after a failed read offers to add, and the press reads the lists again first", async () => {
    render(button("AAPL", fakeSession(ALICE)));
    await lists.last().fail(new Error("offline"));
    expect(toggle().textContent).toBe("+ Watchlist");
    expect(opener().disabled).toBe(true);
    fireEvent.click(toggle());
    await lists.last().answer(synced([], []));
    await flush();
    expect(additions.last().args).toEqual([1, "AAPL"]);
    await additions.last().answer(undefined);
    await lists.last().answer(synced(["AAPL"], []));
    expect(toggle().textContent).toBe("− Watchlist");
    expect(opener().disabled).toBe(false);
  });

  it("does not draw a change for the symbol or the account shown before", async () => {
    const session = fakeSession(ALICE);
    const { rerender } = render(button("AAPL", session));
    await lists.last().answer(synced([]));
    fireEvent.click(toggle());
    await flush();
    rerender(button("MSFT", session));
    await lists.last().answer(synced([]));
    await additions.calls[0].answer(undefined);
    await lists.last().answer(synced(["AAPL"]));
    expect(toggle().textContent).toBe("+ Watchlist");

    fireEvent.click(toggle());
    await flush();
    host.store.set("tarnvale:watchlist", "[]");
    await session.setUser(undefined);
    await flush();
    await additions.last().answer(undefined);
    await lists.last().answer(synced(["AAPL", "MSFT"]));
    // The account's list gained MSFT; the local list, now in charge, did not.
    expect(toggle().textContent).toBe("+ Watchlist");
    expect(stored("tarnvale:watchlist")).toEqual([]);
  });
});
