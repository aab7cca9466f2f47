// The keyboard shortcuts of the window: the search box, the main pages and settings, a refresh of
// the page's figures without reloading the document, quitting, and the list of shortcuts. None
// acts while the user types in a field, except Ctrl+K; the window has no zoom shortcuts.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
const FIELD = ".symbol-search-field";
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const route = (app) =>
  app.evaluate(() => document.querySelector(".app-header-route")?.textContent ?? "");
const focused = (app) =>
  app.evaluate(() => document.activeElement?.className ?? document.activeElement?.tagName);
// A mark that lives as long as the document: a reload would take it away.
const markDocument = (app) =>
  app.evaluate(() => {
    window.__e2eDocumentMark = true;
  });
const sameDocument = (app) => app.evaluate(() => window.__e2eDocumentMark === true);

async function routeBecomes(app, want) {
  await app.waitUntil(
    (key) => document.querySelector(".app-header-route")?.textContent === key,
    want,
  );
}

describe("keyboard shortcuts", () => {
  it(
    "/ and Ctrl+K focus the search box; Ctrl+1 … Ctrl+5 and Ctrl+, open their pages",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.waitFor(".markets-page");
      await app.press("/");
      assert.match(await focused(app), /symbol-search-field/);
      // The slash that asked for the box is not typed into it.
      assert.equal(await app.value(FIELD), "");
      await app.type("ms");
      await app.waitFor(".symbol-search-row");
      await app.press("Escape");

      await app.click(".app-header-route");
      for (const [digit, key] of [
        ["2", "news"],
        ["3", "watchlist"],
        ["4", "portfolio"],
        ["5", "alerts"],
        ["1", "home"],
      ]) {
        await app.press(`Control+${digit}`);
        await routeBecomes(app, key);
      }
      await app.press("Control+,");
      await routeBecomes(app, "settings");

      await app.press("Control+k");
      assert.match(await focused(app), /symbol-search-field/);
    },
  );

  it("acts on nothing typed in a field but Ctrl+K", TIMEOUT, async () => {
    const app = await stack.open();
    await app.waitFor(".markets-page");
    await app.press("Control+,");
    await app.waitFor(".settings-api-base");
    await app.fill(".settings-api-base", "http://localhost:3000");
    await app.type("/");
    await app.press("?");
    await app.press("Control+2");
    await app.press("F5");
    await sleep(300);
    assert.equal(await route(app), "settings");
    assert.equal(await app.count("dialog[open]"), 0);
    assert.equal(await app.value(".settings-api-base"), "http://localhost:3000/?");
    await markDocument(app);
    await app.press("Control+r");
    await sleep(300);
    assert.equal(await sameDocument(app), true, "Ctrl+R in a field reloaded the document");
    assert.equal(await app.value(".settings-api-base"), "http://localhost:3000/?");
    await app.press("Control+k");
    assert.match(await focused(app), /symbol-search-field/);
  });

  it(
    "Ctrl+R and F5 ask the page's figures again in the same document, keeping its choices",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      // The first load's batch answered, so that the one counted next is the refresh's.
      await app.waitUntil(() =>
        [...document.querySelectorAll(".heat-cell-value")].some((node) =>
          /\d/.test(node.textContent),
        ),
      );
      await markDocument(app);
      const batches = () =>
        stack.api.requests.filter((path) => path.startsWith("/api/quote/batch"));
      const before = batches().length;
      await app.click(".app-header-route");
      await app.press("Control+r");
      await waitForCount(() => batches().length, before + 1);
      assert.equal(await sameDocument(app), true);

      // The quote page keeps its chosen range and asks for that range's chart again.
      await app.click(FIELD);
      await app.type("msft");
      await app.waitFor({ css: ".symbol-search-symbol", text: "MSFT" });
      await app.press("Enter");
      await routeBecomes(app, "MSFT");
      await app.click({ css: ".quote-range", text: /^5d$/i });
      await app.waitFor({ css: ".quote-range-selected", text: /^5d$/i });
      const charts = () => stack.api.requests.filter((path) => /\/chart\?range=5d/.test(path));
      await waitForCount(() => charts().length, 1);
      const chartsBefore = charts().length;
      await app.click(".app-header-route");
      await app.press("F5");
      await waitForCount(() => charts().length, chartsBefore + 1);
      assert.match(await app.text(".quote-range-selected"), /^5d$/i);
      assert.equal(await sameDocument(app), true);

      // A page that loads on its own asks again too, in place: the same page, the same document.
      await app.press("Control+2");
      await routeBecomes(app, "news");
      const news = () => stack.api.requests.filter((path) => path.startsWith("/api/news?")).length;
      await waitForCount(news, 1);
      await app.evaluate(() => {
        document.querySelector(".news-page").dataset.e2eKept = "yes";
      });
      const newsBefore = news();
      await app.press("Control+r");
      await waitForCount(news, newsBefore + 1);
      assert.equal(await route(app), "news");
      assert.equal(await app.attr(".news-page", "data-e2e-kept"), "yes");
      assert.equal(await sameDocument(app), true);
    },
  );

  it(
    "? lists the shortcuts in a dialog that Escape closes; the page behind it takes no shortcut",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.waitFor(".markets-page");
      await app.click(".app-header-route");
      await app.press("?");
      await app.waitFor("dialog.shortcuts-dialog[open]");
      const rows = await app.texts(".shortcuts-row");
      assert.equal(rows.length, 7);
      for (const text of [
        "Ctrl+K",
        "Ctrl+1 … Ctrl+5",
        "Ctrl+,",
        "Ctrl+R",
        "F5",
        "Ctrl+Q",
        "?",
        "Esc",
      ]) {
        assert.ok(
          rows.some((row) => row.includes(text)),
          `no row names ${text}`,
        );
      }
      await app.screenshot("shortcuts-dialog");
      await app.press("Control+2");
      await sleep(300);
      assert.equal(await route(app), "home");
      await app.press("Escape");
      await app.waitUntil(() => document.querySelector("dialog.shortcuts-dialog") === null);
      // Shortcuts act again once it is gone.
      await app.press("Control+2");
      await routeBecomes(app, "news");
    },
  );

  it("keeps no zoom shortcuts", TIMEOUT, async () => {
    const app = await stack.open();
    await app.waitFor(".markets-page");
    const size = () => app.evaluate(() => [innerWidth, innerHeight, devicePixelRatio]);
    const start = await size();
    await app.click(".app-header-route");
    for (const key of ["Control+=", "Control+-", "Control+0"]) {
      await app.press(key);
      await sleep(200);
      assert.deepEqual(await size(), start, `${key} zoomed`);
    }
  });

  it(
    "Ctrl+Q closes the window and ends the program with status 0; a browser tab stays",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.waitFor(".markets-page");
      await app.click(".app-header-route");
      // The window may be gone before the driver has let go of the keys.
      await app.press("Control+q").catch((err) => {
        if (app.engine !== "native") throw err;
      });
      if (app.engine === "native") {
        await waitForCount(async () => ((await app.exited()) === 0 ? 1 : 0), 1);
      } else {
        await sleep(500);
        assert.equal(await app.exited(), null);
        assert.equal(await route(app), "home");
      }
      await app.close();
    },
  );
});

function waitForCount(count, want) {
  return waitUntil(`a count of ${want}`, async () => (await count()) >= want);
}
