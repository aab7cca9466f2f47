// The alerts, settings and download pages against the real service.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
// Nothing listens there, and the window's allow-list refuses it.
const NOWHERE = "http://127.0.0.1:9";
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function openApp(options = {}) {
  const app = await stack.open(options);
  await app.waitFor(".markets-page");
  return app;
}

const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });

// The batch requests for alerts' symbols, leaving out the dashboard's own (its first is ^GSPC).
const batches = () =>
  stack.api.requests.filter(
    (path) => path.startsWith("/api/quote/batch") && !path.includes("%5EGSPC"),
  );

function rows(app) {
  return app.map(".alerts-row", (row) =>
    [".alerts-target", ".alerts-row-state", ".alerts-row-actions"].map((part) =>
      (row.querySelector(part)?.textContent ?? "").trim(),
    ),
  );
}

async function addAlert(app, symbol, price) {
  await app.fill(".alerts-symbol", symbol);
  await app.fill(".alerts-price", price);
  await app.click(".alerts-add");
}

function settingsText(app) {
  return app.stored("tarnvale:settings");
}

// What a Save writes beside the fields it edits: the appearance as it was chosen, here the default.
const DEFAULT_LOOK = { appearance: "dark", increaseContrast: false };

/** Waits until the engine has persisted these settings (the window writes its store file late). */
async function storedSettings(app, expected) {
  let last;
  try {
    await waitUntil("the saved settings in the store", async () => {
      last = JSON.parse(await settingsText(app));
      try {
        assert.deepEqual(last, expected);
        return true;
      } catch {
        return false;
      }
    });
  } catch {
    assert.deepEqual(last, expected);
  }
}

async function storedAlerts(app) {
  return JSON.parse((await app.stored("tarnvale:alerts")) ?? "null");
}

describe("alerts page", () => {
  it(
    "adds an alert that holds, which the engine marks at once, once per cool-down",
    TIMEOUT,
    async () => {
      const app = await openApp();
      await nav(app, "Alerts");
      await app.waitFor({ css: ".alerts-empty", text: "No alerts yet." });
      await waitUntil("the permission query's answer", async () =>
        (await app.count(".alerts-banner")) === 0 ? true : null,
      );
      const before = batches().length;

      await app.choose(".alerts-direction", "above");
      await app.fill(".alerts-symbol", "aapl");
      assert.equal(await app.value(".alerts-symbol"), "AAPL");
      await app.fill(".alerts-price", " 1 ");
      await app.click(".alerts-add");
      // The add waits for the service to say it knows the symbol; the pass it starts fires the
      // alert, which the open page shows with the price at once.
      await app.waitFor(".alerts-row");
      assert.match((await rows(app))[0][0], /^AAPL is above 1now (—|\$[\d,]+\.\d{2})$/);
      assert.deepEqual(
        [await app.value(".alerts-symbol"), await app.value(".alerts-price")],
        ["", ""],
      );
      const [marked] = await waitUntil("the firing in the store", async () => {
        const alerts = await storedAlerts(app);
        return alerts?.[0]?.lastFiredAt > 0 ? alerts : null;
      });
      await app.waitFor({ css: ".alerts-row-state", text: "last fired" });
      const [fired] = await rows(app);
      assert.match(fired[0], /^AAPL is above 1now \$[\d,]+\.\d{2}$/);
      assert.equal(
        fired[1],
        await app.evaluate(
          (time) => `last fired ${new Date(time).toLocaleString()}`,
          marked.lastFiredAt,
        ),
      );
      assert.deepEqual(batches().slice(before), ["/api/quote/batch?symbols=AAPL"]);

      // The next add starts the next pass: it marks the new alert and leaves the cooling one.
      await addAlert(app, "msft", "1");
      const [first, second] = await waitUntil("the second firing", async () => {
        const alerts = await storedAlerts(app);
        return alerts?.[1]?.lastFiredAt > 0 ? alerts : null;
      });
      assert.equal(first.lastFiredAt, marked.lastFiredAt);
      assert.ok(second.lastFiredAt >= marked.lastFiredAt);
      assert.deepEqual(batches().slice(before + 1), ["/api/quote/batch?symbols=AAPL,MSFT"]);

      await nav(app, "Markets");
      const opened = batches().length;
      await nav(app, "Alerts");
      await app.waitUntil(
        () =>
          document.querySelectorAll(".alerts-row-last-price").length === 2 &&
          [...document.querySelectorAll(".alerts-row-last-price")].every((node) =>
            /^now \$[\d,]+\.\d{2}$/.test(node.textContent),
          ),
      );
      assert.deepEqual(batches().slice(opened), ["/api/quote/batch?symbols=AAPL,MSFT"]);
      const expected = await app.evaluate(
        (times) => times.map((time) => `last fired ${new Date(time).toLocaleString()}`),
        [first.lastFiredAt, second.lastFiredAt],
      );
      assert.match(expected[0], /\d{1,2}:\d{2}:\d{2}/, "the time has seconds");
      assert.deepEqual(
        (await rows(app)).map((row) => row.slice(1)),
        expected.map((state) => [state, "Re-armRemove"]),
      );
      await app.screenshot("alerts-fired");

      await app.click({ css: ".alerts-rearm", nth: 0 });
      assert.equal((await rows(app))[0][1], "armed");
      await waitUntil("the re-armed alert in the store", async () =>
        (await storedAlerts(app))[0].lastFiredAt === undefined ? true : null,
      );
      await app.click({ css: ".alerts-remove", nth: 0 });
      await app.click({ css: ".alerts-remove", nth: 0 });
      await app.waitFor({ css: ".alerts-empty", text: "No alerts yet." });
      await waitUntil(
        "the emptied list in the store",
        async () => (await app.stored("tarnvale:alerts")) === "[]",
      );
      assert.equal(batches().length, opened + 1, "no request while the page stays open");
    },
  );

  it(
    "shows a London symbol's last price in pence, as the exchange quotes it",
    TIMEOUT,
    async () => {
      const alert = { symbol: "SHEL.L", direction: "above", price: 1e9, id: "a", createdAt: 1 };
      const app = await openApp({ store: { "tarnvale:alerts": JSON.stringify([alert]) } });
      await nav(app, "Alerts");
      await app.waitFor({ css: ".alerts-row-last-price", text: /\d/ });
      assert.match(await app.text(".alerts-row-last-price"), /^now [\d,]+\.\d{2,4}p$/);
    },
  );

  it("refuses invalid input silently", TIMEOUT, async () => {
    const app = await openApp();
    await nav(app, "Alerts");
    for (const [symbol, price] of [
      ["   ", "150"],
      ["AAPL", "0"],
      ["AAPL", "-5"],
      ["AAPL", "abc"],
      ["AAPL", "1,000"],
      ["AAPL", ""],
    ]) {
      await addAlert(app, symbol, price);
      assert.equal(await app.value(".alerts-price"), price);
      await app.press("Enter");
    }
    assert.equal(await app.count(".alerts-row"), 0);
    assert.equal(await app.stored("tarnvale:alerts"), null);
  });
});

describe("settings page", () => {
  it(
    "saves the refresh interval and an origin that the very next dashboard load uses",
    TIMEOUT,
    async () => {
      const app = await openApp({ refreshSeconds: 60 });
      await nav(app, "Settings");
      assert.equal(
        await app.value("#settings-api-base"),
        JSON.parse(await settingsText(app)).apiBase,
      );
      assert.equal(await app.value("#settings-refresh"), "60");
      const apiBase = await app.value("#settings-api-base");

      await app.fill("#settings-refresh", "");
      assert.equal(await app.value("#settings-refresh"), "30");
      await app.fill("#settings-refresh", "5");
      await app.click({ css: ".settings-caption", text: "API base" });
      assert.ok(await app.evaluate(() => document.activeElement?.id === "settings-api-base"));
      await app.fill("#settings-api-base", `${apiBase}/`);
      // How long the note shows, by the page's clock as the note comes and goes: the test's own
      // readings lag the page by a round trip each, by more on a loaded machine.
      await app.evaluate(() => {
        const note = (window.__savedNote = {});
        new MutationObserver(() => {
          const shown = document.querySelector(".settings-saved") !== null;
          if (shown && note.from === undefined) note.from = performance.now();
          if (!shown && note.from !== undefined) note.to ??= performance.now();
        }).observe(document.body, { childList: true, subtree: true });
      });
      await app.click(".settings-save");
      await app.waitFor({ css: ".settings-saved", text: "Saved." });
      await waitUntil("the note to go", async () => (await app.count(".settings-saved")) === 0);
      const { from, to } = await app.evaluate(() => window.__savedNote);
      const shown = to - from;
      assert.ok(shown > 1000 && shown < 10_000, `the note showed for ${shown} ms`);
      await storedSettings(app, { ...DEFAULT_LOOK, apiBase: `${apiBase}/`, refreshSeconds: 5 });
      await app.screenshot("settings-saved");

      await app.fill("#settings-api-base", NOWHERE);
      await app.click(".settings-save");
      const sent = stack.api.requests.length;
      await nav(app, "Markets");
      await app.waitFor({ css: ".news-empty", text: "News unavailable." });
      // The page shows its empty states while it loads too: they must last well beyond the time
      // in which the service answers.
      await sleep(2000);
      assert.equal(await app.count({ css: ".markets-empty", text: /^Unavailable\.$/ }), 3);
      assert.deepEqual(await app.texts(".index-tile-price"), Array(8).fill("\u2014"));
      assert.equal(stack.api.requests.length, sent, "no request reached the service");

      await nav(app, "Settings");
      await app.fill("#settings-api-base", apiBase);
      await app.click(".settings-save");
      await nav(app, "Markets");
      // Eight tiles, each priced: before the page is drawn there are no tiles to be unpriced.
      await app.waitUntil(() => {
        const prices = [...document.querySelectorAll(".index-tile-price")];
        return prices.length === 8 && prices.every((node) => node.textContent !== "\u2014");
      });
    },
  );

  it(
    "keeps a refresh entry that is not a number as typed and saves nothing until it is one",
    TIMEOUT,
    async () => {
      const app = await openApp({ refreshSeconds: 60 });
      await nav(app, "Settings");
      const stored = JSON.parse(await settingsText(app));
      const unreadable = () =>
        app.evaluate(() => document.querySelector("#settings-refresh").validity.badInput);
      for (const typed of ["-", "1e"]) {
        await app.fill("#settings-refresh", typed);
        assert.ok(await unreadable(), `${typed} stays in the field`);
        assert.equal(
          await app.text(".settings-error"),
          "Enter the interval as a number of seconds.",
        );
        await app.click(".settings-save");
        await sleep(500);
        assert.equal(await app.count(".settings-saved"), 0, typed);
        assert.ok(await unreadable(), `${typed} is still there after Save`);
      }
      await storedSettings(app, stored);

      // Typed on, the entries become the numbers they were on the way to, an exponent written out.
      await app.fill("#settings-refresh", "-");
      await app.type("20");
      assert.equal(await app.value("#settings-refresh"), "-20");
      assert.equal(await app.count(".settings-error"), 0);
      await app.fill("#settings-refresh", "1e");
      await app.type("2");
      assert.equal(await app.value("#settings-refresh"), "100");
      await app.click(".settings-save");
      await app.waitFor({ css: ".settings-saved", text: "Saved." });
      await storedSettings(app, { ...stored, ...DEFAULT_LOOK, refreshSeconds: 100 });
      await app.close();
    },
  );

  it("restarts the alert engine on Save: a pass runs at once", TIMEOUT, async () => {
    const alert = { symbol: "NVDA", direction: "below", price: 0.01, id: "a", createdAt: 1 };
    const app = await openApp({ store: { "tarnvale:alerts": JSON.stringify([alert]) } });
    await waitUntil("the shell's first pass", async () => batches().length === 1);
    await nav(app, "Settings");
    await app.fill("#settings-refresh", "600");
    await app.click(".settings-save");
    await waitUntil("the pass after saving", async () => batches().length === 2);
    assert.deepEqual(batches(), Array(2).fill("/api/quote/batch?symbols=NVDA"));
    await waitUntil("the saved interval in the store", async () =>
      JSON.parse(await settingsText(app)).refreshSeconds === 600 ? true : null,
    );
  });

  it("drops unsaved edits when the page is left", TIMEOUT, async () => {
    const app = await openApp();
    await nav(app, "Settings");
    const stored = await settingsText(app);
    await app.fill("#settings-api-base", "http://elsewhere.test");
    await app.press("Enter");
    await nav(app, "Get the app");
    await nav(app, "Settings");
    assert.equal(await app.value("#settings-api-base"), JSON.parse(stored).apiBase);
    assert.equal(await settingsText(app), stored);
    assert.equal(await app.count(".settings-saved"), 0);
  });
});

describe("download page", () => {
  it("lists the three installers", TIMEOUT, async () => {
    const app = await openApp();
    await nav(app, "Get the app");
    assert.equal(await app.text(".download-title"), "SHARE THE APP");
    assert.deepEqual(await app.texts(".download-os"), ["Windows", "macOS", "Linux"]);
    assert.deepEqual(await app.texts(".download-file"), [
      ".exe installer",
      ".dmg disk image",
      ".AppImage",
    ]);
    // The window cuts the stack to the families it has, which leaves the generic monospace.
    assert.match(await app.style(".download-path", "fontFamily"), /^(ui-monospace|monospace)\b/);
    await app.screenshot("download");
  });
});
