import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  chartPreferencesFrom,
  loadChartPreferences,
  saveChartPreferences,
} from "./chartPreferences";
import { setHostForTests } from "./host";
import { SETTINGS_KEY, loadSettings } from "./store";
import { TestHost } from "./testHost";

let host: TestHost;
beforeEach(() => {
  host = new TestHost();
  setHostForTests(host);
});
afterEach(() => setHostForTests(null));

describe("chart preferences", () => {
  it.each([
    ["nothing stored", undefined, { kind: "line", volume: false, overlays: [], log: false }],
    ["not a record", "candles", { kind: "line", volume: false, overlays: [], log: false }],
    [
      "candles without a volume choice draw volume",
      { kind: "candles" },
      { kind: "candles", volume: true, overlays: [], log: false },
    ],
    [
      "a volume turned off stays off",
      { kind: "bars", volume: false, log: true },
      { kind: "bars", volume: false, overlays: [], log: true },
    ],
    [
      "unknown kinds and averages are dropped, the others kept in their order",
      { kind: "heikin", overlays: ["ema20", "rsi", 7, "sma20"], log: "yes" },
      { kind: "line", volume: false, overlays: ["sma20", "ema20"], log: false },
    ],
  ])("reads %s", (_, stored, expected) => {
    expect(chartPreferencesFrom(stored)).toEqual(expected);
  });

  it("keeps the choice with the settings, leaving the other settings as they were", () => {
    host.store.set(SETTINGS_KEY, JSON.stringify({ apiBase: "http://localhost:3000", theme: "x" }));
    saveChartPreferences({ kind: "area", volume: true, overlays: ["sma50"], log: false });
    expect(loadChartPreferences()).toEqual({
      kind: "area",
      volume: true,
      overlays: ["sma50"],
      log: false,
    });
    expect(loadSettings()).toMatchObject({ apiBase: "http://localhost:3000", theme: "x" });
  });

  it("loses only the memory of a choice the store refuses", () => {
    host.failStoreWrites = true;
    expect(() =>
      saveChartPreferences({ kind: "bars", volume: true, overlays: [], log: false }),
    ).not.toThrow();
    expect(loadChartPreferences().kind).toBe("line");
  });
});
