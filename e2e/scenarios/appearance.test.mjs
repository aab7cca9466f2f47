// The three appearance choices and increased contrast, in both engines: dark by default, light,
// and the desktop's scheme followed while the program runs (in the real window the preference is
// flipped through the desktop portal). The chart's canvas is checked by what it paints.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 120_000 };
const DARK_BG = "rgb(10, 10, 11)";
const LIGHT_BG = "rgb(250, 250, 250)";
const CHART_DARK = [9, 9, 11];
const CHART_LIGHT = [255, 255, 255];
let stack;

before(async () => {
  stack = await startStack({ desktopPortal: true });
});

after(async () => {
  await stack?.stop();
});

const page = (app) =>
  app.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    contrast: document.documentElement.dataset.contrast ?? null,
    background: getComputedStyle(document.body).backgroundColor,
  }));

async function lookBecomes(app, theme, background) {
  await app.waitUntil(
    (want, bg) =>
      document.documentElement.dataset.theme === want &&
      getComputedStyle(document.body).backgroundColor === bg,
    theme,
    background,
  );
}

/** Opens the quote page and waits until its chart has painted with the background `colour`. */
async function chartPaintedOn(app, colour) {
  await waitUntil(`a chart painted on ${colour}`, async () => {
    const canvases = await app.canvases(".price-chart", colour);
    const plot = canvases.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a));
    return plot.matching > plot.width * plot.height * 0.5;
  });
}

async function showQuote(app) {
  await app.press("/");
  await app.type("aapl");
  await app.waitFor({ css: ".symbol-search-symbol", text: /^AAPL$/ });
  await app.press("Enter");
  await app.waitFor(".price-chart canvas");
}

describe("appearance", () => {
  it("is dark by default, whatever the desktop prefers", TIMEOUT, async () => {
    const app = await stack.open({ colorScheme: "light" });
    await app.waitFor(".markets-page");
    assert.deepEqual(await page(app), { theme: "dark", contrast: null, background: DARK_BG });
    await showQuote(app);
    await chartPaintedOn(app, CHART_DARK);
  });

  it("turns light at once when chosen, keeps it, and the chart follows", TIMEOUT, async () => {
    const app = await stack.open({ colorScheme: "dark" });
    await app.waitFor(".markets-page");
    await app.press("Control+,");
    await app.click({ css: ".settings-choice", text: "Light" });
    await lookBecomes(app, "light", LIGHT_BG);
    assert.equal(JSON.parse(await app.stored("tarnvale:settings")).appearance, "light");
    await showQuote(app);
    await chartPaintedOn(app, CHART_LIGHT);
    // A later start opens in the stored choice.
    const stored = await app.stored("tarnvale:settings");
    const again = await stack.open({ store: { "tarnvale:settings": stored } });
    await again.waitFor(".markets-page");
    assert.deepEqual(await page(again), { theme: "light", contrast: null, background: LIGHT_BG });
  });

  it("follows the desktop's colour scheme while it runs, the chart too", TIMEOUT, async () => {
    const app = await stack.open({ colorScheme: "dark" });
    await app.waitFor(".markets-page");
    await app.press("Control+,");
    await app.click({ css: ".settings-choice", text: "Follow the desktop" });
    assert.equal((await page(app)).theme, "dark");
    await app.setDesktopColorScheme("light");
    await lookBecomes(app, "light", LIGHT_BG);
    await showQuote(app);
    await chartPaintedOn(app, CHART_LIGHT);
    await app.setDesktopColorScheme("dark");
    await lookBecomes(app, "dark", DARK_BG);
    await chartPaintedOn(app, CHART_DARK);
  });

  it("increases contrast when chosen and while the desktop asks for it", TIMEOUT, async () => {
    const app = await stack.open({ colorScheme: "dark" });
    await app.waitFor(".markets-page");
    const fg3 = () =>
      app.evaluate(() =>
        getComputedStyle(document.documentElement).getPropertyValue("--fg-3").trim(),
      );
    assert.equal(await fg3(), "#5a5a63");
    await app.press("Control+,");
    await app.click({ css: ".settings-choice", text: "Increase contrast" });
    await app.waitUntil(() => document.documentElement.dataset.contrast === "more");
    assert.equal(await fg3(), "#a1a1aa");
    assert.equal(JSON.parse(await app.stored("tarnvale:settings")).increaseContrast, true);

    const desktop = await stack.open({ contrast: "more" });
    await desktop.waitFor(".markets-page");
    assert.equal((await page(desktop)).contrast, "more");
    assert.equal(
      await desktop.evaluate(() => matchMedia("(prefers-contrast: more)").matches),
      true,
    );
  });
});
