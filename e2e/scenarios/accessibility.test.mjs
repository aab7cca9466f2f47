// An accessibility audit of every page with axe-core, in both engines and both themes: no
// violation of impact "serious" or "critical". Colour contrast is judged in the increased-contrast
// mode, whose tokens promise WCAG AA; the default look keeps the design's colours, which do not. The
// border of every form field and bordered button is held to 3:1 against what is behind it there.
// The minor and moderate findings are printed as a table, and each page is photographed in light
// and in increased contrast.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ROOT, startStack } from "../harness.mjs";

const TIMEOUT = { timeout: 240_000 };
let stack;
let axeSource;
const minor = new Map();

before(async () => {
  axeSource = await readFile(join(ROOT, "node_modules", "axe-core", "axe.min.js"), "utf8");
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
  if (minor.size > 0) {
    console.log("\nminor and moderate findings (rule | impact | where):");
    for (const [rule, places] of minor) console.log(`${rule} | ${[...places].join(", ")}`);
  }
});

const nav = (label) => ({ css: ".nav-item", has: { css: ".nav-item-label", text: label } });

// Each page, how to reach it from the dashboard, and what shows that it has its figures.
const PAGES = [
  ["home", async () => {}, ".heat-cell"],
  [
    "quote",
    async (app) => {
      await app.press("/");
      await app.type("aapl");
      await app.waitFor({ css: ".symbol-search-symbol", text: /^AAPL$/ });
      await app.press("Enter");
    },
    ".price-chart canvas",
  ],
  ["news", (app) => app.click(nav("News")), ".news-page .headline-row"],
  [
    "newsArticle",
    async (app) => {
      await app.click(nav("News"));
      await app.click({ css: ".news-page .headline-row", nth: 0 });
    },
    ".article-title",
  ],
  ["watchlist", (app) => app.click(nav("Watchlist")), ".watchlist-page"],
  ["portfolio", (app) => app.click(nav("Portfolio")), ".portfolio-page"],
  ["alerts", (app) => app.click(nav("Alerts")), ".alerts-page"],
  ["settings", (app) => app.click(nav("Settings")), ".settings-box"],
  ["download", (app) => app.click(nav("Get the app")), ".download-row"],
  ["signin", (app) => app.click({ css: ".account-button", text: "Sign in" }), ".auth-page"],
  ["register", (app) => app.click({ css: ".account-button", text: "Register" }), ".auth-page"],
];

const LOOKS = [
  { name: "dark", appearance: "dark", increaseContrast: false },
  { name: "light", appearance: "light", increaseContrast: false },
  { name: "contrast", appearance: "dark", increaseContrast: true },
  { name: "light-contrast", appearance: "light", increaseContrast: true },
];

// Runs in the page: axe's findings, colour contrast only where the look promises it.
function runAxe(checkContrast) {
  return window.axe
    .run(document, {
      resultTypes: ["violations"],
      rules: { "color-contrast": { enabled: checkContrast } },
    })
    .then((result) =>
      result.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes
          .slice(0, 3)
          .map((node) => `${node.target.join(" ")}: ${node.failureSummary}`),
      })),
    );
}

// Runs in the page: fields and bordered buttons whose border shows less than 3:1 against the
// colour behind the control.
function weakControlBorders() {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  const rgba = (colour) => {
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = "#000";
    context.fillStyle = colour;
    context.fillRect(0, 0, 1, 1);
    return [...context.getImageData(0, 0, 1, 1).data];
  };
  const over = (top, bottom) => {
    const a = top[3] / 255;
    return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(255);
  };
  const behind = (node) => {
    const layers = [];
    for (let n = node.parentElement; n; n = n.parentElement) {
      const colour = rgba(getComputedStyle(n).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] === 255) break;
    }
    let colour = rgba(getComputedStyle(document.body).backgroundColor);
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const luminance = ([r, g, b]) => {
    const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const weak = [];
  for (const node of document.querySelectorAll("input, select, textarea, button")) {
    const style = getComputedStyle(node);
    const box = node.getBoundingClientRect();
    if (box.width === 0 || style.visibility === "hidden" || node.disabled) continue;
    if (parseFloat(style.borderTopWidth) === 0 || style.borderTopStyle === "none") continue;
    if (node.type === "radio" || node.type === "checkbox") continue;
    const back = behind(node);
    const own = rgba(style.backgroundColor);
    const border = over(rgba(style.borderTopColor), own[3] > 0 ? over(own, back) : back);
    const measured = ratio(border, back);
    if (measured < 3) weak.push(`${node.className || node.tagName} ${measured.toFixed(2)}:1`);
  }
  return weak;
}

// Pages whose figures can be kept through a failed refresh, dimmed beside the time they were
// current, and the cells that hold a figure once the first answer has come (only an answered
// figure is kept).
const KEPT = [
  ["home", async () => {}, ".index-tile-price"],
  ["watchlist", (app) => app.click(nav("Watchlist")), ".watchlist-page tbody td:nth-child(3)"],
];

describe("accessibility audit", () => {
  for (const look of LOOKS) {
    it(`finds nothing serious on any page, ${look.name}`, TIMEOUT, async () => {
      const checkContrast = look.increaseContrast;
      const serious = [];
      for (const [route, reach, ready] of PAGES) {
        const app = await stack.open({
          settings: { appearance: look.appearance, increaseContrast: look.increaseContrast },
        });
        await app.waitFor(".markets-page");
        await reach(app);
        await app.waitFor(ready);
        await app.waitUntil(
          (key) =>
            document.querySelector(".app-header-route")?.textContent?.toLowerCase() ===
            key.toLowerCase(),
          route === "quote" ? "AAPL" : route,
        );
        await app.inject(axeSource);
        const found = await app.evaluate(runAxe, checkContrast);
        for (const v of found) {
          if (v.impact === "serious" || v.impact === "critical") {
            serious.push(`${route}: ${v.id} (${v.impact})\n  ${v.nodes.join("\n  ")}`);
          } else {
            const places = minor.get(`${v.id} | ${v.impact}`) ?? new Set();
            places.add(`${route} (${look.name})`);
            minor.set(`${v.id} | ${v.impact}`, places);
          }
        }
        if (checkContrast) {
          const weak = await app.evaluate(weakControlBorders);
          for (const control of weak) serious.push(`${route}: control border ${control}`);
        }
        if (look.name !== "dark") await app.screenshot(`${look.name}-${route}`);
        await app.close();
      }
      assert.deepEqual(serious, []);
    });
  }

  for (const look of LOOKS.filter(({ increaseContrast }) => increaseContrast)) {
    it(`keeps dimmed figures readable, ${look.name}`, TIMEOUT, async () => {
      const serious = [];
      for (const [route, reach, ready] of KEPT) {
        const app = await stack.open({
          refreshSeconds: 15,
          settings: { appearance: look.appearance, increaseContrast: true },
        });
        await app.waitFor(".markets-page");
        await reach(app);
        await app.waitUntil((cells) => {
          const shown = [...document.querySelectorAll(cells)];
          return shown.length > 0 && shown.every((cell) => /\d/.test(cell.textContent));
        }, ready);
        // A service gone away: the next refresh fails and the page keeps what it had.
        stack.api.drop(() => true);
        await app.waitFor(".stale-mark", 60_000);
        await app.inject(axeSource);
        for (const v of await app.evaluate(runAxe, true)) {
          if (v.impact === "serious" || v.impact === "critical") {
            serious.push(`${route}: ${v.id} (${v.impact})\n  ${v.nodes.join("\n  ")}`);
          }
        }
        await app.screenshot(`${look.name}-${route}-kept`);
        await app.close();
      }
      assert.deepEqual(serious, []);
    });
  }
});
