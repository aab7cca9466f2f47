import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ALERT_COOLDOWN_MS,
  type Alert,
  checkAlerts,
  conditionText,
  createAlert,
  deleteAlert,
  loadAlerts,
  markAlertFired,
  onAlertPass,
  refreshIntervalMs,
  startAlertEngine,
  stopAlertEngine,
  waitingText,
} from "./alerts";
import { type HttpReply, setHostForTests } from "./host";
import { type TestHost, installTestHost, jsonReply, pathOf } from "./testHost";

const KEY = "tarnvale:alerts";
const T0 = Date.UTC(2026, 0, 5, 15, 0, 0);
let host: TestHost;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  host = installTestHost();
});
afterEach(() => {
  stopAlertEngine();
  setHostForTests(null);
  vi.useRealTimers();
});

function storeAlerts(...alerts: Partial<Alert>[]): void {
  host.store.set(
    KEY,
    JSON.stringify(
      alerts.map((a, i) => ({ direction: "above", price: 100, id: `id-${i}`, createdAt: 1, ...a })),
    ),
  );
}

function quotes(prices: Record<string, number | null>): HttpReply {
  return jsonReply(200, {
    quotes: Object.entries(prices).map(([symbol, price]) => ({
      symbol,
      regularMarketPrice: price,
    })),
  });
}

const titles = (): string[] => host.notifications.map((n) => n.title ?? "");

/** Counts the store's writes, whole or edited; those that `refuse` picks (by count) fail. */
function countWrites(refuse: (writes: number) => boolean): () => number {
  let writes = 0;
  const check = () => {
    if (refuse(++writes)) throw new DOMException("store full", "QuotaExceededError");
  };
  const set = host.storeSetItem.bind(host);
  const edit = host.storeEditItem.bind(host);
  host.storeSetItem = (key, value) => {
    check();
    set(key, value);
  };
  host.storeEditItem = (key, value, edits) => {
    check();
    edit(key, value, edits);
  };
  return () => writes;
}

describe("alert store", () => {
  it("creates an upper-cased alert with a v4 id and appends it in field order", () => {
    storeAlerts({ symbol: "KO" });
    const list = createAlert("nvda", "below", 99.5);
    expect(list).toHaveLength(2);
    const made = list[1];
    expect(Object.keys(made)).toEqual(["symbol", "direction", "price", "id", "createdAt"]);
    expect(made).toMatchObject({ symbol: "NVDA", direction: "below", price: 99.5, createdAt: T0 });
    expect(made.id).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
    expect(loadAlerts()).toEqual(list);
  });

  it("marks every alert with the id, appending lastFiredAt last, and deletes every one with it", () => {
    storeAlerts({ symbol: "A", id: "x" }, { symbol: "B", id: "y" }, { symbol: "C", id: "x" });
    vi.setSystemTime(T0 + 5);
    const marked = markAlertFired("x");
    expect(marked.map((a) => a.lastFiredAt)).toEqual([T0 + 5, undefined, T0 + 5]);
    expect(Object.keys(marked[0]).at(-1)).toBe("lastFiredAt");
    expect(deleteAlert("x").map((a) => a.symbol)).toEqual(["B"]);
    expect(loadAlerts().map((a) => a.symbol)).toEqual(["B"]);
  });

  it("reads the stored list afresh on every marking and writes it as compact JSON", () => {
    storeAlerts({ symbol: "A", id: "x" }, { symbol: "B", id: "y" });
    markAlertFired("x");
    // Another page rewrote the list after that marking; the next one must build on this text.
    storeAlerts(
      { symbol: "A", id: "x", lastFiredAt: 9 },
      { symbol: "B", id: "y" },
      { symbol: "C", id: "z" },
    );
    vi.setSystemTime(T0 + 7);
    const marked = markAlertFired("y");
    markAlertFired("z");
    const expected = [
      { direction: "above", price: 100, id: "x", createdAt: 1, symbol: "A", lastFiredAt: 9 },
      { direction: "above", price: 100, id: "y", createdAt: 1, symbol: "B", lastFiredAt: T0 + 7 },
      { direction: "above", price: 100, id: "z", createdAt: 1, symbol: "C", lastFiredAt: T0 + 7 },
    ];
    expect(host.store.get(KEY)).toBe(JSON.stringify(expected));
    expect(marked).toEqual([expected[0], expected[1], { ...expected[2], lastFiredAt: undefined }]);
    marked[0].symbol = "changed";
    expect(loadAlerts()).toEqual(expected);
  });

  const x = '{"symbol":"A","direction":"above","price":1,"id":"x","createdAt":1}';
  const xFired = `${x.slice(0, -1)},"lastFiredAt":${T0}}`;
  it.each([
    ["entries it does not read stay", `[null,${x},5]`, `[null,${xFired},5]`],
    [
      "a copy of the record inside another is left alone",
      `[{"symbol":"B","direction":"above","price":1,"id":"y","createdAt":1,"copy":${x}},${x}]`,
      `[{"symbol":"B","direction":"above","price":1,"id":"y","createdAt":1,"copy":${x}},${xFired}]`,
    ],
    [
      "a text laid out otherwise is written afresh",
      `[ ${x.replaceAll(",", ", ")} ]`,
      `[${xFired}]`,
    ],
  ])("a marking changes only the marked records' texts: %s", (_, stored, written) => {
    host.store.set(KEY, stored);
    markAlertFired("x");
    expect(host.store.get(KEY)).toBe(written);
  });

  it.each([
    ["nothing stored", undefined],
    ["text that is not JSON", "[{"],
    ["an object", '{"symbol":"A"}'],
    ["the JSON null", "null"],
  ])("reads %s as no alerts", (_, text) => {
    if (text !== undefined) host.store.set(KEY, text);
    expect(loadAlerts()).toEqual([]);
  });

  it("skips entries that are not alert records", () => {
    host.store.set(
      KEY,
      '[null,5,{"price":1},{"symbol":"A","direction":"above","price":1,"id":"i","createdAt":1}]',
    );
    expect(loadAlerts().map((a) => a.symbol)).toEqual(["A"]);
  });
});

describe("checkAlerts", () => {
  it("with no alerts asks for no permission and sends no request", async () => {
    await checkAlerts();
    expect(host.permissionQueries + host.permissionRequests).toBe(0);
    expect(host.requests).toHaveLength(0);
  });

  it.each(["denied", "prompt", "default"])(
    "ends before any request when permission is %s",
    async (answer) => {
      storeAlerts({ symbol: "AAPL" });
      host.permissionGranted = false;
      host.permissionAnswer = answer;
      await checkAlerts();
      expect(host.permissionRequests).toBe(1);
      expect(host.requests).toHaveLength(0);
      expect(host.notifications).toHaveLength(0);
    },
  );

  it("sends each symbol once in one request and fires every alert that holds", async () => {
    storeAlerts(
      { symbol: "AAPL", direction: "above", price: 100 },
      { symbol: "MSFT", direction: "below", price: 100 },
      { symbol: "AAPL", direction: "below", price: 100 },
      { symbol: "AAPL", direction: "above", price: 100.01 },
      { symbol: "^GSPC", direction: "sideways", price: 5000 },
    );
    host.answer = () => quotes({ AAPL: 100, MSFT: 100, "^GSPC": 4999 });
    await checkAlerts();
    expect(host.requests.map(pathOf)).toEqual(["/api/quote/batch?symbols=AAPL,MSFT,%5EGSPC"]);
    expect(titles()).toEqual([
      "AAPL above 100",
      "MSFT below 100",
      "AAPL below 100",
      "^GSPC sideways 5000",
    ]);
    expect(loadAlerts().map((a) => a.lastFiredAt)).toEqual([T0, T0, T0, undefined, T0]);
  });

  it("writes the title with the target as stored and the price with two decimals", async () => {
    storeAlerts(
      { symbol: "AAPL", price: 150 },
      { symbol: "KO", price: 0.1 + 0.2, direction: "below" },
    );
    host.answer = () => quotes({ AAPL: 151, KO: 0.125 });
    await checkAlerts();
    expect(host.notifications).toEqual([
      { title: "AAPL above 150", body: "Now 151.00 \u2014 alert triggered.", symbol: "AAPL" },
      {
        title: "KO below 0.30000000000000004",
        body: "Now 0.13 \u2014 alert triggered.",
        symbol: "KO",
      },
    ]);
  });

  it("finds the quote of a symbol stored in lower case", async () => {
    storeAlerts({ symbol: "nvda" });
    host.answer = () => quotes({ NVDA: 120 });
    await checkAlerts();
    expect(titles()).toEqual(["nvda above 100"]);
    expect(host.notifications[0]?.symbol).toBe("NVDA");
  });

  it("skips only the alerts whose symbol has no price", async () => {
    storeAlerts({ symbol: "A" }, { symbol: "B" }, { symbol: "C" });
    host.answer = () => quotes({ A: null, C: 200 });
    await checkAlerts();
    expect(titles()).toEqual(["C above 100"]);
  });

  it("fires nothing when the quote request fails", async () => {
    storeAlerts({ symbol: "A" });
    host.answer = () => jsonReply(500, { error: "upstream" });
    await checkAlerts();
    expect(host.notifications).toHaveLength(0);
    expect(loadAlerts()[0].lastFiredAt).toBeUndefined();
  });

  it.each([
    ["3 h 59 min after", ALERT_COOLDOWN_MS - 60_000, false],
    ["1 ms short of four hours after", ALERT_COOLDOWN_MS - 1, false],
    ["exactly four hours after", ALERT_COOLDOWN_MS, true],
    ["a day after", 86_400_000, true],
  ])("notifies a fired alert again only after the cool-down: %s", async (_, elapsed, fires) => {
    storeAlerts({ symbol: "A", lastFiredAt: T0 });
    vi.setSystemTime(T0 + elapsed);
    host.answer = () => quotes({ A: 200 });
    await checkAlerts();
    expect(host.notifications).toHaveLength(fires ? 1 : 0);
  });

  it("treats a lastFiredAt of zero as never fired", async () => {
    storeAlerts({ symbol: "A", lastFiredAt: 0 });
    host.answer = () => quotes({ A: 200 });
    await checkAlerts();
    expect(host.notifications).toHaveLength(1);
  });

  it("evaluates the alerts as stored when the quotes arrive", async () => {
    storeAlerts({ symbol: "A", id: "gone" }, { symbol: "A", id: "kept" });
    let answer!: (reply: HttpReply) => void;
    host.answer = () => new Promise((resolve) => (answer = resolve));
    const pass = checkAlerts();
    await vi.advanceTimersByTimeAsync(0);
    deleteAlert("gone");
    createAlert("B", "above", 1);
    answer(quotes({ A: 200 }));
    await pass;
    expect(titles()).toEqual(["A above 100"]);
    expect(loadAlerts().map((a) => [a.id === "kept" || a.symbol, a.lastFiredAt])).toEqual([
      [true, T0],
      ["B", undefined],
    ]);
  });

  it("fires from the list as another writer left it, whatever that writer changed", async () => {
    host.answer = () => quotes({ A: 200, B: 200, C: 200, D: 200 });
    storeAlerts({ symbol: "A" }, { symbol: "B", price: 300 }, { symbol: "C", price: 300 });
    await checkAlerts();
    expect(titles()).toEqual(["A above 100"]);
    // Made from the marked list: B's target lowered into reach, C removed, D added and A moved.
    const [a, b] = JSON.parse(host.store.get(KEY) ?? "") as Alert[];
    const d: Alert = { symbol: "D", direction: "above", price: 100, id: "d", createdAt: 2 };
    host.store.set(KEY, JSON.stringify([{ ...b, price: 150 }, d, a]));
    vi.setSystemTime(T0 + 1000);
    host.notifications.length = 0;
    await checkAlerts();
    expect(titles()).toEqual(["B above 150", "D above 100"]);
    const marked = [
      { ...b, price: 150, lastFiredAt: T0 + 1000 },
      { ...d, lastFiredAt: T0 + 1000 },
      a,
    ];
    expect(host.store.get(KEY)).toBe(JSON.stringify(marked));
    expect(loadAlerts()).toEqual(marked);
  });

  it("notifies an alert once when two passes overlap", async () => {
    storeAlerts({ symbol: "A" });
    const answers: ((reply: HttpReply) => void)[] = [];
    host.answer = () => new Promise((resolve) => answers.push(resolve));
    const first = checkAlerts();
    const second = checkAlerts();
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toHaveLength(2);
    answers[1](quotes({ A: 200 }));
    answers[0](quotes({ A: 200 }));
    await Promise.all([first, second]);
    expect(host.notifications).toHaveLength(1);
  });

  it("marks every alert of a pass in one store write", async () => {
    storeAlerts({ symbol: "A" }, { symbol: "B" }, { symbol: "C" }, { symbol: "D" });
    host.answer = () => quotes({ A: 200, B: 50, C: 200, D: 200 });
    const writes = countWrites(() => false);
    await checkAlerts();
    expect(writes()).toBe(1);
    expect(titles()).toEqual(["A above 100", "C above 100", "D above 100"]);
    const stored = loadAlerts();
    expect(stored.map((a) => a.lastFiredAt)).toEqual([T0, undefined, T0, T0]);
    // The store is given the three marked records alone, each in place of its old text.
    expect(host.edits).toHaveLength(1);
    expect(host.edits[0].edits.map((edit) => JSON.parse(edit.inserted))).toEqual([
      stored[0],
      stored[2],
      stored[3],
    ]);
  });

  it("keeps the markings written before the store refused one", async () => {
    storeAlerts({ symbol: "A" }, { symbol: "B" }, { symbol: "C" });
    host.answer = () => quotes({ A: 200, B: 200, C: 200 });
    // The write of all three markings at once, then the second of one at a time.
    countWrites((writes) => writes === 1 || writes === 3);
    await checkAlerts();
    expect(titles()).toEqual(["A above 100", "B above 100"]);
    expect(loadAlerts().map((a) => a.lastFiredAt)).toEqual([T0, undefined, undefined]);
  });

  it("ends the pass at an alert whose marking the store refuses, after its notification", async () => {
    storeAlerts({ symbol: "A" }, { symbol: "B" });
    host.answer = () => quotes({ A: 200, B: 200 });
    host.failStoreWrites = true;
    await expect(checkAlerts()).resolves.toBeUndefined();
    expect(titles()).toEqual(["A above 100"]);
  });
});

describe("crossing and percent alerts", () => {
  // One pass per price, a minute apart; the titles notified after each.
  async function passes(
    alert: Partial<Alert>,
    prices: readonly number[],
    stepMs = 60_000,
  ): Promise<string[][]> {
    storeAlerts({ symbol: "AAPL", ...alert });
    const seen: string[][] = [];
    for (const price of prices) {
      host.notifications.length = 0;
      host.answer = () => quotes({ AAPL: price });
      await checkAlerts();
      seen.push(titles());
      vi.advanceTimersByTime(stepMs);
    }
    return seen;
  }

  it.each([
    {
      why: "above its target from the start: waits for a price below, then fires on the way up",
      alert: { direction: "crossesAbove", price: 100 },
      prices: [105, 103, 99, 100],
      fires: [false, false, false, true],
    },
    {
      why: "below its target from the start: fires at the first price at the target",
      alert: { direction: "crossesAbove", price: 100 },
      prices: [90, 100, 101],
      fires: [false, true, false],
    },
    {
      why: "crossing below mirrors it",
      alert: { direction: "crossesBelow", price: 100 },
      prices: [95, 101, 100.5, 100],
      fires: [false, false, false, true],
    },
    {
      why: "made beside a known price already beyond: the first pass does not fire",
      alert: { direction: "crossesAbove", price: 1, side: "above" as const },
      prices: [304, 310],
      fires: [false, false],
    },
    {
      why: "made beside a known price short of it: the first pass beyond fires",
      alert: { direction: "crossesAbove", price: 100, side: "below" as const },
      prices: [100],
      fires: [true],
    },
    {
      why: "the first rule, for stored alerts of the first format, fires on every holding price",
      alert: { direction: "above", price: 1 },
      prices: [304],
      fires: [true],
    },
  ])("$why", async ({ alert, prices, fires }) => {
    const seen = await passes(alert, prices);
    expect(seen.map((t) => t.length > 0)).toEqual(fires);
  });

  it("says a crossing alert waits while the price is already beyond its target", async () => {
    expect(waitingText(createAlert("aapl", "crossesAbove", 1, 304)[0])).toBe(
      "waiting: price already above",
    );
    expect(waitingText(createAlert("aapl", "crossesBelow", 500, 304)[1])).toBe(
      "waiting: price already below",
    );
    expect(waitingText(createAlert("aapl", "crossesAbove", 500, 304)[2])).toBeUndefined();
    expect(waitingText(createAlert("aapl", "crossesAbove", 500)[3])).toBeUndefined();
    host.answer = () => quotes({ AAPL: 600 });
    await checkAlerts();
    const [first, second, third, fourth] = loadAlerts();
    expect([first, second].map(waitingText)).toEqual(["waiting: price already above", undefined]);
    expect(third.lastFiredAt).toBe(T0);
    expect(waitingText(fourth)).toBe("waiting: price already above");
    expect(titles()).toEqual(["AAPL crosses above 500"]);
  });

  it("fires a crossing once per crossing and at most once in the cooldown", async () => {
    const hour = 60 * 60 * 1000;
    const seen = await passes(
      { direction: "crossesAbove", price: 100 },
      [90, 110, 90, 110, 90, 110],
      hour,
    );
    // Crossings at 1 h, 3 h and 5 h: the one at 3 h falls in the first's four hours.
    expect(seen.map((t) => t.length)).toEqual([0, 1, 0, 0, 0, 1]);
    expect(seen[1]).toEqual(["AAPL crosses above 100"]);
  });

  it("stores a side only when it changes, so a quiet pass writes nothing", async () => {
    storeAlerts({ symbol: "AAPL", direction: "crossesAbove", price: 100 });
    host.answer = () => quotes({ AAPL: 90 });
    await checkAlerts();
    expect(loadAlerts()[0].side).toBe("below");
    const write = host.storeSetItem.bind(host);
    let writes = 0;
    host.storeSetItem = (key, value) => {
      ++writes;
      write(key, value);
    };
    await checkAlerts();
    expect(writes).toBe(0);
  });

  it("fires a percent move once per trading day, either way", async () => {
    storeAlerts({ symbol: "AAPL", direction: "moves", price: 3 });
    const day = (d: number) => Date.UTC(2026, 0, d, 15, 0, 0) / 1000;
    const steps: [number, number][] = [
      [2.9, day(5)],
      [3, day(5)],
      [4.5, day(5)],
      [-4.5, day(5)],
      [-3.2, day(6)],
      [-3.2, day(6)],
    ];
    const fired: string[][] = [];
    for (const [pct, time] of steps) {
      host.notifications.length = 0;
      host.answer = () =>
        jsonReply(200, {
          quotes: [
            {
              symbol: "AAPL",
              regularMarketPrice: 300,
              regularMarketChangePercent: pct,
              regularMarketTime: time,
            },
          ],
        });
      await checkAlerts();
      fired.push(titles());
      vi.advanceTimersByTime(60_000);
    }
    const once = ["AAPL moves \u00b13 % on the day"];
    expect(fired).toEqual([[], once, [], [], once, []]);
    expect(loadAlerts()[0].firedDay).toBe("2026-01-06");
  });

  it("names every kind in its row and notification", () => {
    const text = (direction: string, price: number) => conditionText({ direction, price });
    expect(text("crossesAbove", 150)).toBe("crosses above 150");
    expect(text("crossesBelow", 0.5)).toBe("crosses below 0.5");
    expect(text("above", 150)).toBe("is above 150");
    expect(text("below", 150)).toBe("is below 150");
    expect(text("moves", 2.5)).toBe("moves \u00b12.5 % on the day");
  });
});

describe("onAlertPass", () => {
  it("tells each pass's quotes once its firings are stored, and nothing once stopped", async () => {
    storeAlerts({ symbol: "AAPL", direction: "above", price: 100 });
    host.answer = () => quotes({ AAPL: 150 });
    const seen: { prices: (number | null | undefined)[] | undefined; fired: boolean }[] = [];
    const stop = onAlertPass((reply) =>
      seen.push({
        prices: reply?.map((quote) => quote.regularMarketPrice),
        fired: typeof loadAlerts()[0].lastFiredAt === "number",
      }),
    );
    await checkAlerts();
    host.answer = () => jsonReply(503, {});
    await checkAlerts();
    stop();
    await checkAlerts();
    expect(seen).toEqual([
      { prices: [150], fired: true },
      { prices: undefined, fired: true },
    ]);
  });

  it("is not called by a pass that asks for no quotes", async () => {
    const listener = vi.fn();
    const stop = onAlertPass(listener);
    await checkAlerts();
    storeAlerts({ symbol: "AAPL" });
    host.permissionGranted = false;
    host.permissionAnswer = "denied";
    await checkAlerts();
    stop();
    expect(listener).not.toHaveBeenCalled();
  });
});

describe("refreshIntervalMs", () => {
  it.each([
    [5, 15_000],
    [-30, 15_000],
    [Number.NaN, 15_000],
    [15, 15_000],
    [60.5, 60_500],
    [1e12, 2 ** 31 - 1],
  ])("%s s gives %s ms", (seconds, ms) => {
    expect(refreshIntervalMs(seconds)).toBe(ms);
  });
});

describe("alert engine", () => {
  const passes = () => host.requests.length;

  beforeEach(() => {
    storeAlerts({ symbol: "A" });
    host.answer = () => quotes({ A: 1 });
  });

  it.each([
    [5, 15_000],
    [15, 15_000],
    [60, 60_000],
  ])(
    "with refreshSeconds %s checks at once and then every %s ms",
    async (refreshSeconds, interval) => {
      host.store.set(
        "tarnvale:settings",
        JSON.stringify({ apiBase: "http://svc.test", refreshSeconds }),
      );
      startAlertEngine();
      await vi.advanceTimersByTimeAsync(0);
      expect(passes()).toBe(1);
      await vi.advanceTimersByTimeAsync(interval - 1);
      expect(passes()).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(passes()).toBe(2);
      await vi.advanceTimersByTimeAsync(interval);
      expect(passes()).toBe(3);
    },
  );

  it("keeps an interval too long for a timer from collapsing into a storm of passes", async () => {
    host.store.set(
      "tarnvale:settings",
      JSON.stringify({ apiBase: "http://svc.test", refreshSeconds: 1e9 }),
    );
    startAlertEngine();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(passes()).toBe(1);
  });

  it("keeps one timer across restarts and none after a stop", async () => {
    startAlertEngine();
    startAlertEngine();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(passes()).toBe(3);
    stopAlertEngine();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(passes()).toBe(3);
  });
});
