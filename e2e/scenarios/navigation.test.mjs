// Getting to the page the user asked for: the search box opens the instrument typed even when
// Enter comes before that text's answer, and every page opens at its top.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
const FIELD = ".symbol-search-field";
// Long enough for Enter to come first, short enough for a quick test: an answer that lists the
// typed symbol below another opens the typed one whichever comes first.
const SLOW_SEARCH_MS = 1500;
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const headerText = (app) => app.text(".app-header-route");
const isSearch = (path) => path.startsWith("/api/search");
const rowSymbols = (app) => app.texts(".symbol-search-symbol");

/** Waits until the header names another route than `from`; answers its text. */
async function nextHeader(app, from) {
  await app.waitUntil(
    (old) => document.querySelector(".app-header-route")?.textContent?.toUpperCase() !== old,
    from,
  );
  return headerText(app);
}

describe("symbol search box, typed over quickly", () => {
  for (const [first, shownFirst, second, opened] of [
    ["aapl", "AAPL", "msft", "MSFT"],
    ["tesla", "TSLA", "NVDA", "NVDA"],
  ]) {
    it(
      `opens ${opened} for "${second}" typed over "${first}"'s list and Enter`,
      TIMEOUT,
      async () => {
        const app = await stack.open();
        await app.waitFor(".markets-page");
        await app.click(FIELD);
        await app.type(first);
        await app.waitUntil(
          (symbol) => document.querySelector(".symbol-search-symbol")?.textContent === symbol,
          shownFirst,
        );
        // The new text's answer is held until Enter has been pressed.
        stack.api.hold(isSearch);
        await app.fill(FIELD, second);
        // The list answered for the old text is still in sight; neither a click on it nor Enter
        // opens its instrument.
        assert.deepEqual(await rowSymbols(app), [shownFirst]);
        await app.click({ css: ".symbol-search-row", nth: 0 });
        assert.equal(await app.value(FIELD), second);
        await app.press("Enter");
        stack.api.release();
        assert.equal(await nextHeader(app, "HOME"), opened);
        await app.waitUntil(
          (symbol) => document.querySelector(".quote-symbol")?.textContent === symbol,
          opened,
        );
        assert.equal(await app.value(FIELD), "");
        await app.close();
      },
    );
  }

  it("opens the symbol typed when the answer lists it below another", TIMEOUT, async () => {
    stack.api.answer((path) =>
      path === "/api/search?q=ms"
        ? {
            results: [
              { symbol: "MSFT", shortname: "Microsoft Corporation", exchange: "NMS" },
              { symbol: "MS", shortname: "Morgan Stanley", exchange: "NYQ" },
            ],
          }
        : undefined,
    );
    stack.api.delay(SLOW_SEARCH_MS, isSearch);
    const app = await stack.open();
    await app.waitFor(".markets-page");
    await app.click(FIELD);
    await app.type("ms");
    await app.press("Enter");
    assert.equal(await nextHeader(app, "HOME"), "MS");
    await app.close();
  });
});

describe("scroll position", () => {
  const scrollTop = (app) =>
    app.evaluate(() => Math.round(document.querySelector(".app-page-area").scrollTop));
  const scrollToBottom = (app) =>
    app.evaluate(() => {
      const area = document.querySelector(".app-page-area");
      area.scrollTop = area.scrollHeight;
      return Math.round(area.scrollTop);
    });

  const pageHeight = (app) =>
    app.evaluate(() => document.querySelector(".app-page-area").scrollHeight);

  // A panel whose answer comes after the page was scrolled grows the page above the scrolled
  // position, and the engine's scroll anchoring then moves it: only a page whose panels have all
  // answered holds still.
  async function dashboardSettled(app) {
    await app.waitUntil(
      () =>
        document.querySelectorAll(".snapshot-row").length > 0 &&
        document.querySelectorAll(".movers-symbol-button").length > 0 &&
        document.querySelectorAll(".movers-empty").length === 0 &&
        document.querySelectorAll(".headline-row").length > 0,
    );
    let height = await pageHeight(app);
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      const now = await pageHeight(app);
      if (now === height) return;
      height = now;
    }
  }

  it("opens every new page at its top, and keeps it on the page shown", TIMEOUT, async () => {
    const app = await stack.open({ height: 700 });
    // Both pages are drawn at their full height at once only after their code is in: the quote
    // page's comes with its first visit.
    await app.fill(FIELD, "nvda");
    await app.waitFor({ css: ".symbol-search-symbol", text: "NVDA" });
    await app.press("Enter");
    await app.waitFor(".quote-page");
    await app.click({ css: ".nav-item", text: "Markets" });
    await dashboardSettled(app);
    const bottom = await scrollToBottom(app);
    assert.ok(bottom > 300, `the dashboard scrolls only ${bottom} px`);

    // The sidebar's entry for the page shown changes nothing.
    await app.click({ css: ".nav-item", text: "Markets" });
    assert.equal(await scrollTop(app), bottom);

    await app.click({ css: ".snapshot-row", nth: 0 });
    await app.waitFor(".quote-page");
    assert.equal(await scrollTop(app), 0);
    await app.waitUntil(() => document.querySelector(".quote-price")?.textContent !== "—");
    assert.equal(await scrollTop(app), 0);

    assert.ok((await scrollToBottom(app)) > 300, "the quote page is too short to scroll");
    await app.click({ css: ".nav-item", text: "Markets" });
    await app.waitFor(".markets-page");
    assert.equal(await scrollTop(app), 0);
    await app.close();
  });
});
