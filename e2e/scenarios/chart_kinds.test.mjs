// The quote page's chart as traders read it: candles in the gain and loss colours with volume in
// a pane of its own, moving averages, a comparison with an index, and the readout of the bar
// under the crosshair, checked against the service's own answer. Each kind is photographed at 1D
// and 1Y.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 120_000 };
const GAIN = [0x22, 0xc5, 0x5e];
const LOSS = [0xf4, 0x3f, 0x5e];
const LINE = [0x34, 0xd3, 0x99];
const SMA20 = [0xfa, 0xcc, 0x15];
const FIRST_COMPARE = [0xf4, 0x72, 0xb6];
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function openQuote(symbol, options = {}) {
  const app = await stack.open({ width: 1280, ...options });
  await app.waitFor(".markets-page");
  await app.fill(".symbol-search-field", symbol.toLowerCase());
  await app.click({
    css: ".symbol-search-row",
    has: { css: ".symbol-search-symbol", text: new RegExp(`^${symbol.replace("^", "\\^")}$`) },
    nth: 0,
  });
  await app.waitUntil((wanted) => {
    const price = document.querySelector(".quote-price")?.textContent;
    return (
      document.querySelector(".quote-symbol")?.textContent === wanted &&
      price !== undefined &&
      price !== "—"
    );
  }, symbol);
  return app;
}

/** The panes of the chart, top to bottom: each pane's plot canvas measured for `colour`. */
async function panes(app, colour) {
  const rows = await app.evaluate(() => {
    const table = document.querySelector(".price-chart table");
    if (!table) return [];
    return [...table.querySelectorAll(":scope > tr, :scope > tbody > tr")]
      .map((row, index) => ({ index, cells: row.children.length, height: row.offsetHeight }))
      .filter((row) => row.cells === 3 && row.height > 0);
  });
  const measured = [];
  for (const row of rows) {
    // The pane's own cell is the middle one; its first canvas is the plot, the second the crosshair.
    const query = {
      css: "canvas",
      within: { css: `.price-chart table tr:nth-of-type(${row.index + 1}) > td:nth-child(2)` },
      nth: 0,
    };
    const [plot] = await app.canvases(query, colour);
    if (plot) measured.push(plot);
  }
  return measured;
}

/** Waits until the price pane (the first) holds at least `min` pixels of `colour`. */
async function waitForColour(app, colour, min, what) {
  let seen = 0;
  await waitUntil(what, async () => {
    const [price] = await panes(app, colour);
    seen = price?.matching ?? 0;
    return seen >= min;
  }).catch(() => assert.fail(`${what}: only ${seen} pixels`));
  return seen;
}

/** An "rgb(r, g, b)" colour as [r, g, b]. */
function rgbOf(text) {
  const rgb = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(text.trim());
  assert.ok(rgb, `not a plain colour: ${text}`);
  return rgb.slice(1).map(Number);
}

/** The contrast ratio of two colours, as WCAG reckons it. */
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((part) => {
      const c = part / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

async function leaveChart(app) {
  await app.hover(".quote-chart-symbol");
  await app.waitUntil(() => document.querySelector(".chart-readout") === null);
}

async function openMenu(app) {
  await leaveChart(app);
  if ((await app.attr({ css: ".chart-menu .chart-control" }, "aria-expanded")) !== "true")
    await app.click(".chart-menu .chart-control");
  await app.waitFor(".chart-menu .chart-popover-box");
}

async function closeMenu(app) {
  await app.press("Escape");
  await app.waitUntil(() => document.querySelector(".chart-popover-box") === null);
}

async function chooseKind(app, label) {
  await openMenu(app);
  await app.click({ css: ".chart-menu [role='radio']", text: new RegExp(`^${label}$`) });
  await closeMenu(app);
}

/** A fingerprint of the price pane's pixels, to see that a new load was drawn. */
async function priceHash(app) {
  return (await panes(app, null))[0]?.hash;
}

// The pointer is first taken off the chart: while it reads a bar, the header line is the readout.
async function chooseRange(app, symbol, range) {
  await leaveChart(app);
  const before = await priceHash(app);
  await app.click({ css: ".quote-range", text: new RegExp(`^${range}$`, "i") });
  await waitUntil(`the ${range} chart`, () =>
    stack.api.requests.includes(`/api/quote/${encodeURIComponent(symbol)}/chart?range=${range}`),
  );
  await waitUntil(`the ${range} chart drawn`, async () => (await priceHash(app)) !== before);
}

describe("price chart kinds", () => {
  it(
    "draws candles in gain and loss with a volume pane, an average, a comparison and a readout",
    TIMEOUT,
    async () => {
      const app = await openQuote("AAPL");
      await waitForColour(app, LINE, 100, "the default line");
      await chooseRange(app, "AAPL", "1y");

      await chooseKind(app, "Candles");
      assert.match(await app.text(".chart-menu .chart-control"), /^candles/i);
      await waitForColour(app, GAIN, 200, "candles that rose");
      await waitForColour(app, LOSS, 200, "candles that fell");
      const [price, volume] = await panes(app, GAIN);
      assert.ok(volume, "no volume pane");
      assert.ok(volume.cssHeight > 20, `a volume pane ${volume.cssHeight} px high`);
      assert.ok(volume.painted > 500, "the volume pane is empty");
      assert.ok(price.cssHeight > volume.cssHeight * 2, "the volume pane outgrows the price");
      assert.equal((await panes(app, LINE))[0].matching, 0, "the line is still drawn");
      // The choice outlives the page: it is kept with the settings.
      const settings = JSON.parse(await app.stored("tarnvale:settings"));
      assert.deepEqual(settings.chart, {
        kind: "candles",
        volume: true,
        overlays: [],
        log: false,
      });

      const before = (await panes(app, SMA20))[0].matching;
      await openMenu(app);
      await app.click({ css: ".chart-menu .chart-option", text: /^SMA 20$/ });
      await closeMenu(app);
      await waitForColour(app, SMA20, before + 200, "the SMA 20 overlay");
      assert.equal(await app.text({ css: ".chart-legend-item", text: "SMA 20" }), "SMA 20");

      // The readout of the bar under the pointer, against the service's own bars.
      const answer = await stack.service("/api/quote/AAPL/chart?range=1y");
      const bars = new Map(answer.points.map((point) => [point.t, point]));
      await app.hover({ css: ".price-chart" });
      await app.waitFor(".chart-readout");
      const time = Number(await app.attr(".chart-readout", "data-time"));
      const bar = bars.get(time);
      assert.ok(bar, `no bar at ${time} in the service's answer`);
      const field = (key) =>
        app.text({ css: `.chart-readout-field[data-field='${key}'] .chart-readout-value` });
      const price2 = (value) =>
        `$${value.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
      assert.deepEqual(
        [await field("O"), await field("H"), await field("L"), await field("C")],
        [price2(bar.o), price2(bar.h), price2(bar.l), price2(bar.c)],
      );
      const compact = new Intl.NumberFormat("en-US", {
        notation: "compact",
        compactDisplay: "short",
        maximumFractionDigits: 2,
      });
      assert.equal(await field("V"), compact.format(bar.v));
      // Daily bars are named by their day alone, also across a change of the clocks.
      assert.match(await app.text(".chart-readout-time"), /^[A-Z][a-z]{2} \d{1,2}, \d{4}$/);
      // While a bar is read, the header line is its readout.
      assert.equal(await app.count({ css: ".quote-ranges", has: { css: "button" } }), 1);
      assert.equal(
        await app.map(".quote-ranges", (node) => node.getClientRects().length).then(([n]) => n),
        0,
      );
      await app.screenshot("chart-readout");

      // Compare with the S&P 500: a second series in its own colour, and a legend naming both.
      await leaveChart(app);
      await app.click(".chart-compare .chart-control");
      await app.fill({ css: ".symbol-search-field", within: ".chart-compare" }, "^gspc");
      await app.click({
        css: ".symbol-search-row",
        within: ".chart-compare",
        has: { css: ".symbol-search-symbol", text: /^\^GSPC$/ },
        nth: 0,
      });
      await waitUntil("the index's chart", () =>
        stack.api.requests.includes("/api/quote/%5EGSPC/chart?range=1y"),
      );
      await app.press("Escape");
      await waitForColour(app, FIRST_COMPARE, 200, "the compared index");
      assert.deepEqual(
        await app.map(".chart-legend-item[data-symbol]", (node) => [
          node.dataset.symbol,
          getComputedStyle(node).color,
        ]),
        [
          ["AAPL", "rgb(52, 211, 153)"],
          ["^GSPC", "rgb(244, 114, 182)"],
        ],
      );
      // The axis now counts percent; the readout adds each series' change.
      await app.hover({ css: ".price-chart" });
      await app.waitFor({ css: ".chart-readout-series", text: "^GSPC" });
      assert.match(
        await app.text({ css: ".chart-readout-series", text: "^GSPC" }),
        /^\^GSPC [+-]\d+\.\d{2}%$/,
      );
      await app.screenshot("chart-compare");
      await leaveChart(app);
      await app.click({ css: ".chart-legend .chart-remove" });
      await app.waitUntil(() => document.querySelector(".chart-legend-item[data-symbol]") === null);
      await app.close();
    },
  );

  it(
    "moves the readout bar by bar from the keyboard, the controls operated by keys alone",
    TIMEOUT,
    async () => {
      const app = await openQuote("AAPL");
      await chooseRange(app, "AAPL", "1y");
      await waitForColour(app, LINE, 100, "the line");
      // The kind control, by keys: focused, opened with Enter, Bars chosen with Enter.
      await app.evaluate(() => document.querySelector(".chart-menu .chart-control").focus());
      await app.press("Enter");
      await app.waitFor(".chart-menu .chart-popover-box");
      await app.evaluate(() =>
        [...document.querySelectorAll(".chart-menu [role='radio']")]
          .find((node) => node.textContent === "Bars")
          .focus(),
      );
      await app.press("Enter");
      await app.press("Escape");
      await app.waitUntil(
        () => document.activeElement === document.querySelector(".chart-menu .chart-control"),
      );
      await waitForColour(app, GAIN, 100, "bars that rose");

      const answer = await stack.service("/api/quote/AAPL/chart?range=1y");
      const times = answer.points.filter((point) => point.c !== null).map((point) => point.t);
      await app.evaluate(() => document.querySelector(".price-chart").focus());
      await app.press("ArrowLeft");
      await app.waitFor(".chart-readout");
      const first = Number(await app.attr(".chart-readout", "data-time"));
      // The page keeps its last point current with later quotes: the readout starts at the last.
      assert.ok(first >= times.at(-2), `the readout starts at ${first}`);
      await app.press("ArrowLeft");
      await app.press("ArrowLeft");
      const moved = Number(await app.attr(".chart-readout", "data-time"));
      assert.ok(times.includes(moved), `${moved} is not one of the service's bars`);
      assert.ok(moved < first, "the arrow did not move back");
      await app.press("ArrowRight");
      const back = Number(await app.attr(".chart-readout", "data-time"));
      assert.equal(times.indexOf(back), times.indexOf(moved) + 1);
      await app.press("Escape");
      await app.waitUntil(() => document.querySelector(".chart-readout") === null);
      await app.close();
    },
  );

  it(
    "draws averages and compared symbols in the light look's colours, each 3:1 on the chart",
    TIMEOUT,
    async () => {
      const app = await openQuote("AAPL", { settings: { appearance: "light" } });
      await app.waitUntil(() => document.documentElement.dataset.theme === "light");
      // A token's value as the engine resolves it (the build writes colours in short forms).
      const tokens = (names) =>
        app.evaluate((list) => {
          const probe = document.body.appendChild(document.createElement("span"));
          const values = list.map((name) => {
            probe.style.color = `var(--${name})`;
            return getComputedStyle(probe).color;
          });
          probe.remove();
          return values;
        }, names);
      const [background] = (await tokens(["chart-bg"])).map(rgbOf);
      await openMenu(app);
      await app.click({ css: ".chart-menu .chart-option", text: /^SMA 20$/ });
      await closeMenu(app);
      // The pointer rests over the plot where the menu was, and the readout it raises takes the
      // header's place.
      await leaveChart(app);
      await app.click(".chart-compare .chart-control");
      await app.click({ css: ".chart-compare .chart-option", text: /^S&P 500$/ });
      await app.click({ css: ".chart-compare .chart-option", text: /^Dow Jones$/ });
      await app.press("Escape");
      const drawn = [
        ["SMA 20", "chart-sma20"],
        ["^GSPC", "chart-compare-1"],
        ["^DJI", "chart-compare-2"],
      ];
      const colours = (await tokens(drawn.map(([, token]) => token))).map(rgbOf);
      for (const [i, [what]] of drawn.entries()) {
        await waitForColour(app, colours[i], 200, `${what} in the light look`);
        const ratio = contrast(colours[i], background);
        assert.ok(ratio >= 3, `${what} is ${ratio.toFixed(2)}:1 on the chart`);
      }
      // The plot is painted on the chart background the ratios were taken against.
      const [plot] = await panes(app, background);
      assert.ok(plot.matching > plot.width * plot.height * 0.5, "not the light chart background");
      // The legend names each series in the colour it is drawn in.
      const legend = await app.map(".chart-legend-item", (node) => [
        node.textContent.replace("×", "").trim(),
        getComputedStyle(node).color,
      ]);
      const [line] = (await tokens(["chart-line"])).map(rgbOf);
      assert.deepEqual(
        legend.map(([name, colour]) => [name, rgbOf(colour)]),
        [
          ["AAPL", line],
          ["^GSPC", colours[1]],
          ["^DJI", colours[2]],
          ["SMA 20", colours[0]],
        ],
      );

      // Every average and compared colour keeps 3:1 on the chart in each of the four looks.
      const names = ["chart-line", "chart-sma20", "chart-sma50", "chart-sma200", "chart-ema20"];
      names.push("chart-compare-1", "chart-compare-2", "chart-compare-3");
      const looks = await app.evaluate((list) => {
        const root = document.documentElement;
        const kept = { theme: root.dataset.theme, contrast: root.dataset.contrast };
        const read = [];
        const probe = document.body.appendChild(document.createElement("span"));
        for (const theme of ["dark", "light"])
          for (const more of [false, true]) {
            root.dataset.theme = theme;
            if (more) root.dataset.contrast = "more";
            else delete root.dataset.contrast;
            const value = (name) => {
              probe.style.color = `var(--${name})`;
              return getComputedStyle(probe).color;
            };
            read.push({
              look: `${theme}${more ? " + contrast" : ""}`,
              bg: value("chart-bg"),
              colours: list.map((name) => [name, value(name)]),
            });
          }
        probe.remove();
        root.dataset.theme = kept.theme;
        if (kept.contrast === undefined) delete root.dataset.contrast;
        else root.dataset.contrast = kept.contrast;
        return read;
      }, names);
      const low = looks.flatMap(({ look, bg, colours: pairs }) =>
        pairs
          .map(([name, value]) => [look, name, contrast(rgbOf(value), rgbOf(bg))])
          .filter(([, , ratio]) => ratio < 3),
      );
      assert.deepEqual(low, []);
      await app.screenshot("chart-compare-light");
      await app.close();
    },
  );

  it("says so in the legend when a compared symbol has no chart data", TIMEOUT, async () => {
    stack.api.answer((path) =>
      path.startsWith("/api/quote/%5EDJI/chart") ? { points: [] } : undefined,
    );
    const app = await openQuote("MSFT");
    await waitForColour(app, LINE, 100, "the line");
    await app.click(".chart-compare .chart-control");
    await app.click({ css: ".chart-compare .chart-option", text: /^Dow Jones$/ });
    await app.press("Escape");
    // The legend names the series at once and says what its chart holds once it is answered.
    await app.waitFor({ css: ".chart-legend-item", text: /\^DJI\s*no chart data/ });
    await app.close();
  });

  it("photographs each kind at 1D and 1Y", TIMEOUT, async () => {
    const app = await openQuote("AAPL");
    for (const [kind, colour] of [
      ["Line", LINE],
      ["Candles", GAIN],
      ["Bars", GAIN],
      ["Area", LINE],
    ]) {
      await chooseKind(app, kind);
      for (const range of ["1d", "1y"]) {
        await chooseRange(app, "AAPL", range);
        await waitForColour(app, colour, 50, `${kind} at ${range}`);
        await app.screenshot(`chart-${kind.toLowerCase()}-${range}`);
      }
    }
    await app.close();
  });
});
