import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { holdApi, newPage, recordApi, screenshot, startStack } from "./harness.mjs";

const TIMEOUT = { timeout: 60_000 };
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function openApp(options = {}) {
  const page = await newPage(stack.browser, { apiBase: stack.apiBase, ...options });
  return page;
}

async function waitForLiveQuotes(page) {
  await page.waitForFunction(() => {
    const prices = [...document.querySelectorAll(".index-tile-price")];
    return prices.length === 8 && prices.every((node) => node.textContent !== "—");
  });
}

async function waitForMovers(page) {
  await page.waitForFunction(
    () => document.querySelectorAll(".markets-movers .data-table-row").length > 0,
  );
}

function headerText(page) {
  return page.locator(".app-header-route").innerText();
}

function activeEntries(page) {
  return page.locator(".nav-item-active .nav-item-label").allInnerTexts();
}

function navEntry(page, label) {
  return page.locator(".nav-item", {
    has: page.locator(".nav-item-label", { hasText: new RegExp(`^${label}$`) }),
  });
}

function moversPanel(page, label) {
  return page.locator(".markets-movers .panel", {
    has: page.locator(".panel-header-label", { hasText: label }),
  });
}

/** Distinct left edges of the matched boxes: the number of columns they are laid out in. */
async function columns(locator) {
  const lefts = await locator.evaluateAll((nodes) =>
    nodes.map((node) => Math.round(node.getBoundingClientRect().left)),
  );
  return new Set(lefts).size;
}

/** Reads rgb() or color(srgb …) as 0–255 components. */
function parseColour(text) {
  const rgb = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)/.exec(text);
  if (rgb) return rgb.slice(1, 4).map(Number);
  const srgb = /color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)/.exec(text);
  if (srgb) return srgb.slice(1, 4).map((c) => Number(c) * 255);
  throw new Error(`unreadable colour ${text}`);
}

const SURFACE = [0x11, 0x11, 0x14];
const GAIN = [0x22, 0xc5, 0x5e];
const LOSS = [0xf4, 0x3f, 0x5e];

function expectedTint(percent) {
  if (percent === 0) return SURFACE;
  const share = Math.min(1, Math.abs(percent) / 2) * 0.35;
  const colour = percent > 0 ? GAIN : LOSS;
  return colour.map((c, i) => share * c + (1 - share) * SURFACE[i]);
}

describe("markets dashboard", () => {
  it(
    "is drawn in full before the service answers, then fills with live values",
    TIMEOUT,
    async () => {
      const page = await openApp();
      const gate = await holdApi(page, stack.apiBase);
      await page.goto(stack.appUrl);
      await page.locator(".markets-page").waitFor();

      assert.equal(await headerText(page), "HOME");
      assert.deepEqual(await activeEntries(page), ["Markets"]);
      const prices = await page
        .locator(".index-tile-price, .instrument-level, .snapshot-price")
        .allInnerTexts();
      assert.equal(prices.length, 36);
      assert.ok(
        prices.every((text) => text === "—"),
        prices.join(" "),
      );
      assert.deepEqual(await page.locator(".heat-cell-value").allInnerTexts(), Array(11).fill("—"));
      assert.equal(await page.getByText("Unavailable.", { exact: true }).count(), 3);
      for (const label of ["Top gainers", "Top losers", "Most active"]) {
        assert.equal(
          await moversPanel(page, label).locator(".panel-header-actions").innerText(),
          "0",
        );
      }
      await page.getByText("News unavailable.", { exact: true }).waitFor();
      assert.match(await page.locator(".markets-status").innerText(), /39 SYMBOLS/);

      const batch = gate.requests.filter((path) => path.startsWith("/api/quote/batch"));
      assert.equal(batch.length, 1);
      assert.equal(
        new URL(batch[0], "http://x").searchParams.get("symbols")?.split(",").length,
        39,
      );
      assert.deepEqual(gate.requests.filter((path) => path.startsWith("/api/movers")).sort(), [
        "/api/movers?type=day_gainers&count=10",
        "/api/movers?type=day_losers&count=10",
        "/api/movers?type=most_actives&count=10",
      ]);
      assert.deepEqual(
        gate.requests.filter((path) => path.startsWith("/api/news")),
        ["/api/news?q=stock%20market&limit=12"],
      );
      await screenshot(page, "markets-before-answers");

      await gate.release();
      await waitForLiveQuotes(page);
      await waitForMovers(page);
      await page.locator(".headline-row").first().waitFor();

      const treasuries = await page
        .locator(".panel", { hasText: "Treasuries" })
        .locator(".instrument-level")
        .allInnerTexts();
      assert.ok(
        treasuries.every((text) => /^\d+\.\d{3}%$/.test(text)),
        treasuries.join(" "),
      );
      const currencies = await page
        .locator(".panel", { hasText: "Currencies" })
        .locator(".instrument-level")
        .allInnerTexts();
      assert.ok(
        currencies.every((text) => /^\d+\.\d{4}$/.test(text)),
        currencies.join(" "),
      );
      const tiles = await page.locator(".index-tile-change").allTextContents();
      assert.ok(
        tiles.every((text) => /^[+-]\d+\.\d\d\([+-]\d+\.\d\d%\)$/.test(text)),
        tiles.join(" | "),
      );
      const headlines = await page.locator(".headline-row").count();
      assert.ok(headlines >= 1 && headlines <= 10, `${headlines} headlines`);
      await screenshot(page, "markets-live");
      await page.context().close();
    },
  );

  it("tints the heat grid by each fund's change and lists the movers", TIMEOUT, async () => {
    const page = await openApp();
    await page.goto(stack.appUrl);
    await waitForLiveQuotes(page);
    await waitForMovers(page);

    const cells = await page.locator(".heat-cell").evaluateAll((nodes) =>
      nodes.map((node) => ({
        text: node.querySelector(".heat-cell-value")?.textContent ?? "",
        background: getComputedStyle(node).backgroundColor,
        button: node.tagName === "BUTTON",
      })),
    );
    assert.equal(cells.length, 11);
    for (const cell of cells) {
      assert.ok(cell.button);
      assert.match(cell.text, /^[+-]\d+\.\d\d%$/);
      const expected = expectedTint(Number.parseFloat(cell.text));
      const actual = parseColour(cell.background);
      actual.forEach((c, i) =>
        assert.ok(Math.abs(c - expected[i]) <= 1.5, `${cell.text}: ${cell.background}`),
      );
    }

    for (const [label, sign] of [
      ["Top gainers", /^\+/],
      ["Top losers", /^-/],
      ["Most active", /./],
    ]) {
      const panel = moversPanel(page, label);
      const rows = await panel.locator(".data-table-row").count();
      assert.ok(rows >= 1 && rows <= 10, `${label}: ${rows} rows`);
      assert.equal(await panel.locator(".panel-header-actions").innerText(), String(rows));
      for (const pct of await panel.locator(".data-table-row td:last-child").allInnerTexts())
        assert.match(pct, sign);
    }

    const symbol = await moversPanel(page, "Top gainers")
      .locator(".movers-symbol-button")
      .first()
      .innerText();
    await moversPanel(page, "Top gainers").locator(".movers-symbol-button").first().click();
    assert.equal(await headerText(page), symbol.toUpperCase());
    await page.context().close();
  });

  it("opens the quote page from an index tile", TIMEOUT, async () => {
    const page = await openApp();
    await page.goto(stack.appUrl);
    await waitForLiveQuotes(page);
    await page.locator(".index-tile", { hasText: "Nasdaq" }).click();
    assert.equal(await headerText(page), "^IXIC");
    assert.deepEqual(await activeEntries(page), []);
    assert.equal(await page.locator(".markets-page").count(), 0);
    await screenshot(page, "quote-from-tile");
    await page.context().close();
  });
});

describe("hover colours", () => {
  // Eased changes take 150 ms; each reading waits for the end of its transition.
  const HOVERS = [
    [
      "an inactive sidebar entry",
      () => ".nav-item:not(.nav-item-active) >> nth=0",
      "backgroundColor",
      "rgb(17, 17, 20)",
    ],
    [
      "an inactive sidebar entry's text",
      () => ".nav-item:not(.nav-item-active) >> nth=0",
      "color",
      "rgb(230, 230, 234)",
    ],
    ["an index tile", () => ".index-tile >> nth=0", "backgroundColor", "rgb(23, 23, 27)"],
    ["an instrument cell", () => ".instrument-cell >> nth=0", "backgroundColor", "rgb(23, 23, 27)"],
    ["a heat cell's outline", () => ".heat-cell >> nth=0", "outlineColor", "rgb(42, 42, 48)"],
    ["a mover's symbol", () => ".movers-symbol-button >> nth=0", "color", "rgb(59, 130, 246)"],
    ["a mover's row", () => ".data-table-row >> nth=0", "backgroundColor", "rgb(23, 23, 27)"],
    ["a headline", () => ".headline-row >> nth=0", "backgroundColor", "rgb(23, 23, 27)"],
    ["a snapshot row", () => ".snapshot-row >> nth=0", "backgroundColor", "rgb(23, 23, 27)"],
    ["the news panel's All button", () => ".markets-all-news", "color", "rgb(230, 230, 234)"],
    [
      "an inactive account button's border",
      () => ".account-button >> nth=1",
      "borderTopColor",
      "rgb(90, 90, 99)",
    ],
  ];

  it("recolours what the pointer is over", TIMEOUT, async () => {
    const page = await openApp();
    await page.goto(stack.appUrl);
    await waitForLiveQuotes(page);
    await waitForMovers(page);
    await page.locator(".headline-row").first().waitFor();
    for (const [name, selector, property, expected] of HOVERS) {
      const target = page.locator(selector());
      await target.hover();
      await page.waitForTimeout(200);
      const actual = await target.evaluate((node, prop) => getComputedStyle(node)[prop], property);
      assert.equal(actual, expected, name);
    }
    await page.context().close();
  });

  it("shows the sign-out button in the loss colour while hovered", TIMEOUT, async () => {
    const page = await openApp({
      store: { "tarnvale:user": JSON.stringify({ email: "ann@example.com", name: "" }) },
    });
    await page.goto(stack.appUrl);
    const name = page.locator(".account-name");
    assert.equal(await name.innerText(), "ann@example.com");
    assert.equal(await name.getAttribute("title"), "ann@example.com");
    const signOut = page.locator(".account-sign-out");
    await signOut.hover();
    assert.equal(
      await signOut.evaluate((node) => getComputedStyle(node).color),
      "rgb(244, 63, 94)",
    );
    await screenshot(page, "sidebar-signed-in");
    await signOut.click();
    assert.equal(await page.locator(".account-button").count(), 2);
    assert.equal(await headerText(page), "HOME");
    await page.context().close();
  });
});

describe("symbol search box", () => {
  it(
    "asks once after quick typing, lists at most eight, and picks with the mouse",
    TIMEOUT,
    async () => {
      const page = await openApp();
      const requests = await recordApi(page, stack.apiBase);
      await page.goto(stack.appUrl);
      await page.locator(".markets-page").waitFor();
      const field = page.getByPlaceholder("Search symbol or company…");

      await field.click();
      await page.keyboard.type("nvda", { delay: 40 });
      await page.locator(".symbol-search-row").first().waitFor();
      await page.waitForTimeout(400);
      assert.deepEqual(
        requests.filter((path) => path.startsWith("/api/search")),
        ["/api/search?q=nvda"],
      );

      await field.fill("");
      const answer = page.waitForResponse((response) => response.url().includes("/api/search?q=a"));
      await page.keyboard.type("a");
      const { results } = await (await answer).json();
      assert.ok(results.length > 8, `the service found only ${results.length} matches for "a"`);
      await page.waitForFunction(() => document.querySelectorAll(".symbol-search-row").length > 0);
      assert.equal(await page.locator(".symbol-search-row").count(), 8);
      const shown = await page.locator(".symbol-search-symbol").allInnerTexts();
      assert.deepEqual(
        shown,
        results.slice(0, 8).map((result) => result.symbol),
      );
      await screenshot(page, "search-suggestions");

      // The row's free width is shared between the two gaps, not given to the name: measured
      // on the drawn texts, since a name box that grew would hide where its text ends.
      const gaps = await page.locator(".symbol-search-row").evaluateAll((rows) =>
        rows
          .filter((row) => {
            const [, name, exchange] = row.children;
            return name.scrollWidth <= name.clientWidth && exchange.textContent !== "";
          })
          .map((row) => {
            const [symbol, name, exchange] = [...row.children].map((part) => {
              const text = document.createRange();
              text.selectNodeContents(part);
              return text.getBoundingClientRect();
            });
            return [name.left - symbol.right, exchange.left - name.right];
          }),
      );
      assert.ok(gaps.length > 0, "no row with an uncut name and an exchange");
      for (const [before, after] of gaps) {
        assert.ok(before >= 12 && after >= 12, `gaps ${before} and ${after}`);
        assert.ok(Math.abs(before - after) <= 1, `gaps ${before} and ${after}`);
      }

      const row = page.locator(".symbol-search-row").nth(2);
      const box = await row.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      assert.equal(await headerText(page), shown[2].toUpperCase());
      assert.equal(await field.inputValue(), "");
      assert.equal(await page.locator(".symbol-search-row").count(), 0);
      await page.context().close();
    },
  );
});

describe("sidebar navigation", () => {
  it("shows one route at a time and builds the dashboard afresh on return", TIMEOUT, async () => {
    const page = await openApp();
    const requests = await recordApi(page, stack.apiBase);
    await page.goto(stack.appUrl);
    await waitForLiveQuotes(page);

    for (const [label, route] of [
      ["News", "NEWS"],
      ["Watchlist", "WATCHLIST"],
      ["Portfolio", "PORTFOLIO"],
      ["Alerts", "ALERTS"],
      ["Get the app", "DOWNLOAD"],
      ["Settings", "SETTINGS"],
    ]) {
      await navEntry(page, label).click();
      assert.equal(await headerText(page), route);
      assert.deepEqual(await activeEntries(page), [label]);
      assert.equal(await page.locator(".markets-page").count(), 0);
    }

    await page.locator(".account-button", { hasText: "Sign in" }).click();
    assert.equal(await headerText(page), "SIGNIN");
    assert.deepEqual(await activeEntries(page), []);
    assert.deepEqual(await page.locator(".account-button-active").allInnerTexts(), ["SIGN IN"]);
    await screenshot(page, "navigation-signin");

    const batches = () => requests.filter((path) => path.startsWith("/api/quote/batch")).length;
    const before = batches();
    await navEntry(page, "Markets").click();
    assert.equal(await headerText(page), "HOME");
    await page.locator(".markets-page").waitFor();
    await waitForLiveQuotes(page);
    assert.ok(batches() > before);
    await page.context().close();
  });
});

describe("layout", () => {
  // The window is never narrower than 960 px, but the page's breakpoints start at 640 px.
  for (const [width, expected] of [
    [639, { tiles: 2, treasuries: 2, currencies: 2, heat: 2, pairs: 1, movers: 1, bottom: 1 }],
    [640, { tiles: 2, treasuries: 3, currencies: 3, heat: 3, pairs: 1, movers: 1, bottom: 1 }],
    [768, { tiles: 4, treasuries: 3, currencies: 3, heat: 4, pairs: 1, movers: 1, bottom: 1 }],
    [960, { tiles: 4, treasuries: 3, currencies: 3, heat: 4, pairs: 1, movers: 1, bottom: 1 }],
    [1024, { tiles: 8, treasuries: 4, currencies: 6, heat: 4, pairs: 2, movers: 3, bottom: 2 }],
    [1280, { tiles: 8, treasuries: 4, currencies: 6, heat: 4, pairs: 2, movers: 3, bottom: 2 }],
  ]) {
    it(`lays the dashboard out for a ${width} px window`, TIMEOUT, async () => {
      const page = await openApp({ width, height: 800 });
      await page.goto(stack.appUrl);
      await waitForLiveQuotes(page);
      await waitForMovers(page);

      const actual = {
        tiles: await columns(page.locator(".index-tile")),
        treasuries: await columns(
          page.locator(".panel", { hasText: "Treasuries" }).locator(".instrument-cell"),
        ),
        currencies: await columns(
          page.locator(".panel", { hasText: "Currencies" }).locator(".instrument-cell"),
        ),
        heat: await columns(page.locator(".heat-cell")),
        pairs: await columns(page.locator(".markets-pair").first().locator(":scope > .panel")),
        movers: await columns(page.locator(".markets-movers > .panel")),
        bottom: await columns(page.locator(".markets-bottom > .panel")),
      };
      assert.deepEqual(actual, expected);

      const sidebar = await page.locator(".sidebar").boundingBox();
      assert.equal(sidebar.width, 224);
      const header = await page.locator(".app-header").boundingBox();
      assert.equal(header.height, 48);
      const overflow = await page
        .locator(".app-page-area")
        .evaluate((area) => area.scrollWidth - area.clientWidth);
      assert.equal(overflow, 0, "the dashboard is wider than its page area");
      await screenshot(page, `layout-${width}`);
      await page.context().close();
    });
  }
});
