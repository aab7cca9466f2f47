import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { newPage, recordApi, screenshot, startStack } from "./harness.mjs";

const TIMEOUT = { timeout: 60_000 };
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

function headerText(page) {
  return page.locator(".app-header-route").innerText();
}

async function openDashboard(options = {}) {
  const page = await newPage(stack.browser, { apiBase: stack.apiBase, ...options });
  const requests = await recordApi(page, stack.apiBase);
  await page.goto(stack.appUrl);
  await page.locator(".markets-page").waitFor();
  return { page, requests };
}

async function searchAndPick(page, typed, symbol) {
  const field = page.locator(".symbol-search-field");
  await field.fill(typed);
  const row = page.locator(".symbol-search-row", {
    has: page.locator(".symbol-search-symbol", {
      hasText: new RegExp(`^${symbol.replace(".", "\\.")}$`),
    }),
  });
  await row.first().click();
}

/** Waits until the page shows `symbol` with the service's figures and a drawn chart. */
async function waitForQuote(page, symbol) {
  await page.waitForFunction((wanted) => {
    const shown = document.querySelector(".quote-symbol")?.textContent;
    const price = document.querySelector(".quote-price")?.textContent;
    return shown === wanted && price !== undefined && price !== "—";
  }, symbol);
  await page.locator(".price-chart canvas").first().waitFor();
}

function chartRequests(requests, symbol) {
  return requests.filter((path) =>
    path.startsWith(`/api/quote/${encodeURIComponent(symbol)}/chart`),
  );
}

async function selectedRange(page) {
  return page.locator(".quote-range[aria-pressed='true']").innerText();
}

async function waitForChartRequest(requests, path) {
  for (let i = 0; i < 100 && !requests.includes(path); i++)
    await new Promise((r) => setTimeout(r, 50));
  assert.ok(requests.includes(path), `no request ${path} in ${requests.join(", ")}`);
}

/** The chart's pixels, to see that a new load was drawn. */
function chartPixels(page) {
  return page.locator(".price-chart").screenshot();
}

async function waitForRedraw(page, before) {
  for (let i = 0; i < 40; i++) {
    if (!(await chartPixels(page)).equals(before)) return;
    await page.waitForTimeout(100);
  }
  assert.fail("the chart was not redrawn");
}

async function columns(locator) {
  const lefts = await locator.evaluateAll((nodes) =>
    nodes.map((node) => Math.round(node.getBoundingClientRect().left)),
  );
  return new Set(lefts).size;
}

describe("quote page", () => {
  it("opens from a dashboard tile with its data, chart and headlines", TIMEOUT, async () => {
    const { page, requests } = await openDashboard();
    const tile = page.locator(".index-tile").first();
    const symbol = await tile.locator(".index-tile-symbol").innerText();
    await tile.click();
    await waitForQuote(page, symbol);

    assert.equal(await headerText(page), symbol);
    assert.equal(await selectedRange(page), "1MO");
    assert.deepEqual(
      (await page.locator(".quote-range").allInnerTexts()).map((t) => t.toLowerCase()),
      ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"],
    );
    const enc = encodeURIComponent(symbol);
    for (const path of [
      `/api/quote/${enc}`,
      `/api/quote/${enc}/summary`,
      `/api/news?q=${enc}&limit=10`,
      `/api/quote/${enc}/chart?range=1mo`,
    ]) {
      assert.ok(requests.includes(path), `no request ${path}`);
    }
    assert.equal(await page.locator(".quote-stat-cell").count(), 12);
    assert.equal(
      await page.locator(".panel-header-label", { hasText: `${symbol} news` }).innerText(),
      `${symbol} NEWS`,
    );
    await page.close();
  });

  it(
    "opens from the search box, switches ranges and keeps 5y for the next symbol",
    TIMEOUT,
    async () => {
      const { page, requests } = await openDashboard();
      await searchAndPick(page, "nvda", "NVDA");
      await waitForQuote(page, "NVDA");
      assert.equal(await headerText(page), "NVDA");
      await waitForChartRequest(requests, "/api/quote/NVDA/chart?range=1mo");

      let pixels = await chartPixels(page);
      await page.locator(".quote-range", { hasText: /^5y$/i }).click();
      await waitForChartRequest(requests, "/api/quote/NVDA/chart?range=5y");
      assert.equal(await selectedRange(page), "5Y");
      await waitForRedraw(page, pixels);

      const dataLoads = requests.filter((path) => path === "/api/quote/NVDA").length;
      assert.equal(dataLoads, 1, "a range change reloads only the chart");

      pixels = await chartPixels(page);
      await searchAndPick(page, "msft", "MSFT");
      await waitForQuote(page, "MSFT");
      await waitForChartRequest(requests, "/api/quote/MSFT/chart?range=5y");
      assert.equal(await selectedRange(page), "5Y");
      assert.deepEqual(chartRequests(requests, "MSFT"), ["/api/quote/MSFT/chart?range=5y"]);
      await waitForRedraw(page, pixels);
      await page.close();
    },
  );

  it("adds to the local watchlist, which persists across a reload", TIMEOUT, async () => {
    const { page } = await openDashboard();
    await searchAndPick(page, "amzn", "AMZN");
    await waitForQuote(page, "AMZN");
    const toggle = page.locator(".quote-watchlist-toggle");
    await page.waitForFunction(() => document.querySelector(".quote-watchlist-toggle") !== null);
    assert.equal(await toggle.innerText(), "+ WATCHLIST");
    await toggle.click();
    await page.waitForFunction(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "\u2212 Watchlist",
    );
    const stored = await page.evaluate(() =>
      JSON.parse(localStorage.getItem("tarnvale:watchlist")),
    );
    assert.deepEqual(stored, ["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA", "AMZN"]);

    await page.reload();
    await page.locator(".markets-page").waitFor();
    await searchAndPick(page, "amzn", "AMZN");
    await waitForQuote(page, "AMZN");
    await page.waitForFunction(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "\u2212 Watchlist",
    );

    await toggle.click();
    await page.waitForFunction(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "+ Watchlist",
    );
    assert.deepEqual(
      await page.evaluate(() => JSON.parse(localStorage.getItem("tarnvale:watchlist"))),
      ["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"],
    );
    await page.close();
  });

  it(
    "writes a euro quote's price and ranges in euros, its other money in dollars",
    TIMEOUT,
    async () => {
      const { page } = await openDashboard();
      await searchAndPick(page, "sap", "SAP.DE");
      await waitForQuote(page, "SAP.DE");
      assert.match(await page.locator(".quote-price").innerText(), /^€[\d,]+\.\d{2}$/);
      const ranges = await page.locator(".range-bar-value").allInnerTexts();
      assert.equal(ranges.length, 4);
      for (const text of ranges) assert.match(text, /^€/);
      const open = page.locator(".quote-stat-cell", {
        has: page.locator(".label", { hasText: /^Open$/ }),
      });
      assert.match(await open.locator(".quote-stat-cell-value").innerText(), /^\$/);
      assert.match(await page.locator(".quote-header-label").innerText(), /EUR/);
      await page.close();
    },
  );

  for (const width of [1280, 960]) {
    it(`lays out a full page at ${width} px`, TIMEOUT, async () => {
      const { page } = await openDashboard({ width });
      await searchAndPick(page, "aapl", "AAPL");
      await waitForQuote(page, "AAPL");
      await page.waitForFunction(
        () => document.querySelectorAll(".headline-row, .quote-news-empty").length > 0,
      );
      const chart = await page.locator(".quote-chart-body").boundingBox();
      assert.equal(Math.round(chart.height), 360);
      const statPanels = await page
        .locator(".quote-stat-panels > .panel")
        .evaluateAll(
          (nodes) =>
            new Set(nodes.map((node) => Math.round(node.getBoundingClientRect().left))).size,
        );
      assert.equal(statPanels, width >= 1280 ? 4 : 2);
      await screenshot(page, `quote-${width}`);

      // The chart follows its box when the window narrows.
      const canvasWidth = () =>
        page
          .locator(".price-chart")
          .evaluate((node) => node.querySelector("canvas").getBoundingClientRect().width);
      const wide = await canvasWidth();
      await page.setViewportSize({ width: width - 200, height: 800 });
      await page.waitForFunction(
        (old) =>
          document.querySelector(".price-chart canvas").getBoundingClientRect().width < old - 100,
        wide,
      );
      await page.close();
    });
  }

  // The window is never narrower than 960 px, but the page's breakpoints start at 640 px.
  for (const [width, expected] of [
    [639, { body: 1, cells: 3, align: "left", price: "28px", sector: false, ranges: 1, stats: 1 }],
    [640, { body: 1, cells: 3, align: "right", price: "34px", sector: true, ranges: 1, stats: 1 }],
    [768, { body: 1, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 2 }],
    [1024, { body: 2, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 2 }],
    [1280, { body: 2, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 4 }],
  ]) {
    it(`follows the breakpoints in a ${width} px window`, TIMEOUT, async () => {
      const { page } = await openDashboard({ width });
      await searchAndPick(page, "aapl", "AAPL");
      await waitForQuote(page, "AAPL");
      // The sector comes with the summary, which may answer after the price.
      const sector = page.locator(".quote-header-sector");
      await sector.waitFor({ state: "attached" });
      const actual = {
        body: await columns(page.locator(".quote-main-body > *")),
        cells: await columns(page.locator(".quote-stat-cell")),
        align: await page
          .locator(".quote-stat-cell")
          .first()
          .evaluate((node) => getComputedStyle(node).textAlign),
        price: await page
          .locator(".quote-price")
          .evaluate((node) => getComputedStyle(node).fontSize),
        sector: await sector.isVisible(),
        ranges: await columns(page.locator(".quote-pair").first().locator(":scope > .panel")),
        stats: await columns(page.locator(".quote-stat-panels > .panel")),
      };
      assert.deepEqual(actual, expected);
      const overflow = await page
        .locator(".app-page-area")
        .evaluate((area) => area.scrollWidth - area.clientWidth);
      assert.equal(overflow, 0, "the quote page is wider than its page area");
      await page.close();
    });
  }
});
