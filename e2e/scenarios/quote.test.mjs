import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { MIN_WIDTH, expectDrawn, startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
// The chart's line colour: counting its pixels tells a drawn line from an empty plot.
const LINE = [0x34, 0xd3, 0x99];
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const headerText = (app) => app.text(".app-header-route");

async function openDashboard(options = {}) {
  const app = await stack.open(options);
  await app.waitFor(".markets-page");
  return app;
}

async function searchAndPick(app, typed, symbol) {
  await app.fill(".symbol-search-field", typed);
  await app.click({
    css: ".symbol-search-row",
    has: { css: ".symbol-search-symbol", text: new RegExp(`^${symbol.replace(".", "\\.")}$`) },
    nth: 0,
  });
}

const chart = (app) => app.canvases(".price-chart", LINE);

/** Waits until the chart's plot shows a line; answers its canvases. */
async function waitForDrawnChart(app) {
  let canvases = [];
  try {
    return await waitUntil("a drawn chart", async () => {
      canvases = await chart(app);
      try {
        expectDrawn(canvases, { minLine: 100 });
        return canvases;
      } catch {
        return false;
      }
    });
  } catch {
    expectDrawn(canvases, { minLine: 100 });
  }
}

/** Waits until the page shows `symbol` with the service's figures and a drawn chart. */
async function waitForQuote(app, symbol) {
  await app.waitUntil((wanted) => {
    const shown = document.querySelector(".quote-symbol")?.textContent;
    const price = document.querySelector(".quote-price")?.textContent;
    return shown === wanted && price !== undefined && price !== "—";
  }, symbol);
  await waitForDrawnChart(app);
}

function chartRequests(symbol) {
  return stack.api.requests.filter((path) =>
    path.startsWith(`/api/quote/${encodeURIComponent(symbol)}/chart`),
  );
}

const selectedRange = (app) => app.text(".quote-range[aria-pressed='true']");

async function waitForChartRequest(path) {
  await waitUntil(`a request ${path}`, () => stack.api.requests.includes(path));
}

/** A fingerprint of the chart's pixels, to see that a new load was drawn. */
async function chartHash(app) {
  return (await chart(app)).map((canvas) => canvas.hash).join(",");
}

async function waitForRedraw(app, before) {
  await waitUntil("the chart to be redrawn", async () => (await chartHash(app)) !== before);
  await waitForDrawnChart(app);
}

async function columns(app, query) {
  const boxes = await app.boxes(query);
  return new Set(boxes.map((box) => Math.round(box.x))).size;
}

describe("quote page", () => {
  it("opens from a dashboard tile with its data, chart and headlines", TIMEOUT, async () => {
    const app = await openDashboard();
    const tile = { css: ".index-tile", nth: 0 };
    const symbol = await app.text({ css: ".index-tile-symbol", within: tile });
    await app.click(tile);
    await waitForQuote(app, symbol);

    assert.equal(await headerText(app), symbol);
    assert.equal(await selectedRange(app), "1MO");
    assert.deepEqual(
      (await app.texts(".quote-range")).map((t) => t.toLowerCase()),
      ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"],
    );
    const enc = encodeURIComponent(symbol);
    for (const path of [
      `/api/quote/${enc}`,
      `/api/quote/${enc}/summary`,
      `/api/news?q=${enc}&limit=10`,
      `/api/quote/${enc}/chart?range=1mo`,
    ]) {
      assert.ok(stack.api.requests.includes(path), `no request ${path}`);
    }
    assert.equal(await app.count(".quote-stat-cell"), 12);
    assert.equal(
      await app.text({ css: ".panel-header-label", text: `${symbol} news` }),
      `${symbol} NEWS`,
    );
    await app.close();
  });

  it(
    "opens from the search box, switches ranges and keeps 5y for the next symbol",
    TIMEOUT,
    async () => {
      const app = await openDashboard();
      await searchAndPick(app, "nvda", "NVDA");
      await waitForQuote(app, "NVDA");
      assert.equal(await headerText(app), "NVDA");
      await waitForChartRequest("/api/quote/NVDA/chart?range=1mo");

      let pixels = await chartHash(app);
      await app.click({ css: ".quote-range", text: /^5y$/i });
      await waitForChartRequest("/api/quote/NVDA/chart?range=5y");
      assert.equal(await selectedRange(app), "5Y");
      await waitForRedraw(app, pixels);

      const dataLoads = stack.api.requests.filter((path) => path === "/api/quote/NVDA").length;
      assert.equal(dataLoads, 1, "a range change reloads only the chart");

      pixels = await chartHash(app);
      await searchAndPick(app, "msft", "MSFT");
      await waitForQuote(app, "MSFT");
      await waitForChartRequest("/api/quote/MSFT/chart?range=5y");
      assert.equal(await selectedRange(app), "5Y");
      assert.deepEqual(chartRequests("MSFT"), ["/api/quote/MSFT/chart?range=5y"]);
      await waitForRedraw(app, pixels);
      await app.close();
    },
  );

  it("adds to the local watchlist, which persists across a reload", TIMEOUT, async () => {
    const app = await openDashboard();
    await searchAndPick(app, "amzn", "AMZN");
    await waitForQuote(app, "AMZN");
    const toggle = ".quote-watchlist-toggle";
    assert.equal(await app.text(toggle), "+ WATCHLIST");
    await app.click(toggle);
    await app.waitUntil(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "\u2212 Watchlist",
    );
    const stored = () => app.stored("tarnvale:watchlist").then((text) => JSON.parse(text));
    await waitUntil("the watchlist in the store", async () => (await stored())?.includes("AMZN"));
    assert.deepEqual(await stored(), ["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA", "AMZN"]);

    await app.reload();
    await app.waitFor(".markets-page");
    await searchAndPick(app, "amzn", "AMZN");
    await waitForQuote(app, "AMZN");
    await app.waitUntil(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "\u2212 Watchlist",
    );

    await app.click(toggle);
    await app.waitUntil(
      () => document.querySelector(".quote-watchlist-toggle")?.textContent === "+ Watchlist",
    );
    await waitUntil("the watchlist in the store", async () => !(await stored())?.includes("AMZN"));
    assert.deepEqual(await stored(), ["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"]);
    await app.close();
  });

  const statCell = (caption) => ({
    css: ".quote-stat-cell-value",
    within: { css: ".quote-stat-cell", has: { css: ".label", text: new RegExp(`^${caption}$`) } },
  });
  const listed = (caption) => ({
    css: "dd",
    within: { css: ".stat-list-entry", has: { css: "dt", text: new RegExp(`^${caption}$`) } },
  });

  it("writes every money figure of a euro quote in euros", TIMEOUT, async () => {
    const app = await openDashboard();
    await searchAndPick(app, "sap", "SAP.DE");
    await waitForQuote(app, "SAP.DE");
    assert.match(await app.text(".quote-price"), /^€[\d,]+\.\d{2}$/);
    const ranges = await app.texts(".range-bar-value");
    assert.equal(ranges.length, 4);
    for (const text of ranges) assert.match(text, /^€/);
    for (const caption of ["Open", "Prev cls", "50d MA"])
      assert.match(await app.text(statCell(caption)), /^€[\d,]+\.\d{2}/, caption);
    for (const caption of ["Prev close", "Div rate", "Target"])
      assert.match(await app.text(listed(caption)), /^€/, caption);
    assert.match(await app.text(".quote-header-label"), /EUR/);
    await app.close();
  });

  it(
    "writes a London quote's per-share figures in pence, as the exchange quotes them",
    TIMEOUT,
    async () => {
      const app = await openDashboard();
      await searchAndPick(app, "shel", "SHEL.L");
      await waitForQuote(app, "SHEL.L");
      assert.match(await app.text(".quote-price"), /^[\d,]+\.\d{2}p$/);
      for (const text of await app.texts(".range-bar-value"))
        assert.match(text, /^[\d,]+\.\d{2}p$/);
      for (const caption of ["Open", "52w high", "200d MA"])
        assert.match(await app.text(statCell(caption)), /^[\d,]+\.\d{2}p$/, caption);
      assert.match(await app.text(listed("Target")), /p$/);
      // Totals are the company's, in pounds, and written without a currency.
      assert.match(await app.text(statCell("Mkt cap")), /^[\d.]+[KMBT]$/);
      // The code as the quote gives it: GBp is pence, GBP would be pounds.
      assert.match(await app.text(".quote-header-label"), /(^|\s)GBp(\s|$)/);
      assert.equal(await app.text(listed("Currency")), "GBp");
      await app.screenshot("quote-pence");
      await app.close();
    },
  );

  for (const scale of [1, 2]) {
    it(`draws the chart at every range at a device pixel ratio of ${scale}`, TIMEOUT, async () => {
      const app = await openDashboard({ scale });
      await searchAndPick(app, "aapl", "AAPL");
      await waitForQuote(app, "AAPL");
      for (const range of ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"]) {
        const before = await chartHash(app);
        await app.click({ css: ".quote-range", text: new RegExp(`^${range}$`, "i") });
        assert.equal(await selectedRange(app), range.toUpperCase());
        if (range === "1mo") await waitForDrawnChart(app);
        else {
          await waitForChartRequest(`/api/quote/AAPL/chart?range=${range}`);
          await waitForRedraw(app, before);
        }
        const canvases = await chart(app);
        assert.ok(
          canvases.every((canvas) => canvas.ratio === scale),
          `device pixel ratio ${canvases[0].ratio}`,
        );
        if (scale === 1) await app.screenshot(`chart-${range}`);
      }
      await app.close();
    });
  }

  it(
    "lets the wheel over the chart scroll the page, and neither zooms nor pans",
    TIMEOUT,
    async () => {
      const app = await openDashboard();
      await searchAndPick(app, "aapl", "AAPL");
      await waitForQuote(app, "AAPL");
      const plot = async () => (await chart(app))[0].hash;
      const scrolled = () => app.evaluate(() => document.querySelector(".app-page-area").scrollTop);
      const drawn = await plot();
      const top = await scrolled();
      await app.wheel(".price-chart", 240);
      await waitUntil("the page to scroll", async () => (await scrolled()) > top);
      // The crosshair has its own canvas: the plot's pixels stay as they were.
      await new Promise((done) => setTimeout(done, 300));
      assert.equal(await plot(), drawn, "the wheel changed the plot");
      await app.close();
    },
  );

  for (const width of [1280, 960]) {
    it(`lays out a full page at ${width} px`, TIMEOUT, async () => {
      const app = await openDashboard({ width });
      await searchAndPick(app, "aapl", "AAPL");
      await waitForQuote(app, "AAPL");
      await app.waitFor(".headline-row, .quote-news-empty");
      const [body] = await app.boxes(".quote-chart-body");
      assert.equal(Math.round(body.height), 360);
      assert.equal(await columns(app, ".quote-stat-panels > .panel"), width >= 1280 ? 4 : 2);
      await app.screenshot(`quote-${width}`);

      // The chart follows its box when the window narrows (or, where the window is already as
      // narrow as it goes, widens), and is drawn again at its new size.
      const wide = (await app.boxes({ css: ".price-chart canvas", nth: 0 }))[0].width;
      const other = width - 200 >= MIN_WIDTH ? width - 200 : width + 200;
      await app.resize(other, 800);
      await app.waitUntil(
        (old, grew) => {
          const now = document.querySelector(".price-chart canvas").getBoundingClientRect().width;
          return grew ? now > old + 100 : now < old - 100;
        },
        wide,
        other > width,
      );
      await waitForDrawnChart(app);
      await app.close();
    });
  }

  it("refits the line to the plot's full width when the window widens", TIMEOUT, async () => {
    const app = await openDashboard({ width: 1280 });
    await searchAndPick(app, "aapl", "AAPL");
    await waitForQuote(app, "AAPL");
    const plot = async () =>
      (await chart(app)).reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a));
    const spread = ({ line, width }) => ({ left: line.left / width, right: line.right / width });
    const before = spread(await plot());
    assert.ok(before.left < 0.05 && before.right > 0.9, JSON.stringify(before));

    const narrow = (await plot()).cssWidth;
    await app.resize(1920, 800);
    await waitUntil("the plot to widen", async () => (await plot()).cssWidth > narrow + 400);
    await waitForDrawnChart(app);
    // The new width is painted in the frame after the resize: the line is read once it settles.
    let after;
    await waitUntil("the line to span the wider plot", async () => {
      after = spread(await plot());
      return after.left < 0.05 && after.right > 0.9;
    }).catch(() => assert.fail(`the line spans ${JSON.stringify(after)} of the plot`));
    await app.close();
  });

  // The window is never narrower than 960 px, but the page's breakpoints start at 640 px.
  for (const [width, expected] of [
    [639, { body: 1, cells: 3, align: "left", price: "28px", sector: false, ranges: 1, stats: 1 }],
    [640, { body: 1, cells: 3, align: "right", price: "34px", sector: true, ranges: 1, stats: 1 }],
    [768, { body: 1, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 2 }],
    [1024, { body: 2, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 2 }],
    [1280, { body: 2, cells: 6, align: "right", price: "34px", sector: true, ranges: 2, stats: 4 }],
  ]) {
    const skip = width < MIN_WIDTH && "the window is never this narrow";
    it(`follows the breakpoints in a ${width} px window`, { ...TIMEOUT, skip }, async () => {
      const app = await openDashboard({ width });
      await searchAndPick(app, "aapl", "AAPL");
      await waitForQuote(app, "AAPL");
      // The sector comes with the summary, which may answer after the price.
      const sector = ".quote-header-sector";
      await app.waitFor(sector);
      const actual = {
        body: await columns(app, ".quote-main-body > *"),
        cells: await columns(app, ".quote-stat-cell"),
        align: await app.style(".quote-stat-cell", "textAlign"),
        price: await app.style(".quote-price", "fontSize"),
        sector: await app.map(sector, (node) => node.getClientRects().length > 0).then(([v]) => v),
        ranges: await columns(app, {
          css: ":scope > .panel",
          within: { css: ".quote-pair", nth: 0 },
        }),
        stats: await columns(app, ".quote-stat-panels > .panel"),
      };
      assert.deepEqual(actual, expected);
      const overflow = await app.evaluate(() => {
        const area = document.querySelector(".app-page-area");
        return area.scrollWidth - area.clientWidth;
      });
      assert.equal(overflow, 0, "the quote page is wider than its page area");
      await app.close();
    });
  }
});
