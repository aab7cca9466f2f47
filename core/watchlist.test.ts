import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { setHostForTests } from "./host";
import { type TestHost, installTestHost, jsonReply, pathOf } from "./testHost";
import {
  DEFAULT_WATCHLIST,
  addLocalSymbol,
  addToWatchlist,
  isInWatchlist,
  loadLocalWatchlist,
  removeFromWatchlist,
  removeLocalSymbol,
  saveLocalWatchlist,
} from "./watchlist";

const KEY = "tarnvale:watchlist";
let host: TestHost;
beforeEach(() => {
  host = installTestHost();
});
afterEach(() => setHostForTests(null));

const stored = () => JSON.parse(host.store.get(KEY)!) as unknown;

describe("local list", () => {
  it.each([
    ["nothing stored", undefined],
    ["the empty text", ""],
    ["text that is not JSON", "[AAPL"],
    ["an object", '{"0":"AAPL"}'],
    ["an array with a non-text entry", '["AAPL",5]'],
  ])("reads %s as the default list without storing it", (_, text) => {
    if (text !== undefined) host.store.set(KEY, text);
    expect(loadLocalWatchlist()).toEqual([...DEFAULT_WATCHLIST]);
    expect(host.store.get(KEY)).toBe(text);
  });

  it("stores the rest of the defaults on the first removal, and an empty list once all are gone", () => {
    expect(removeLocalSymbol("tsla")).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL"]);
    expect(stored()).toEqual(["AAPL", "MSFT", "NVDA", "GOOGL"]);
    for (const symbol of ["AAPL", "MSFT", "NVDA", "GOOGL"]) removeLocalSymbol(symbol);
    expect(host.store.get(KEY)).toBe("[]");
    expect(loadLocalWatchlist()).toEqual([]);
  });

  it("adds upper-cased at the end and keeps a listed symbol in its place", () => {
    expect(addLocalSymbol("brk-b")).toEqual([...DEFAULT_WATCHLIST, "BRK-B"]);
    expect(addLocalSymbol("msft")).toEqual([...DEFAULT_WATCHLIST, "BRK-B"]);
    expect(stored()).toEqual([...DEFAULT_WATCHLIST, "BRK-B"]);
  });

  it("overwrites a stored text that is not JSON on the next change", () => {
    host.store.set(KEY, "garbage");
    expect(addLocalSymbol("X")).toEqual([...DEFAULT_WATCHLIST, "X"]);
    expect(stored()).toEqual([...DEFAULT_WATCHLIST, "X"]);
  });

  it("saves upper-cased with later repeats dropped", () => {
    saveLocalWatchlist(["nvda", "AAPL", "Nvda", "aapl", "ko"]);
    expect(stored()).toEqual(["NVDA", "AAPL", "KO"]);
  });

  it("rewrites the same list when removing a symbol that is not listed", () => {
    host.store.set(KEY, '["KO"]');
    expect(removeLocalSymbol("PEP")).toEqual(["KO"]);
    expect(host.store.get(KEY)).toBe('["KO"]');
  });

  it("lets a refused write reach the caller", async () => {
    host.failStoreWrites = true;
    expect(() => addLocalSymbol("X")).toThrow();
    await expect(addToWatchlist("X", false)).rejects.toThrow();
  });
});

describe("mode-aware operations", () => {
  it("works on the local list when signed out, without a request", async () => {
    await addToWatchlist("ko", false);
    expect(await isInWatchlist("Ko", false)).toBe(true);
    await removeFromWatchlist("kO", false);
    expect(await isInWatchlist("KO", false)).toBe(false);
    expect(await isInWatchlist("aapl", false)).toBe(true);
    expect(host.requests).toHaveLength(0);
  });

  it("sends the upper-cased symbol to the service when signed in and leaves the local list alone", async () => {
    host.store.set("tarnvale:token", "t");
    host.answer = () => jsonReply(200, {});
    await addToWatchlist("brk.b", true);
    await removeFromWatchlist("brk.b", true);
    expect(host.requests.map((r) => [r.method, pathOf(r), r.body])).toEqual([
      ["POST", "/api/watchlist/items", '{"symbol":"BRK.B"}'],
      ["DELETE", "/api/watchlist/items?symbol=BRK.B", null],
    ]);
    expect(host.store.has(KEY)).toBe(false);
  });

  it("passes a service failure on when signed in", async () => {
    host.answer = () => jsonReply(401, { error: "Unauthorized" });
    await expect(addToWatchlist("AAPL", true)).rejects.toBeInstanceOf(ApiError);
    await expect(removeFromWatchlist("AAPL", true)).rejects.toBeInstanceOf(ApiError);
    expect(host.store.has(KEY)).toBe(false);
  });

  it.each<[string, () => ReturnType<TestHost["answer"]>, boolean]>([
    [
      "an item in another case",
      () => jsonReply(200, { items: [{ symbol: "msft" }, { symbol: "aapl" }] }),
      true,
    ],
    ["a list without it", () => jsonReply(200, { items: [{ symbol: "MSFT" }] }), false],
    ["an unreachable service", () => new Error("Could not resolve host"), false],
    ["a failure status", () => jsonReply(500, {}), false],
  ])("asks the service when signed in: %s", async (_, answer, expected) => {
    host.answer = answer;
    expect(await isInWatchlist("AAPL", true)).toBe(expected);
    expect(pathOf(host.requests[0])).toBe("/api/watchlist/items");
  });
});
