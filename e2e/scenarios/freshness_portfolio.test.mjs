// The portfolio through a service that goes away and comes back: its values stay, dimmed and marked
// with the time they were current; opened while the service is away it shows no zeros; it recovers
// by itself. A refresh by the user (Ctrl+R) during the outage asks again in place and keeps them.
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
  expectStaleMark,
  nav,
} from "../freshness.mjs";
import { startStack, waitUntil } from "../harness.mjs";
import { portfolioSettled } from "../portfolio.mjs";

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
  const priced = (app, timeoutMs) =>
    waitUntil(
      "both holdings priced",
      () =>
        app.evaluate(() => {
          const rows = [...document.querySelectorAll(".portfolio-page tbody tr")];
          return rows.length === 2 && rows.every((row) => /\d/.test(row.children[3].textContent));
        }),
      timeoutMs,
    );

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
      await accountChecked(stack);
      await nav(app, "Portfolio");
      await priced(app);
      const batches = () =>
        stack.api.requests.filter((path) => path.startsWith("/api/quote/batch?symbols=AAPL,MSFT,"));
      const holdingsLoads = () =>
        stack.api.requests.filter((path) => path === "/api/portfolio/holdings").length;
      const first = batches().length;
      const loads = holdingsLoads();
      // The refreshes answer AAPL at a price of the test's own: once the page shows it, the
      // figures are a refresh's, and any answer still on its way changes none of them.
      const [asked] = batches();
      const { quotes } = await stack.service(asked);
      const aapl = quotes.find((quote) => quote.symbol === "AAPL");
      const refreshed = Math.round(aapl.regularMarketPrice * 150) / 100;
      stack.api.answer((path) =>
        path === asked
          ? {
              quotes: quotes.map((quote) =>
                quote === aapl ? { ...quote, regularMarketPrice: refreshed } : quote,
              ),
            }
          : undefined,
      );
      await waitUntil(
        "a refresh's AAPL price",
        () =>
          app.evaluate(
            (price) =>
              [...document.querySelectorAll(".portfolio-page tbody tr")].some(
                (row) =>
                  row.children[0].textContent === "AAPL" &&
                  row.children[3].textContent.replace(/,/g, "") === price,
              ),
            `$${refreshed.toFixed(2)}`,
          ),
        2 * PAGE_WAIT_MS,
      );
      assert.ok(batches().length > first, "a refresh");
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

      // The page loads again at its next refresh, which may be most of an interval away.
      stack.api.heal();
      await priced(app, PAGE_WAIT_MS);
      await waitUntil(
        "the totals",
        async () => (await card(app, "Market value")) !== "—",
        PAGE_WAIT_MS,
      );
      assert.equal(await app.count(".stale-mark"), 0);
      await app.close();
    },
  );

  it(
    "asks again in place on Ctrl+R, keeping its values marked while the service is away",
    TIMEOUT,
    async () => {
      const store = await account(stack, {
        holdings: [
          ["AAPL", 10, 100],
          ["MSFT", 2, 300],
        ],
      });
      // The page's own refresh comes too late to be the one seen here.
      const app = await stack.open({ refreshSeconds: 600, store });
      await app.waitFor(".account-name");
      await accountChecked(stack);
      await nav(app, "Portfolio");
      await priced(app);
      const before = await cards(app);
      assert.ok(!before[0].includes("—"), before[0]);
      // A mark on the page's own element: a page made afresh would not carry it.
      await app.evaluate(() => {
        document.querySelector(".portfolio-page").dataset.e2eKept = "yes";
      });
      const asked = () => stack.api.requests.filter((path) => path === "/api/portfolios").length;
      // The transactions come on their own, after the prices perhaps: the service goes only once
      // every answer of the first load is drawn, or the page would rightly say what it never got.
      await portfolioSettled(app);

      stack.api.drop(everything);
      const times = [await clock(app)];
      const askedBefore = asked();
      await app.click(".app-header-route");
      await app.press("Control+r");
      await waitUntil("the portfolio asked again", async () => asked() > askedBefore, 5_000);
      await app.waitFor({ css: ".stale-mark", within: ".portfolio-page" });
      times.push(await clock(app));
      await expectStaleMark(app, ".portfolio-page .page-header", times, 1_000);
      await expectStaleMark(app, { css: ".panel-header", text: "Holdings" }, times, 1_000);
      assert.deepEqual(await cards(app), before);
      assert.equal(await app.count(".portfolio-failure"), 0);
      assert.equal(await app.count(".portfolio-page tbody tr"), 2);
      await expectDimmed(app, ".summary-card-value", "summary values");
      assert.equal(await app.attr(".portfolio-page", "data-e2e-kept"), "yes");
      await app.screenshot("freshness-portfolio-refresh-stale");

      // Healed, the next Ctrl+R brings current figures and the mark goes.
      stack.api.heal();
      const healedAt = stack.api.requests.length;
      await app.press("Control+r");
      await app.waitUntil(() => document.querySelector(".portfolio-page .stale-mark") === null);
      assert.ok(
        stack.api.requests.slice(healedAt).includes("/api/portfolios"),
        "the ledger was not read again",
      );
      await priced(app);
      assert.equal(await app.count(".stale-figures"), 0);
      assert.notEqual(await card(app, "Market value"), "—");
      assert.equal(await app.attr(".portfolio-page", "data-e2e-kept"), "yes");
      await app.close();
    },
  );
});
