// Every figure on the quote page is the one it claims to be: a new symbol's page says it is
// loading over the old symbol's figures, a symbol without a quote draws none, prices refresh while
// the page is shown, and a service that fails leaves the last figures standing, marked with their
// time, until it is back.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { PAGE_WAIT_MS, REFRESH_SECONDS } from "../freshness.mjs";
import { startStack, waitUntil } from "../harness.mjs";

// Two refreshes at the shortest interval, with room for a loaded machine.
const TIMEOUT = { timeout: 120_000 };
// The chart's line colour.
const LINE = [0x34, 0xd3, 0x99];
const AS_OF = /^as of \d{2}:\d{2}$/;
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const priceText = (app) => app.text(".quote-price");
const isDimmed = (app, query) =>
  app.map(query, (node) => node.closest(".stale-figures") !== null).then(([dimmed]) => dimmed);
const markText = (app) => app.texts(".quote-main .stale-mark");

async function pick(app, symbol) {
  await app.fill(".symbol-search-field", symbol.toLowerCase());
  await app.click({
    css: ".symbol-search-row",
    has: { css: ".symbol-search-symbol", text: new RegExp(`^${symbol.replace(".", "\\.")}$`) },
  });
}

async function openQuote(symbol, options = {}) {
  const app = await stack.open(options);
  await app.waitFor(".markets-page");
  await pick(app, symbol);
  await waitForFigures(app, symbol);
  return app;
}

/** Waits until the page shows `symbol`'s own figures, not dimmed. */
async function waitForFigures(app, symbol) {
  await app.waitUntil((wanted) => {
    const price = document.querySelector(".quote-price");
    return (
      document.querySelector(".quote-symbol")?.textContent === wanted &&
      price !== null &&
      price.textContent !== "—" &&
      price.closest(".stale-figures") === null
    );
  }, symbol);
}

describe("a new symbol over a slow service", () => {
  it("says which symbol loads and marks the old figures as the old symbol's", TIMEOUT, async () => {
    const { token } = await stack.service("/api/register", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email: "slow@example.com", password: "correct horse" }),
    });
    await stack.service("/api/watchlist/items", {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify({ symbol: "SAP.DE" }),
    });
    const app = await openQuote("SAP.DE", { store: { "tarnvale:token": token } });
    await app.waitFor({ css: ".quote-watchlist-toggle", text: "\u2212 Watchlist" });
    const sapPrice = await priceText(app);
    assert.match(sapPrice, /^€/);

    // MSFT's answers and the membership check wait; the search does not.
    stack.api.hold((path) => path.includes("MSFT") || path.startsWith("/api/watchlist"));
    await pick(app, "MSFT");
    await app.waitFor({ css: ".quote-loading", text: "Loading MSFT…" });
    assert.equal(await app.text(".app-header-route"), "MSFT");
    assert.equal(await app.text(".quote-symbol"), "MSFT");
    assert.equal(await priceText(app), sapPrice);
    assert.equal(await isDimmed(app, ".quote-price"), true);
    assert.ok(Number(await app.style(".quote-price", "opacity")) < 1);
    assert.match((await markText(app))[0] ?? "", /^SAP\.DE\s*·\s*as of \d{2}:\d{2}$/);
    assert.ok(await app.count({ css: ".panel-header-label", text: "SAP.DE news" }));
    assert.equal(await app.attr(".quote-watchlist-toggle", "disabled"), "");
    assert.doesNotMatch(await app.text(".quote-watchlist-toggle"), /[+\u2212]/);
    await app.screenshot("quote-loading-over-previous");

    // A press on the disabled toggle sends nothing.
    const before = stack.api.requests.length;
    await app.click(".quote-watchlist-toggle");
    await new Promise((done) => setTimeout(done, 300));
    assert.deepEqual(stack.api.requests.slice(before), []);

    stack.api.release();
    await waitForFigures(app, "MSFT");
    assert.match(await priceText(app), /^\$/);
    assert.equal(await app.count(".quote-loading"), 0);
    assert.deepEqual(await markText(app), []);
    await app.waitFor({ css: ".quote-watchlist-toggle:enabled", text: "+ Watchlist" });
    assert.ok(await app.count({ css: ".panel-header-label", text: "MSFT news" }));
    await app.close();
  });
});

describe("a symbol without a quote", () => {
  it("says so and draws no figures", TIMEOUT, async () => {
    stack.api.answer((path) =>
      path === "/api/search?q=nosuch" ? { results: [{ symbol: "NOSUCH" }] } : undefined,
    );
    const app = await stack.open();
    await app.waitFor(".markets-page");
    await pick(app, "NOSUCH");
    await app.waitFor({ css: ".quote-unknown", text: "No quote for NOSUCH" });
    assert.ok(stack.api.requests.includes("/api/quote/NOSUCH"));
    for (const part of [".quote-price", ".range-bar", ".price-chart", ".quote-stat-grid"])
      assert.equal(await app.count(part), 0, part);
    const text = await app.text(".quote-page");
    assert.doesNotMatch(text, /USD|\$|—/);
    assert.equal(await app.text(".quote-watchlist-toggle"), "+ WATCHLIST");
    await app.screenshot("quote-unknown-symbol");
    await app.close();
  });
});

describe("live prices on the quote page", () => {
  const batchPath = (symbol) => `/api/quote/batch?symbols=${encodeURIComponent(symbol)}`;

  it(
    "refreshes the price in one batch per interval, and the 1D chart's last point",
    TIMEOUT,
    async () => {
      const app = await openQuote("AAPL", { refreshSeconds: REFRESH_SECONDS });
      await app.click({ css: ".quote-range", text: /^1d$/i });
      await waitUntil("the 1D chart", () =>
        stack.api.requests.includes("/api/quote/AAPL/chart?range=1d"),
      );
      await app.waitUntil(() => document.querySelector(".price-chart canvas") !== null);
      const plot = async () =>
        (await app.canvases(".price-chart", LINE)).reduce((a, b) =>
          b.width * b.height > a.width * a.height ? b : a,
        );
      await waitUntil("a drawn line", async () => (await plot()).matching > 100);
      const startPrice = await priceText(app);

      // Every text the price shows from now on: a refresh never blanks it.
      await app.evaluate(() => {
        window.priceTexts = [];
        const price = document.querySelector(".quote-price");
        new MutationObserver(() => window.priceTexts.push(price.textContent)).observe(price, {
          characterData: true,
          childList: true,
          subtree: true,
        });
      });
      // The next answer: a price far above the day's, at this moment.
      const { quote } = await stack.service("/api/quote/AAPL");
      const higher = Math.round(quote.regularMarketPrice * 150) / 100;
      stack.api.answer((path) =>
        path === batchPath("AAPL")
          ? {
              quotes: [
                { ...quote, regularMarketPrice: higher, regularMarketTime: Date.now() / 1000 },
              ],
            }
          : undefined,
      );
      const asked = stack.api.requests.length;
      // The page's refresh, an interval after it opened.
      await waitUntil(
        "the refreshed price",
        () =>
          app.evaluate(
            (old) => document.querySelector(".quote-price").textContent !== old,
            startPrice,
          ),
        PAGE_WAIT_MS,
      );
      const higherText = await priceText(app);
      assert.equal(higherText.replace(/,/g, ""), `$${higher.toFixed(2)}`);
      assert.deepEqual(stack.api.requests.slice(asked), [batchPath("AAPL")]);
      assert.deepEqual(
        await app.evaluate(() => window.priceTexts),
        [higherText],
        "the price showed something else on its way",
      );
      // The line now ends at its highest point: the new price is far above the rest of the day.
      let line;
      await waitUntil("the line to end at the new price", async () => {
        ({ line } = await plot());
        return line !== undefined && line.endTop <= line.top + 2;
      }).catch(() => assert.fail(`the line ends at ${JSON.stringify(line)}`));
      assert.deepEqual(await markText(app), []);
      await app.close();
    },
  );

  it(
    "keeps the last figures, marked with their time, while the service fails, and recovers",
    TIMEOUT,
    async () => {
      const app = await openQuote("AAPL", { refreshSeconds: REFRESH_SECONDS });
      const shownPrice = await priceText(app);
      stack.api.fail(() => true);
      // The page's refreshes come an interval apart, the first an interval after it opened.
      await app.waitFor(".quote-main .stale-mark", PAGE_WAIT_MS);
      assert.match((await markText(app))[0], AS_OF);
      assert.equal(await priceText(app), shownPrice);
      assert.equal(await isDimmed(app, ".quote-price"), true);
      assert.equal(await isDimmed(app, ".quote-stat-grid"), true);
      assert.equal(await app.count(".quote-chart-body.stale-figures"), 1);
      assert.equal(await app.count(".quote-loading"), 0);
      await app.screenshot("quote-stale");

      stack.api.heal();
      await waitUntil(
        "the mark to go",
        async () => (await app.count(".quote-main .stale-mark")) === 0,
        PAGE_WAIT_MS,
      );
      await waitForFigures(app, "AAPL");
      assert.equal(await app.count(".stale-figures"), 0);
      await app.close();
    },
  );
});
