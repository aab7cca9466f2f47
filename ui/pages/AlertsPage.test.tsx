import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as alerts from "../../core/alerts";
import { setHostForTests } from "../../core/host";
import { type TestHost, installTestHost, jsonReply, pathOf } from "../../core/testHost";
import { syncAlerts } from "../../core/alertSync";
import { AlertsPage } from "./AlertsPage";
import { readNumberText } from "./numberText";

vi.mock("../../core/alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/alerts")>()),
  startAlertEngine: vi.fn(),
}));

const KEY = "tarnvale:alerts";
const FIRED_AT = Date.UTC(2026, 2, 14, 9, 26, 53);
let host: TestHost;

const BATCH = {
  quotes: [
    { symbol: "AAPL", regularMarketPrice: 151.234, currency: "USD" },
    { symbol: "MSFT", regularMarketPrice: 402, currency: "USD" },
  ],
};

// The service knows every symbol but NOSUCH; its batch answer is BATCH.
function answerQuotes(batch: unknown = BATCH) {
  host.answer = (request) => {
    const path = pathOf(request);
    if (path.startsWith("/api/quote/batch")) return jsonReply(200, batch);
    if (path === "/api/quote/NOSUCH") return jsonReply(404, { error: "Unknown symbol: NOSUCH" });
    return jsonReply(200, { quote: { regularMarketPrice: 1 } });
  };
}

const batches = () =>
  host.requests.map(pathOf).filter((path) => path.startsWith("/api/quote/batch"));

beforeEach(() => {
  host = installTestHost();
  answerQuotes();
  vi.mocked(alerts.startAlertEngine).mockClear();
});

afterEach(() => {
  act(() => cleanup());
  setHostForTests(null);
});

function storeAlerts(...list: Partial<alerts.Alert>[]): void {
  const records = list.map((alert, i) => ({
    symbol: "AAPL",
    direction: "above",
    price: 100,
    id: `id-${i}`,
    createdAt: 1,
    ...alert,
  }));
  host.store.set(KEY, JSON.stringify(records));
}

function stored(): alerts.Alert[] {
  return JSON.parse(host.store.get(KEY) ?? "[]") as alerts.Alert[];
}

// Lets the host's answers, which pass through several promise steps, reach the page.
async function settle(): Promise<void> {
  await act(() => new Promise((done) => setTimeout(done, 0)));
}

async function show() {
  const page = render(<AlertsPage />);
  await settle();
  return page;
}

function field(placeholder: string): HTMLInputElement {
  return screen.getByPlaceholderText(placeholder) as HTMLInputElement;
}

function type(placeholder: string, text: string): void {
  fireEvent.input(field(placeholder), { target: { value: text } });
}

function direction(): HTMLSelectElement {
  return document.querySelector(".alerts-direction") as HTMLSelectElement;
}

function rows(): string[][] {
  return [...document.querySelectorAll(".alerts-row")].map((row) =>
    [".alerts-target", ".alerts-row-state", ".alerts-row-actions"].map(
      (part) => row.querySelector(part)?.textContent ?? "",
    ),
  );
}

function banner(): Element | null {
  return document.querySelector(".alerts-banner");
}

describe("readNumberText", () => {
  it.each([
    ["a whole number", "150", 150],
    ["blanks around it", " \t150 \n", 150],
    ["a decimal fraction", "5.25", 5.25],
    ["a trailing point", "5.", 5],
    ["a leading point", ".5", 0.5],
    ["a sign", "-5", -5],
    ["a plus sign", "+7", 7],
    ["an exponent", "1.5e3", 1500],
    ["a negative exponent in capitals", "25E-1", 2.5],
    ["a hexadecimal integer", "0x1F", 31],
    ["a hexadecimal prefix in capitals", "0XfF", 255],
    ["an octal integer", "0o17", 15],
    ["a binary integer", "0B101", 5],
    ["the empty text", "", 0],
    ["blanks only", "   ", 0],
    ["a thousands separator", "1,000", Number.NaN],
    ["a trailing unit", "150 USD", Number.NaN],
    ["a currency sign", "$150", Number.NaN],
    ["letters", "abc", Number.NaN],
    ["a lone point", ".", Number.NaN],
    ["an exponent without digits", "1e", Number.NaN],
    ["two points", "1.2.3", Number.NaN],
    ["a signed hexadecimal integer", "-0x10", Number.NaN],
    ["a hexadecimal fraction", "0x1.8", Number.NaN],
    ["an octal digit out of range", "0o8", Number.NaN],
    ["a bare prefix", "0x", Number.NaN],
    ["Infinity", "Infinity", Number.NaN],
    ["digit separators", "1_000", Number.NaN],
    ["a blank inside", "1 000", Number.NaN],
  ])("reads %s", (_, text, expected) => {
    expect(readNumberText(text)).toBe(expected);
  });
});

describe("AlertsPage adding", () => {
  it("upper-cases the symbol as typed and adds a trimmed price, clearing the fields", async () => {
    await show();
    type("Symbol", "aapl");
    expect(field("Symbol").value).toBe("AAPL");
    fireEvent.change(direction(), { target: { value: "below" } });
    type("Price", "  150  ");
    fireEvent.click(screen.getByText("Add"));
    await settle();

    expect(stored()).toEqual([
      expect.objectContaining({ symbol: "AAPL", direction: "below", price: 150 }),
    ]);
    expect(rows()).toEqual([["AAPL is below 150now —", "armed", "Remove"]]);
    expect([field("Symbol").value, field("Price").value, direction().value]).toEqual([
      "",
      "",
      "below",
    ]);
    expect(alerts.startAlertEngine).toHaveBeenCalledTimes(1);
  });

  it("offers the crossing kinds first, the holding kinds and the day's move", async () => {
    await show();
    expect([...direction().options].map((o) => [o.value, o.text])).toEqual([
      ["crossesAbove", "crosses above"],
      ["crossesBelow", "crosses below"],
      ["above", "is above"],
      ["below", "is below"],
      ["moves", "moves \u00b1X % on the day"],
    ]);
    fireEvent.change(direction(), { target: { value: "moves" } });
    type("Symbol", "aapl");
    type("%", "2.5");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(rows()[0][0]).toMatch(/^AAPL moves \u00b12.5 % on the day/);
  });

  it("says in its row that a crossing alert beyond its target waits", async () => {
    storeAlerts({ symbol: "AAPL", direction: "crossesAbove", price: 1, side: "above" });
    await show();
    expect(rows()[0].slice(0, 2)).toEqual([
      "AAPL crosses above 1now $151.23",
      "waiting: price already above",
    ]);
  });

  it("stores a 0x price as its number and lists it in decimals", async () => {
    await show();
    type("Symbol", "msft");
    type("Price", "0x10");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(rows()[0][0]).toMatch(/^MSFT crosses above 16now/);
  });

  it.each([
    ["a symbol of blanks", "   ", "150"],
    ["an empty symbol", "", "150"],
    ["a price of 0", "AAPL", "0"],
    ["a negative price", "AAPL", "-5"],
    ["letters", "AAPL", "abc"],
    ["a thousands separator", "AAPL", "1,000"],
    ["an empty price", "AAPL", ""],
    ["a price too large to be finite", "AAPL", "1e400"],
  ])("silently refuses %s, keeping the fields' text", async (_, symbol, price) => {
    await show();
    type("Symbol", symbol);
    type("Price", price);
    fireEvent.click(screen.getByText("Add"));
    expect(host.store.has(KEY)).toBe(false);
    expect(screen.getByText("No alerts yet.")).toBeTruthy();
    expect([field("Symbol").value, field("Price").value]).toEqual([symbol.toUpperCase(), price]);
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });

  it("leaves the page as it was when the store refuses the write", async () => {
    await show();
    type("Symbol", "AAPL");
    type("Price", "150");
    host.failStoreWrites = true;
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(screen.getByText("No alerts yet.")).toBeTruthy();
    expect([field("Symbol").value, field("Price").value]).toEqual(["AAPL", "150"]);
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });

  it("refuses a symbol longer than 32 characters with a message, until it is shortened", async () => {
    await show();
    type("Symbol", "A".repeat(33));
    type("Price", "150");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(screen.getByText("A symbol has at most 32 characters.")).toBeTruthy();
    expect(host.store.has(KEY)).toBe(false);
    expect(host.requests).toHaveLength(0);
    type("Symbol", "A".repeat(32));
    expect(screen.queryByText("A symbol has at most 32 characters.")).toBeNull();
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(stored().map((alert) => alert.symbol)).toEqual(["A".repeat(32)]);
  });

  it("warns of a symbol without a quote and adds it when Add is pressed again", async () => {
    await show();
    type("Symbol", "nosuch");
    type("Price", "5");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(host.store.has(KEY)).toBe(false);
    expect(
      screen.getByText("No quote for NOSUCH: the service knows no such symbol. Add it anyway?"),
    ).toBeTruthy();
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Add anyway"));
    await settle();
    expect(stored().map((alert) => alert.symbol)).toEqual(["NOSUCH"]);
    expect(screen.queryByText(/No quote for/)).toBeNull();
    expect(screen.getByText("Add")).toBeTruthy();
  });

  it("adds without a warning when the service cannot be asked", async () => {
    await show();
    host.answer = () => new Error("no connection");
    type("Symbol", "nosuch");
    type("Price", "5");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(stored().map((alert) => alert.symbol)).toEqual(["NOSUCH"]);
  });

  it("adds nothing on Enter in a field", async () => {
    await show();
    type("Symbol", "AAPL");
    type("Price", "150");
    fireEvent.keyDown(field("Price"), { key: "Enter" });
    expect(host.store.has(KEY)).toBe(false);
  });
});

describe("AlertsPage list", () => {
  it("lists alerts in stored order, fired ones with their local time and a Re-arm button", async () => {
    storeAlerts(
      { symbol: "MSFT", direction: "below", price: 380.5, lastFiredAt: FIRED_AT },
      { symbol: "AAPL", price: 0.1 + 0.2 },
      { symbol: "AAPL", lastFiredAt: 0 },
    );
    await show();
    expect(rows()).toEqual([
      [
        "MSFT is below 380.5now $402.00",
        `last fired ${new Date(FIRED_AT).toLocaleString()}`,
        "Re-armRemove",
      ],
      ["AAPL is above 0.30000000000000004now $151.23", "armed", "Remove"],
      ["AAPL is above 100now $151.23", "armed", "Remove"],
    ]);
  });

  it("asks for the last prices once, in one request for the distinct symbols", async () => {
    storeAlerts({ symbol: "AAPL" }, { symbol: "msft" }, { symbol: "AAPL" });
    await show();
    type("Symbol", "NVDA");
    type("Price", "10");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    fireEvent.click(screen.getAllByText("Remove")[0]);
    await settle();
    // With notifications permitted, the engine's pass reads the new alert's price.
    expect(batches()).toEqual(["/api/quote/batch?symbols=AAPL,MSFT"]);
    expect(rows().map((row) => row[0])).toEqual([
      "msft is above 100now $402.00",
      "AAPL is above 100now $151.23",
      "NVDA crosses above 10now —",
    ]);
  });

  it("writes each last price as its exchange quotes it", async () => {
    host.answer = () =>
      jsonReply(200, {
        quotes: [
          { symbol: "SHEL.L", regularMarketPrice: 2650.5, currency: "GBp" },
          { symbol: "SAP.DE", regularMarketPrice: 231.4, currency: "EUR" },
        ],
      });
    storeAlerts({ symbol: "SHEL.L" }, { symbol: "SAP.DE" });
    await show();
    expect(
      [...document.querySelectorAll(".alerts-row-last-price")].map((n) => n.textContent),
    ).toEqual(["now 2,650.50p", "now €231.40"]);
  });

  it("shows each engine pass's firings and prices while open, and keeps prices through a failed one", async () => {
    vi.setSystemTime(new Date(2026, 11, 31, 18, 33));
    storeAlerts({ symbol: "AAPL", price: 150 }, { symbol: "MSFT", price: 500 });
    await show();
    expect(rows().map((row) => row.slice(0, 2))).toEqual([
      ["AAPL is above 150now $151.23", "armed"],
      ["MSFT is above 500now $402.00", "armed"],
    ]);
    answerQuotes({ quotes: [{ symbol: "AAPL", regularMarketPrice: 155, currency: "USD" }] });
    await act(() => alerts.checkAlerts());
    const [aapl, msft] = rows();
    expect(aapl[0]).toBe("AAPL is above 150now $155.00");
    expect(aapl[1]).toBe(`last fired ${new Date(stored()[0].lastFiredAt ?? 0).toLocaleString()}`);
    expect(msft.slice(0, 2)).toEqual(["MSFT is above 500now $402.00", "armed"]);

    host.answer = () => jsonReply(503, {});
    await act(() => alerts.checkAlerts());
    expect(rows()[0][0]).toBe("AAPL is above 150now $155.00");
    expect(document.querySelector(".alerts-list-heading .stale-mark")?.textContent).toBe(
      "as of 18:33",
    );
    expect(document.querySelector(".alerts-row-last-price.stale-figures")).not.toBeNull();
    vi.useRealTimers();
  });

  it("reads a just-added alert's price itself while notifications are off", async () => {
    host.permissionGranted = false;
    host.permissionAnswer = "default";
    await show();
    type("Symbol", "aapl");
    type("Price", "1");
    fireEvent.click(screen.getByText("Add"));
    await settle();
    expect(batches()).toEqual(["/api/quote/batch?symbols=AAPL"]);
    expect(rows()[0][0]).toBe("AAPL crosses above 1now $151.23");
  });

  it("sends no request when there are no alerts", async () => {
    await show();
    expect(host.requests).toHaveLength(0);
  });

  it("re-arms a fired alert by clearing its lastFiredAt", async () => {
    storeAlerts({ symbol: "MSFT", lastFiredAt: FIRED_AT }, { symbol: "AAPL", lastFiredAt: 5 });
    await show();
    fireEvent.click(screen.getAllByText("Re-arm")[0]);
    expect(stored().map((alert) => alert.lastFiredAt)).toEqual([undefined, 5]);
    expect(Object.keys(stored()[0])).toEqual(["symbol", "direction", "price", "id", "createdAt"]);
    expect(rows().map((row) => row[1])).toEqual(["armed", expect.stringMatching(/^last fired /)]);
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });

  it("removes by id without restarting the engine, down to the empty text", async () => {
    storeAlerts({ symbol: "MSFT" }, { symbol: "AAPL" });
    await show();
    fireEvent.click(screen.getAllByText("Remove")[0]);
    expect(stored().map((alert) => alert.symbol)).toEqual(["AAPL"]);
    fireEvent.click(screen.getByText("Remove"));
    expect(stored()).toEqual([]);
    expect(screen.getByText("No alerts yet.")).toBeTruthy();
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });

  it("keeps the list as it was when a removal cannot be stored", async () => {
    storeAlerts({ symbol: "MSFT" });
    await show();
    host.failStoreWrites = true;
    fireEvent.click(screen.getByText("Remove"));
    expect(rows()).toHaveLength(1);
  });
});

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void };

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe("AlertsPage permission banner", () => {
  it("shows until the query answers true, then hides", async () => {
    const query = deferred<boolean>();
    host.isNotificationPermissionGranted = () => query.promise;
    await show();
    expect(banner()?.textContent).toBe(
      "Notifications are off. Alerts can't fire without permission.Enable",
    );
    query.resolve(true);
    await settle();
    expect(banner()).toBeNull();
  });

  it("stays while permission is off and follows the word the request answers", async () => {
    host.permissionGranted = false;
    await show();
    expect(banner()).not.toBeNull();
    for (const [answer, shown] of [
      ["denied", true],
      ["default", true],
      ["granted", false],
    ] as const) {
      host.permissionAnswer = answer;
      fireEvent.click(screen.getByText("Enable"));
      await settle();
      expect(banner() !== null).toBe(shown);
    }
    expect(host.permissionRequests).toBe(3);
    expect(host.permissionQueries).toBe(1);
  });
});

describe("AlertsPage with an account", () => {
  beforeEach(() => {
    host.store.set("tarnvale:token", "token-7");
    host.store.set("tarnvale:user", JSON.stringify({ id: 7, email: "ann@example.com" }));
  });

  it("says which alerts the account does not have yet and why, and when a sync failed", async () => {
    storeAlerts(
      { symbol: "AAPL", syncedTo: "7" },
      { symbol: "MSFT", syncFailedAt: FIRED_AT },
      { symbol: "NVDA", syncRefused: "At most 500 alerts: remove one to add another" },
    );
    host.answer = (request) =>
      pathOf(request).startsWith("/api/quote/batch")
        ? jsonReply(200, BATCH)
        : jsonReply(503, { error: "busy" });
    await show();
    expect(rows().map((row) => row[1])).toEqual([
      "armed",
      "armednot yet saved to your account; trying again",
      "armednot saved to your account: At most 500 alerts: remove one to add another",
    ]);
    await act(() => syncAlerts());
    expect(screen.getByRole("status").textContent).toMatch(
      /^Not synced with your account at \d{2}:\d{2}; trying again$/,
    );
  });

  it("shows the alerts a sync brings from the account, with their prices, and syncs a removal", async () => {
    storeAlerts({ symbol: "AAPL", syncedTo: "7", id: "a" });
    const held = [
      { id: "a", symbol: "AAPL", direction: "above", price: 100, createdAt: 1 },
      { id: "b", symbol: "MSFT", direction: "crossesBelow", price: 390, createdAt: 2 },
    ];
    host.answer = (request) => {
      const path = pathOf(request);
      if (path.startsWith("/api/quote/batch")) {
        const asked = new URL(request.url).searchParams.get("symbols")?.split(",") ?? [];
        return jsonReply(200, { quotes: BATCH.quotes.filter((q) => asked.includes(q.symbol)) });
      }
      if (request.method === "GET" && path === "/api/alerts")
        return jsonReply(200, { alerts: held });
      if (request.method === "DELETE") {
        held.splice(0, 1);
        return jsonReply(200, {});
      }
      return jsonReply(404, {});
    };
    await show();
    await act(() => syncAlerts());
    await settle();
    expect(rows().map((row) => row[0])).toEqual([
      "AAPL is above 100now $151.23",
      "MSFT crosses below 390now $402.00",
    ]);
    expect(batches()).toEqual(["/api/quote/batch?symbols=AAPL", "/api/quote/batch?symbols=MSFT"]);

    fireEvent.click(screen.getAllByText("Remove")[0]);
    await settle();
    expect(host.requests.map((r) => `${r.method} ${pathOf(r)}`)).toContain(
      "DELETE /api/alerts?id=a",
    );
    expect(stored().map((alert) => alert.id)).toEqual(["b"]);
  });
});
