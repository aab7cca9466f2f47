// The watchlist through a service that goes away and comes back, signed out and signed in: it keeps
// its prices, dimmed and marked with the time they were current, says no count it does not know,
// and recovers by itself.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  PAGE_WAIT_MS,
  REFRESH_SECONDS,
  TIMEOUT,
  account,
  accountChecked,
  clock,
  everything,
  expectDimmed,
  expectNotDimmed,
  expectStaleMark,
  nav,
} from "../freshness.mjs";
import { startStack, waitUntil } from "../harness.mjs";

let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

describe("watchlist", () => {
  const prices = (app) => app.texts(".watchlist-page tbody td:nth-child(3)");
  // All five rows of the local list, each with its price: before the page has drawn its rows there
  // are no cells, of which every one would have a price.
  const priced = (app) =>
    app.waitUntil(() => {
      const cells = [...document.querySelectorAll(".watchlist-page tbody td:nth-child(3)")];
      return cells.length === 5 && cells.every((cell) => /\d/.test(cell.textContent));
    });

  /** Records, in the page, any moment a price cell or the panel shows no figure. */
  const watchFlicker = (app) =>
    app.evaluate(() => {
      window.__blanks = [];
      const table = document.querySelector(".watchlist-page .panel");
      new MutationObserver(() => {
        const cells = [...table.querySelectorAll("tbody td:nth-child(3)")];
        if (cells.length === 0 || cells.some((cell) => cell.textContent === "—"))
          window.__blanks.push(table.textContent.slice(0, 80));
      }).observe(table, { subtree: true, childList: true, characterData: true });
    });

  it(
    "refreshes its prices at the user's interval in one request, without a blank, only while shown",
    TIMEOUT,
    async () => {
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS });
      await nav(app, "Watchlist");
      await priced(app);
      await watchFlicker(app);
      const batches = () =>
        stack.api.requests.filter(
          (path) => path === "/api/quote/batch?symbols=AAPL,MSFT,NVDA,GOOGL,TSLA",
        );
      const first = batches().length;
      await waitUntil("two refreshes", async () => batches().length >= first + 2, 2 * PAGE_WAIT_MS);
      assert.deepEqual(await app.evaluate(() => window.__blanks), []);

      await nav(app, "Alerts");
      const left = batches().length;
      await new Promise((done) => setTimeout(done, (REFRESH_SECONDS + 3) * 1000));
      assert.equal(batches().length, left, "a refresh after the page was left");
      await app.close();
    },
  );

  it(
    "keeps its last prices through a lost service, marked, counts what it knows, and recovers",
    TIMEOUT,
    async () => {
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS });
      await nav(app, "Watchlist");
      await priced(app);
      stack.api.drop(everything);
      const before = await prices(app);
      const subtitle = await app.text(".page-header-subtitle");
      const times = [await clock(app)];
      await app.waitFor({ css: ".stale-mark", within: ".watchlist-page" }, PAGE_WAIT_MS);
      times.push(await clock(app));
      await expectStaleMark(app, ".watchlist-page .panel-header", times, 1_000);
      assert.deepEqual(await prices(app), before);
      assert.equal(await app.text(".page-header-subtitle"), subtitle);
      assert.match(subtitle, /^5 SYMBOLS/);
      await expectDimmed(app, ".watchlist-page tbody td:nth-child(3)", "watchlist prices");
      await app.screenshot("freshness-watchlist-stale");

      stack.api.heal();
      await waitUntil(
        "the mark to go",
        async () => (await app.count(".stale-mark")) === 0,
        PAGE_WAIT_MS,
      );
      await expectNotDimmed(app, ".watchlist-page tbody td");
      await app.close();
    },
  );
});

describe("signed-in watchlist", () => {
  it(
    "says no count while its list cannot be loaded, and loads it by itself once it can",
    TIMEOUT,
    async () => {
      const store = await account(stack, { watchlist: ["AAPL", "MSFT"] });
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS, store });
      await app.waitFor(".account-name");
      await accountChecked(stack);
      stack.api.drop(everything);
      await nav(app, "Watchlist");
      await app.waitFor({ css: ".watchlist-failure", text: "Failed to load watchlist" });
      assert.match(await app.text(".page-header-subtitle"), /^— SYMBOLS\s*·\s*SYNCED/);

      // The page asks again a refresh after its failure, which came only a moment before the heal.
      stack.api.heal();
      await waitUntil(
        "the list loaded again",
        async () => (await app.count(".watchlist-page tbody tr")) === 2,
        PAGE_WAIT_MS,
      );
      assert.match(await app.text(".page-header-subtitle"), /^2 SYMBOLS/);
      await app.close();
    },
  );
});
