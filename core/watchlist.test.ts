import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostForTests } from "./host";
import { type TestHost, installTestHost } from "./testHost";
import { DEFAULT_WATCHLIST, loadLocalWatchlist } from "./watchlist";

const KEY = "tarnvale:watchlist";
let host: TestHost;
beforeEach(() => {
  host = installTestHost();
});
afterEach(() => setHostForTests(null));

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

  it("reads the stored symbols in their normal form with later repeats dropped", () => {
    host.store.set(KEY, '["nvda"," AAPL","Nvda","aapl","not one","ko"]');
    expect(loadLocalWatchlist()).toEqual(["NVDA", "AAPL", "not one", "KO"]);
  });
});
