// The portfolio through a service that goes away and comes back: its values stay, dimmed and marked
// with the time they were current; opened while the service is away it shows no zeros; it recovers
// by itself.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  PAGE_WAIT_MS,
  REFRESH_SECONDS,
  TIMEOUT,
  account,
  clock,
  everything,
  expectDimmed,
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

describe("portfolio", () => {
  const card = (app, label) =>
    app.text({
      css: ".summary-card-value",
      within: { css: ".summary-card", has: { css: ".panel-header-label", text: label } },
    });
  const cards = async (app) => {
    const out = [];
    for (const label of ["Market value", "Cost basis", "Unrealized P/L", "Positions"])
      out.push(await card(app, label));
    return out;
  };
  const priced = (app) =>
    app.waitUntil(() => {
      const rows = [...document.querySelectorAll(".portfolio-page tbody tr")];
      return rows.length === 2 && rows.every((row) => /\d/.test(row.children[3].textContent));
    });

  it(
    "refreshes its prices in one request, keeps its values through a lost service, marked, and recovers",
    TIMEOUT,
    async () => {
      const store = await account(stack, {
        holdings: [
          ["AAPL", 10, 100],
          ["MSFT", 2, 300],
        ],
      });
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS, store });
      await app.waitFor(".account-name");
      await nav(app, "Portfolio");
      await priced(app);
      const batches = () =>
        stack.api.requests.filter((path) => path.startsWith("/api/quote/batch?symbols=AAPL,MSFT,"));
      const holdingsLoads = () =>
        stack.api.requests.filter((path) => path === "/api/portfolio/holdings").length;
      const first = batches().length;
      const loads = holdingsLoads();
      await waitUntil("a refresh", async () => batches().length > first, PAGE_WAIT_MS);
      assert.equal(new Set(batches()).size, 1, "one request of the same symbols");
      assert.equal(holdingsLoads(), loads, "a refresh asks only for prices");

      stack.api.drop(everything);
      const before = await cards(app);
      const times = [await clock(app)];
      await app.waitFor({ css: ".stale-mark", within: ".portfolio-page" }, PAGE_WAIT_MS);
      times.push(await clock(app));
      await expectStaleMark(app, ".portfolio-page .page-header", times, 1_000);
      await expectStaleMark(app, { css: ".panel-header", text: "Holdings" }, times, 1_000);
      assert.deepEqual(await cards(app), before);
      assert.ok(!before[0].includes("—") && before[0] !== "$0.00", before[0]);
      await expectDimmed(app, ".summary-card-value", "summary values");
      await expectDimmed(app, ".portfolio-page tbody td:nth-child(4)", "holding prices");
      await app.screenshot("freshness-portfolio-stale");

      // Opened afresh while the service is away: nothing was ever loaded, so nothing reads 0.
      await nav(app, "Markets");
      await nav(app, "Portfolio");
      await app.waitFor({ css: ".portfolio-failure", text: "Failed to load portfolio" });
      assert.deepEqual(await cards(app), Array(4).fill("—"));
      assert.equal(await app.text(".portfolio-count"), "—");
      await app.screenshot("freshness-portfolio-never-loaded");

      stack.api.heal();
      await priced(app);
      await waitUntil(
        "the totals",
        async () => (await card(app, "Market value")) !== "—",
        PAGE_WAIT_MS,
      );
      assert.equal(await app.count(".stale-mark"), 0);
      await app.close();
    },
  );
});
