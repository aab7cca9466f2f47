import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { MIN_WIDTH, startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function waitForLiveQuotes(app) {
  await app.waitUntil(() => {
    const prices = [...document.querySelectorAll(".index-tile-price")];
    return prices.length === 8 && prices.every((node) => node.textContent !== "—");
  });
}

async function waitForMovers(app) {
  await app.waitFor(".markets-movers .data-table-row");
}

/**
 * Waits for the property to read `expected`, as it does once the pointer's eased change (150 ms)
 * has run: an engine moves a transition on only as it draws frames, which a loaded machine slows.
 */
async function expectStyle(app, query, property, expected, what) {
  let shown;
  try {
    await waitUntil(what, async () => (shown = await app.style(query, property)) === expected);
  } catch {
    assert.equal(shown, expected, what);
  }
}

const headerText = (app) => app.text(".app-header-route");
const activeEntries = (app) => app.texts(".nav-item-active .nav-item-label");
const navEntry = (label) => ({
  css: ".nav-item",
  has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) },
});
const moversPanel = (label) => ({
  css: ".markets-movers .panel",
  has: { css: ".panel-header-label", text: label },
});
const panel = (label) => ({ css: ".panel", text: label });

/** Distinct left edges of the matched boxes: the number of columns they are laid out in. */
async function columns(app, query) {
  const boxes = await app.boxes(query);
  return new Set(boxes.map((box) => Math.round(box.x))).size;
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
      stack.api.hold();
      const app = await stack.open();
      await app.waitFor(".markets-page");
      await app.waitUntil(() => document.body.textContent.includes("News unavailable."));

      assert.equal(await headerText(app), "HOME");
      assert.deepEqual(await activeEntries(app), ["Markets"]);
      const prices = await app.texts(".index-tile-price, .instrument-level, .snapshot-price");
      assert.equal(prices.length, 36);
      assert.ok(
        prices.every((text) => text === "—"),
        prices.join(" "),
      );
      assert.deepEqual(await app.texts(".heat-cell-value"), Array(11).fill("—"));
      const unavailable = await app.evaluate(
        () =>
          [...document.querySelectorAll("*")].filter(
            (node) => node.children.length === 0 && node.textContent === "Unavailable.",
          ).length,
      );
      assert.equal(unavailable, 3);
      // No list has come yet, so no count is known.
      for (const label of ["Top gainers", "Top losers", "Most active"]) {
        assert.equal(
          await app.text({ css: ".panel-header-actions", within: moversPanel(label) }),
          "\u2014",
        );
      }
      assert.match(await app.text(".markets-status"), /39 SYMBOLS/);

      // The page is drawn at once; its requests reach the service a moment later (the window's
      // go out through its host).
      const asked = (prefix) => stack.api.requests.filter((path) => path.startsWith(prefix)).length;
      await waitUntil(
        "the dashboard's requests",
        () =>
          asked("/api/quote/batch") >= 1 && asked("/api/movers") >= 3 && asked("/api/news") >= 1,
      );
      const requests = stack.api.requests;
      const batch = requests.filter((path) => path.startsWith("/api/quote/batch"));
      assert.equal(batch.length, 1);
      assert.equal(
        new URL(batch[0], "http://x").searchParams.get("symbols")?.split(",").length,
        39,
      );
      assert.deepEqual(requests.filter((path) => path.startsWith("/api/movers")).sort(), [
        "/api/movers?type=day_gainers&count=10",
        "/api/movers?type=day_losers&count=10",
        "/api/movers?type=most_actives&count=10",
      ]);
      assert.deepEqual(
        requests.filter((path) => path.startsWith("/api/news")),
        ["/api/news?q=stock%20market&limit=12"],
      );
      await app.screenshot("markets-before-answers");

      stack.api.release();
      await waitForLiveQuotes(app);
      await waitForMovers(app);
      await app.waitFor(".headline-row");

      const treasuries = await app.texts({ css: ".instrument-level", within: panel("Treasuries") });
      assert.ok(
        treasuries.every((text) => /^\d+\.\d{3}%$/.test(text)),
        treasuries.join(" "),
      );
      const currencies = await app.texts({ css: ".instrument-level", within: panel("Currencies") });
      assert.ok(
        currencies.every((text) => /^\d+\.\d{4}$/.test(text)),
        currencies.join(" "),
      );
      const tiles = await app.map(".index-tile-change", (node) => node.textContent);
      assert.ok(
        tiles.every((text) => /^[+-]\d+\.\d\d\([+-]\d+\.\d\d%\)$/.test(text)),
        tiles.join(" | "),
      );
      const headlines = await app.count(".headline-row");
      assert.ok(headlines >= 1 && headlines <= 10, `${headlines} headlines`);
      await app.screenshot("markets-live");
      await app.close();
    },
  );

  it("names the simulated market as the source and marks the header", TIMEOUT, async () => {
    const app = await stack.open();
    await app.waitFor(".markets-status .markets-simulated");
    assert.equal(await app.text(".markets-simulated"), "SIMULATED");
    assert.match(await app.text(".markets-status"), /LIVE\s*SIMULATED/i);
    assert.match(await app.text(".page-header-subtitle"), /Delayed quotes — Simulated market$/i);
    const footers = await app.texts(".panel-footer");
    assert.ok(
      footers.some((text) => /Source · Simulated market/i.test(text)) &&
        !footers.some((text) => /Yahoo/i.test(text)),
      footers.join(" | "),
    );
  });

  it("tints the heat grid by each fund's change and lists the movers", TIMEOUT, async () => {
    const app = await stack.open();
    await waitForLiveQuotes(app);
    await waitForMovers(app);

    const cells = await app.map(".heat-cell", (node) => ({
      text: node.querySelector(".heat-cell-value")?.textContent ?? "",
      background: getComputedStyle(node).backgroundColor,
      button: node.tagName === "BUTTON",
    }));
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
      const rows = await app.count({ css: ".data-table-row", within: moversPanel(label) });
      assert.ok(rows >= 1 && rows <= 10, `${label}: ${rows} rows`);
      assert.equal(
        await app.text({ css: ".panel-header-actions", within: moversPanel(label) }),
        String(rows),
      );
      const percents = await app.texts({
        css: ".data-table-row td:last-child",
        within: moversPanel(label),
      });
      for (const pct of percents) assert.match(pct, sign);
    }

    const first = { css: ".movers-symbol-button", within: moversPanel("Top gainers"), nth: 0 };
    const symbol = await app.text(first);
    await app.click(first);
    assert.equal(await headerText(app), symbol.toUpperCase());
    await app.close();
  });

  it("opens the quote page from an index tile", TIMEOUT, async () => {
    const app = await stack.open();
    await waitForLiveQuotes(app);
    await app.click({ css: ".index-tile", text: "Nasdaq" });
    assert.equal(await headerText(app), "^IXIC");
    assert.deepEqual(await activeEntries(app), []);
    assert.equal(await app.count(".markets-page"), 0);
    await app.screenshot("quote-from-tile");
    await app.close();
  });
});

describe("hover colours", () => {
  const HOVERS = [
    [
      "an inactive sidebar entry",
      { css: ".nav-item:not(.nav-item-active)", nth: 0 },
      "backgroundColor",
      "rgb(17, 17, 20)",
    ],
    [
      "an inactive sidebar entry's text",
      { css: ".nav-item:not(.nav-item-active)", nth: 0 },
      "color",
      "rgb(230, 230, 234)",
    ],
    ["an index tile", { css: ".index-tile", nth: 0 }, "backgroundColor", "rgb(23, 23, 27)"],
    [
      "an instrument cell",
      { css: ".instrument-cell", nth: 0 },
      "backgroundColor",
      "rgb(23, 23, 27)",
    ],
    ["a heat cell's outline", { css: ".heat-cell", nth: 0 }, "outlineColor", "rgb(42, 42, 48)"],
    ["a mover's symbol", { css: ".movers-symbol-button", nth: 0 }, "color", "rgb(59, 130, 246)"],
    ["a mover's row", { css: ".data-table-row", nth: 0 }, "backgroundColor", "rgb(23, 23, 27)"],
    ["a headline", { css: ".headline-row", nth: 0 }, "backgroundColor", "rgb(23, 23, 27)"],
    ["a snapshot row", { css: ".snapshot-row", nth: 0 }, "backgroundColor", "rgb(23, 23, 27)"],
    ["the news panel's All button", ".markets-all-news", "color", "rgb(230, 230, 234)"],
    [
      "an inactive account button's border",
      { css: ".account-button", nth: 1 },
      "borderTopColor",
      "rgb(90, 90, 99)",
    ],
  ];

  it("recolours what the pointer is over", TIMEOUT, async () => {
    const app = await stack.open();
    await waitForLiveQuotes(app);
    await waitForMovers(app);
    await app.waitFor(".headline-row");
    for (const [name, target, property, expected] of HOVERS) {
      await app.hover(target);
      await expectStyle(app, target, property, expected, name);
    }
    await app.close();
  });

  it("shows the sign-out button in the loss colour while hovered", TIMEOUT, async () => {
    const app = await stack.open({
      store: { "tarnvale:user": JSON.stringify({ email: "ann@example.com", name: "" }) },
    });
    assert.equal(await app.text(".account-name"), "ann@example.com");
    assert.equal(await app.attr(".account-name", "title"), "ann@example.com");
    await app.hover(".account-sign-out");
    await expectStyle(app, ".account-sign-out", "color", "rgb(244, 63, 94)", "the sign-out button");
    await app.screenshot("sidebar-signed-in");
    await app.click(".account-sign-out");
    await app.waitUntil(() => document.querySelectorAll(".account-button").length === 2);
    assert.equal(await headerText(app), "HOME");
    await app.close();
  });
});

describe("symbol search box", () => {
  const FIELD = ".symbol-search-field";

  it(
    "asks once after quick typing, lists at most eight, and picks with the mouse",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.waitFor(".markets-page");
      assert.equal(await app.attr(FIELD, "placeholder"), "Search symbol or company…");

      await app.click(FIELD);
      await app.evaluate((field) => {
        window.keyTimes = [];
        document
          .querySelector(field)
          .addEventListener("input", () => window.keyTimes.push(performance.now()));
      }, FIELD);
      await app.type("nvda", { delay: 40 });
      // Once the whole text is asked for, nothing more is: no key comes after it.
      await waitUntil("the search for the whole text", () =>
        stack.api.requests.includes("/api/search?q=nvda"),
      );
      await app.waitFor(".symbol-search-row");
      // Keys 40 ms apart make one request. On a loaded machine a key can arrive later than the
      // pause after which the box asks, so the pauses the page saw decide what it may have asked.
      const pauses = await app.evaluate(() =>
        window.keyTimes.slice(1).map((time, i) => time - window.keyTimes[i]),
      );
      const asked = stack.api.requests.filter((path) => path.startsWith("/api/search"));
      const longPauses = (least) => pauses.filter((pause) => pause >= least).length;
      assert.equal(asked.at(-1), "/api/search?q=nvda");
      assert.ok(
        asked.length >= 1 + longPauses(230) && asked.length <= 1 + longPauses(150),
        `asked ${asked.join(", ")} after pauses of ${pauses.map(Math.round).join(", ")} ms`,
      );
      assert.ok(
        asked.every((path) => "/api/search?q=nvda".startsWith(path)),
        asked.join(", "),
      );

      await app.fill(FIELD, "");
      await app.waitUntil(() => document.querySelectorAll(".symbol-search-row").length === 0);
      const { results } = await stack.service("/api/search?q=a");
      assert.ok(results.length > 8, `the service found only ${results.length} matches for "a"`);
      await app.type("a");
      await app.waitUntil(() => document.querySelectorAll(".symbol-search-row").length > 0);
      assert.equal(await app.count(".symbol-search-row"), 8);
      const shown = await app.texts(".symbol-search-symbol");
      assert.deepEqual(
        shown,
        results.slice(0, 8).map((result) => result.symbol),
      );
      await app.screenshot("search-suggestions");

      // The row's free width is shared between the two gaps, not given to the name: measured
      // on the drawn texts, since a name box that grew would hide where its text ends.
      const gaps = (
        await app.map(".symbol-search-row", (row) => {
          const [, name, exchange] = row.children;
          if (name.scrollWidth > name.clientWidth || exchange.textContent === "") return null;
          const [symbol, nameText, exchangeText] = [...row.children].map((part) => {
            const text = document.createRange();
            text.selectNodeContents(part);
            return text.getBoundingClientRect();
          });
          return [nameText.left - symbol.right, exchangeText.left - nameText.right];
        })
      ).filter(Boolean);
      assert.ok(gaps.length > 0, "no row with an uncut name and an exchange");
      for (const [before, after] of gaps) {
        assert.ok(before >= 12 && after >= 12, `gaps ${before} and ${after}`);
        assert.ok(Math.abs(before - after) <= 1, `gaps ${before} and ${after}`);
      }

      await app.click({ css: ".symbol-search-row", nth: 2 });
      assert.equal(await headerText(app), shown[2].toUpperCase());
      assert.equal(await app.value(FIELD), "");
      assert.equal(await app.count(".symbol-search-row"), 0);
      await app.close();
    },
  );
});

describe("sidebar navigation", () => {
  it("shows one route at a time and builds the dashboard afresh on return", TIMEOUT, async () => {
    const app = await stack.open();
    await waitForLiveQuotes(app);

    for (const [label, route] of [
      ["News", "NEWS"],
      ["Watchlist", "WATCHLIST"],
      ["Portfolio", "PORTFOLIO"],
      ["Alerts", "ALERTS"],
      ["Get the app", "DOWNLOAD"],
      ["Settings", "SETTINGS"],
    ]) {
      await app.click(navEntry(label));
      assert.equal(await headerText(app), route);
      assert.deepEqual(await activeEntries(app), [label]);
      assert.equal(await app.count(".markets-page"), 0);
    }

    await app.click({ css: ".account-button", text: "Sign in" });
    assert.equal(await headerText(app), "SIGNIN");
    assert.deepEqual(await activeEntries(app), []);
    assert.deepEqual(await app.texts(".account-button-active"), ["SIGN IN"]);
    await app.screenshot("navigation-signin");

    const batches = () =>
      stack.api.requests.filter((path) => path.startsWith("/api/quote/batch")).length;
    const before = batches();
    await app.click(navEntry("Markets"));
    assert.equal(await headerText(app), "HOME");
    await app.waitFor(".markets-page");
    await waitForLiveQuotes(app);
    assert.ok(batches() > before);
    await app.close();
  });
});

describe("layout", () => {
  // The window is never narrower than 960 px, but the page's breakpoints start at 640 px: the
  // narrower layouts exist only in a browser.
  for (const [width, expected] of [
    [639, { tiles: 2, treasuries: 2, currencies: 2, heat: 2, pairs: 1, movers: 1, bottom: 1 }],
    [640, { tiles: 2, treasuries: 3, currencies: 3, heat: 3, pairs: 1, movers: 1, bottom: 1 }],
    [768, { tiles: 4, treasuries: 3, currencies: 3, heat: 4, pairs: 1, movers: 1, bottom: 1 }],
    [960, { tiles: 4, treasuries: 3, currencies: 3, heat: 4, pairs: 1, movers: 1, bottom: 1 }],
    [1024, { tiles: 8, treasuries: 4, currencies: 6, heat: 4, pairs: 2, movers: 3, bottom: 2 }],
    [1280, { tiles: 8, treasuries: 4, currencies: 6, heat: 4, pairs: 2, movers: 3, bottom: 2 }],
  ]) {
    const skip = width < MIN_WIDTH && "the window is never this narrow";
    it(`lays the dashboard out for a ${width} px window`, { ...TIMEOUT, skip }, async () => {
      const app = await stack.open({ width, height: 800 });
      await waitForLiveQuotes(app);
      await waitForMovers(app);

      const actual = {
        tiles: await columns(app, ".index-tile"),
        treasuries: await columns(app, { css: ".instrument-cell", within: panel("Treasuries") }),
        currencies: await columns(app, { css: ".instrument-cell", within: panel("Currencies") }),
        heat: await columns(app, ".heat-cell"),
        pairs: await columns(app, {
          css: ":scope > .panel",
          within: { css: ".markets-pair", nth: 0 },
        }),
        movers: await columns(app, ".markets-movers > .panel"),
        bottom: await columns(app, ".markets-bottom > .panel"),
      };
      assert.deepEqual(actual, expected);

      const [sidebar] = await app.boxes(".sidebar");
      assert.equal(sidebar.width, 224);
      const [header] = await app.boxes(".app-header");
      assert.equal(header.height, 48);
      const overflow = await app.evaluate(() => {
        const area = document.querySelector(".app-page-area");
        return area.scrollWidth - area.clientWidth;
      });
      assert.equal(overflow, 0, "the dashboard is wider than its page area");
      await app.screenshot(`layout-${width}`);
      await app.close();
    });
  }
});

describe("prices", () => {
  for (const width of [1280, 1600]) {
    it(`are never cut at ${width} px`, TIMEOUT, async () => {
      const app = await stack.open({ width, height: 800 });
      await waitForLiveQuotes(app);
      const cut = await app.map(
        ".index-tile-price, .instrument-level, .snapshot-price, .heat-cell-value",
        (node) => (node.scrollWidth > node.clientWidth ? node.textContent : null),
      );
      assert.deepEqual(
        cut.filter((text) => text !== null),
        [],
      );
      // A row wider than the window is clipped by the page, not by the price's own box.
      const outside = await app.evaluate(() => {
        const right = document.querySelector(".app-page-area").getBoundingClientRect().right;
        return [...document.querySelectorAll(".index-tile-price, .instrument-level")]
          .filter((node) => node.getBoundingClientRect().right > right)
          .map((node) => node.textContent);
      });
      assert.deepEqual(outside, []);
      const overflow = await app.evaluate(() => {
        const area = document.querySelector(".app-page-area");
        return area.scrollWidth - area.clientWidth;
      });
      assert.equal(overflow, 0, "the dashboard is wider than its page area");
      await app.close();
    });
  }
});

describe("live mark", () => {
  it(
    "says OFFLINE in the loss colour while the latest batch failed, LIVE once one is answered",
    TIMEOUT,
    async () => {
      stack.api.fail((path) => path.startsWith("/api/quote/batch"));
      const app = await stack.open();
      await app.waitUntil(() => document.querySelector(".markets-live")?.textContent === "Offline");
      assert.equal(await app.text(".markets-live"), "OFFLINE");
      assert.equal(await app.style(".markets-live", "color"), "rgb(244, 63, 94)");
      assert.equal(await app.style(".markets-live-dot", "backgroundColor"), "rgb(244, 63, 94)");
      assert.equal(await app.style(".markets-live-dot", "animationName"), "none");
      const prices = await app.texts(".index-tile-price");
      assert.ok(
        prices.every((text) => text === "—"),
        prices.join(" "),
      );
      await app.screenshot("markets-offline");

      // The dashboard loads afresh on each visit.
      stack.api.heal();
      await app.click(navEntry("News"));
      await app.click(navEntry("Markets"));
      await waitForLiveQuotes(app);
      assert.equal(await app.text(".markets-live"), "LIVE");
      assert.equal(await app.style(".markets-live-dot", "backgroundColor"), "rgb(34, 197, 94)");
      assert.equal(await app.style(".markets-live-dot", "animationName"), "pulse");
      assert.equal(await app.style(".markets-live-dot", "animationIterationCount"), "3");
      await app.close();
    },
  );

  it(
    "stops pulsing after a few beats, and never pulses when motion is reduced",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await waitForLiveQuotes(app);
      assert.ok(await app.evaluate(() => document.getAnimations().length > 0), "no pulse");
      // Three beats of 2 s: nothing runs on an idle dashboard afterwards.
      await waitUntil("the pulse to end", () =>
        app.evaluate(() => document.getAnimations().length === 0),
      );
      await app.close();

      const still = await stack.open({ reducedMotion: true });
      await waitForLiveQuotes(still);
      assert.ok(await still.evaluate(() => matchMedia("(prefers-reduced-motion: reduce)").matches));
      assert.equal(await still.style(".markets-live-dot", "animationName"), "none");
      assert.equal(await still.evaluate(() => document.getAnimations().length), 0);
      await still.close();
    },
  );
});

describe("focus", () => {
  it("shows every control's whole focus ring, in tiles and cells too", TIMEOUT, async () => {
    const app = await stack.open();
    await waitForLiveQuotes(app);
    await waitForMovers(app);
    await app.waitFor(".headline-row");
    // Focus from the keyboard, so that the engines draw their focus-visible rings.
    await app.click(".symbol-search-field");
    await app.press("Tab");
    const faults = await app.evaluate(() => {
      const found = [];
      for (const node of document.querySelectorAll("button, a[href]")) {
        if (node.tabIndex < 0) continue;
        node.focus();
        // Not every engine scrolls a focused control into view.
        node.scrollIntoView({ block: "center", inline: "center" });
        const name = `${node.className} "${node.textContent.slice(0, 20)}"`;
        if (!node.matches(":focus-visible")) {
          found.push(`${name}: no visible focus`);
          continue;
        }
        const style = getComputedStyle(node);
        const width = Number.parseFloat(style.outlineWidth);
        if (style.outlineStyle === "none" || !(width > 0)) {
          found.push(`${name}: no ring`);
          continue;
        }
        // The ring's outer edge: the box grown by the offset and the width.
        const grow = Number.parseFloat(style.outlineOffset) + width;
        const box = node.getBoundingClientRect();
        const ring = {
          left: box.left - grow,
          top: box.top - grow,
          right: box.right + grow,
          bottom: box.bottom + grow,
        };
        // Outside its own box a ring is painted over by the next tile in the grid.
        if (grow > 0) found.push(`${name}: ring outside the box`);
        for (let holder = node.parentElement; holder; holder = holder.parentElement) {
          const held = getComputedStyle(holder);
          if (held.overflowX === "visible" && held.overflowY === "visible") continue;
          const clip = holder.getBoundingClientRect();
          const inner = {
            left: clip.left + holder.clientLeft,
            top: clip.top + holder.clientTop,
            right: clip.left + holder.clientLeft + holder.clientWidth,
            bottom: clip.top + holder.clientTop + holder.clientHeight,
          };
          if (
            ring.left < inner.left - 0.5 ||
            ring.top < inner.top - 0.5 ||
            ring.right > inner.right + 0.5 ||
            ring.bottom > inner.bottom + 0.5
          )
            found.push(`${name}: ring cut by ${holder.className}`);
        }
      }
      return found;
    });
    assert.deepEqual(faults, []);
    await app.evaluate(() => document.querySelector(".heat-cell").focus());
    await app.screenshot("focus-heat-cell");
    await app.close();
  });
});

describe("symbol search box by keyboard", () => {
  const FIELD = ".symbol-search-field";
  const active = (app) =>
    app.evaluate(() => {
      const field = document.querySelector(".symbol-search-field");
      const id = field.getAttribute("aria-activedescendant");
      const selected = [...document.querySelectorAll("[role=option][aria-selected=true]")];
      return {
        expanded: field.getAttribute("aria-expanded"),
        index: [...document.querySelectorAll("[role=option]")].findIndex((n) => n.id === id),
        selected: selected.map((n) => n.id === id),
      };
    });

  it(
    "moves with the arrows, picks with Enter, closes with Escape, and tells a screen reader",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.click(FIELD);
      await app.type("a");
      await app.waitUntil(() => document.querySelectorAll(".symbol-search-row").length === 8);
      const shown = await app.texts(".symbol-search-symbol");
      assert.equal(await app.attr(FIELD, "role"), "combobox");
      const list = await app.attr(FIELD, "aria-controls");
      assert.equal(await app.attr(`[id="${list}"]`, "role"), "listbox");
      assert.deepEqual(await active(app), { expanded: "true", index: -1, selected: [] });

      for (const [key, index] of [
        ["ArrowDown", 0],
        ["ArrowDown", 1],
        ["ArrowUp", 0],
        ["ArrowUp", 7],
        ["ArrowDown", 0],
        ["ArrowDown", 1],
      ]) {
        await app.press(key);
        assert.deepEqual(await active(app), { expanded: "true", index, selected: [true] }, key);
      }
      await app.screenshot("search-keyboard");

      await app.press("Escape");
      await app.waitUntil(() => document.querySelectorAll(".symbol-search-row").length === 0);
      assert.equal(await app.value(FIELD), "a");
      assert.equal((await active(app)).expanded, "false");

      // The list comes back with the arrow key; Enter picks the highlighted row.
      await app.press("ArrowDown");
      await app.press("ArrowDown");
      assert.equal((await active(app)).index, 1);
      await app.press("Enter");
      assert.equal(await headerText(app), shown[1].toUpperCase());
      assert.equal(await app.value(FIELD), "");

      // Without a highlighted row, Enter picks the first. The rows of a text typed on the way
      // may show until the whole text's answer replaces them.
      const { results } = await stack.service("/api/search?q=nvda");
      await app.type("nvda");
      await app.waitUntil(
        (symbols) =>
          JSON.stringify(
            [...document.querySelectorAll(".symbol-search-symbol")].map((n) => n.textContent),
          ) === JSON.stringify(symbols),
        results.slice(0, 8).map((result) => result.symbol),
      );
      const first = (await app.texts(".symbol-search-symbol"))[0];
      await app.press("Enter");
      assert.equal(await headerText(app), first.toUpperCase());
      await app.close();
    },
  );
});

describe("a quote in a minor unit", () => {
  it("writes its price in that unit, not as the major currency", TIMEOUT, async () => {
    const pence = {
      symbol: "^FTSE",
      regularMarketPrice: 8125.5,
      currency: "GBp",
      regularMarketChange: 12.5,
      regularMarketChangePercent: 0.15,
    };
    stack.api.answer((path) =>
      path.startsWith("/api/quote/batch") ? { quotes: [pence] } : undefined,
    );
    const app = await stack.open();
    const tile = { css: ".index-tile", has: { css: ".index-tile-label", text: "FTSE 100" } };
    await app.waitUntil(() =>
      [...document.querySelectorAll(".index-tile-price")].some((node) => node.textContent !== "—"),
    );
    assert.equal(await app.text({ css: ".index-tile-price", within: tile }), "8,125.50p");
    await app.close();
  });
});
