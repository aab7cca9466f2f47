import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostForTests } from "./host";
import { rawNumber } from "./records";
import {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  apiBaseUrl,
  loadSettings,
  readJson,
  saveSettings,
  writeJson,
} from "./store";
import { TestHost } from "./testHost";

let host: TestHost;
beforeEach(() => {
  host = new TestHost();
  setHostForTests(host);
});
afterEach(() => setHostForTests(null));

describe("readJson and writeJson", () => {
  it.each([
    ["an absent key", undefined, "fallback"],
    ["the empty text", "", "fallback"],
    ["text that is not JSON", "{oops", "fallback"],
    ["the JSON null", "null", null],
    ["a stored value of another shape", "[1,2]", [1, 2]],
  ])("reads %s", (_, stored, expected) => {
    if (stored !== undefined) host.store.set("tarnvale:x", stored);
    expect(readJson("tarnvale:x", "fallback")).toEqual(expected);
  });

  it("returns the fallback when the store cannot be read", () => {
    host.failStoreReads = true;
    expect(readJson("tarnvale:x", 7)).toBe(7);
  });

  it("writes compact JSON and lets a refused write reach the caller", () => {
    writeJson("tarnvale:x", { a: [1, "b"], c: null });
    expect(host.store.get("tarnvale:x")).toBe('{"a":[1,"b"],"c":null}');
    host.failStoreWrites = true;
    expect(() => writeJson("tarnvale:x", 1)).toThrow(
      expect.objectContaining({ name: "QuotaExceededError" }),
    );
  });
});

describe("loadSettings", () => {
  it("uses the build's default origin and 30 seconds", () => {
    expect(DEFAULT_SETTINGS.apiBase).toBe(__TARNVALE_DEFAULT_ORIGIN__);
    expect(DEFAULT_SETTINGS.apiBase).toMatch(/^https:\/\/[^/]+$/);
  });

  it.each([
    ["nothing stored", undefined, DEFAULT_SETTINGS],
    ["only refreshSeconds", '{"refreshSeconds":60}', { ...DEFAULT_SETTINGS, refreshSeconds: 60 }],
    ["text that is not JSON", "{apiBase:", DEFAULT_SETTINGS],
    ["a JSON value that is not an object", "[1]", DEFAULT_SETTINGS],
    ["the JSON null", "null", DEFAULT_SETTINGS],
    [
      "fields of the wrong type",
      '{"apiBase":5,"refreshSeconds":"60","appearance":"blue","increaseContrast":"yes"}',
      DEFAULT_SETTINGS,
    ],
    [
      "a full record with an extra field",
      '{"apiBase":"http://localhost:3000","refreshSeconds":15,"appearance":"system","increaseContrast":true,"theme":"dark"}',
      {
        apiBase: "http://localhost:3000",
        refreshSeconds: 15,
        appearance: "system",
        increaseContrast: true,
        theme: "dark",
      },
    ],
  ])("with %s", (_, stored, expected) => {
    if (stored !== undefined) host.store.set(SETTINGS_KEY, stored);
    expect(loadSettings()).toEqual(expected);
  });

  it("returns the defaults when the store cannot be read", () => {
    host.failStoreReads = true;
    expect(loadSettings()).toEqual(DEFAULT_SETTINGS);
  });
});

describe("saveSettings", () => {
  it("merges the patch over the stored record and keeps unknown fields", () => {
    host.store.set(SETTINGS_KEY, '{"apiBase":"http://localhost:3000","layout":{"a":1}}');
    const saved = saveSettings({ refreshSeconds: 45 });
    expect(saved).toEqual({
      ...DEFAULT_SETTINGS,
      apiBase: "http://localhost:3000",
      refreshSeconds: 45,
      layout: { a: 1 },
    });
    expect(loadSettings()).toEqual(saved);
    expect(JSON.parse(host.store.get(SETTINGS_KEY)!)).toEqual(saved);
  });

  it("starts from the defaults on an empty store", () => {
    expect(saveSettings({ apiBase: "http://localhost:3000/" })).toEqual({
      ...DEFAULT_SETTINGS,
      apiBase: "http://localhost:3000/",
    });
  });

  it("lets a refused write reach the caller and stores nothing", () => {
    host.failStoreWrites = true;
    expect(() => saveSettings({ refreshSeconds: 60 })).toThrow();
    expect(host.store.has(SETTINGS_KEY)).toBe(false);
  });
});

describe("apiBaseUrl", () => {
  it.each([
    ["http://localhost:3000", "http://localhost:3000"],
    ["http://localhost:3000/", "http://localhost:3000"],
    ["http://localhost:3000//", "http://localhost:3000/"],
    ["", ""],
  ])("turns %j into %j", (apiBase, expected) => {
    host.store.set(SETTINGS_KEY, JSON.stringify({ apiBase }));
    expect(apiBaseUrl()).toBe(expected);
  });

  it("reads the store on every call", () => {
    host.store.set(SETTINGS_KEY, '{"apiBase":"http://a.test"}');
    expect(apiBaseUrl()).toBe("http://a.test");
    host.store.set(SETTINGS_KEY, '{"apiBase":"http://b.test"}');
    expect(apiBaseUrl()).toBe("http://b.test");
  });
});

describe("rawNumber", () => {
  it.each([
    ["a number", 12.5, 12.5],
    ["a wrapped number with other fields", { raw: 12.5, fmt: "12.50" }, 12.5],
    ["not-a-number", Number.NaN, Number.NaN],
    ["a wrapped text", { raw: "12.5" }, undefined],
    ["an empty record", {}, undefined],
    ["null", null, undefined],
    ["absent", undefined, undefined],
    ["a text", "12.5", undefined],
  ])("reads %s", (_, value, expected) => {
    expect(rawNumber(value)).toBe(expected);
  });
});
