// What the user types and what the alerts page shows while open: symbols too long or without a
// quote, settings that would take the program offline, firings and prices as soon as known.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 120_000 };
const REFRESH_SECONDS = 15;
// One engine pass at the least interval, and a margin for a loaded machine.
const PASS_WAIT_MS = 30_000;
const TOO_LONG = "A symbol has at most 32 characters.";
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });

async function openAlerts(options = {}) {
  const app = await stack.open({ refreshSeconds: REFRESH_SECONDS, ...options });
  await app.waitFor(".markets-page");
  await nav(app, "Alerts");
  await app.waitFor(".alerts-new");
  await waitUntil("the permission query's answer", async () =>
    (await app.count(".alerts-banner")) === 0 ? true : null,
  );
  return app;
}

async function addAlert(app, symbol, price) {
  await app.fill(".alerts-symbol", symbol);
  await app.fill(".alerts-price", price);
  await app.click(".alerts-add");
}

const row = (symbol) => ({
  css: ".alerts-row",
  has: { css: ".alerts-row-symbol", text: new RegExp(`^${symbol}$`) },
});
const rowPart = (app, symbol, part) => app.text({ css: part, within: row(symbol) });

/** Asserts that the element is drawn and seen: a box of its own, on top at its centre. */
async function expectShown(app, query) {
  await app.waitFor(query);
  const [seen] = await app.map(query, (node) => {
    node.scrollIntoView({ block: "center" });
    const box = node.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { width: box.width, height: box.height, onTop: node.contains(hit) };
  });
  assert.ok(seen.width > 0 && seen.height > 0 && seen.onTop, JSON.stringify(seen));
}

async function storedAlerts(app) {
  return JSON.parse((await app.stored("tarnvale:alerts")) ?? "[]");
}

describe("alerts page while open", () => {
  it("shows a firing and the latest price as soon as the engine knows them", TIMEOUT, async () => {
    let price = 100;
    stack.api.answer((path) =>
      path === "/api/quote/batch?symbols=AAPL" || path === "/api/quote/batch?symbols=AAPL,MSFT"
        ? {
            quotes: [
              { symbol: "AAPL", regularMarketPrice: price, currency: "USD" },
              { symbol: "MSFT", regularMarketPrice: 400, currency: "USD" },
            ],
          }
        : undefined,
    );
    const alert = { symbol: "AAPL", direction: "above", price: 150, id: "a", createdAt: 1 };
    const app = await openAlerts({ store: { "tarnvale:alerts": JSON.stringify([alert]) } });
    await app.waitFor({ css: ".alerts-row-last-price", text: "now $100.00" });
    assert.equal(await rowPart(app, "AAPL", ".alerts-row-state"), "armed");

    price = 200;
    await waitUntil(
      "the firing on the open page",
      async () => /^last fired /.test(await rowPart(app, "AAPL", ".alerts-row-state")),
      PASS_WAIT_MS,
    );
    assert.equal(await rowPart(app, "AAPL", ".alerts-row-last-price"), "now $200.00");
    const [stored] = await storedAlerts(app);
    assert.ok(stored.lastFiredAt > 0);
    const expected = await app.evaluate(
      (time) => `last fired ${new Date(time).toLocaleString()}`,
      stored.lastFiredAt,
    );
    assert.equal(await rowPart(app, "AAPL", ".alerts-row-state"), expected);

    // A just-added alert's price comes with the pass its addition starts.
    await addAlert(app, "msft", "1000");
    await app.waitFor(row("MSFT"));
    await waitUntil(
      "the new alert's price",
      async () => (await rowPart(app, "MSFT", ".alerts-row-last-price")) === "now $400.00",
    );
    await app.screenshot("entries-alerts-live");
    await app.close();
  });
});

describe("symbols typed by the user", () => {
  it("refuses an alert symbol over 32 characters with a message", TIMEOUT, async () => {
    const app = await openAlerts();
    await addAlert(app, "X".repeat(420), "150");
    await expectShown(app, { css: ".alerts-error", text: TOO_LONG });
    await sleep(500);
    assert.equal(await app.count(".alerts-row"), 0);
    assert.equal(await app.stored("tarnvale:alerts"), null);

    await app.fill(".alerts-symbol", "X".repeat(32));
    assert.equal(await app.count(".alerts-error"), 0);
    await app.close();
  });

  it("warns of an alert symbol without a quote and adds it when confirmed", TIMEOUT, async () => {
    const app = await openAlerts();
    await addAlert(app, "nosuch", "5");
    await expectShown(app, {
      css: ".alerts-warning",
      text: "No quote for NOSUCH: the service knows no such symbol. Add it anyway?",
    });
    assert.equal(await app.count(".alerts-row"), 0);
    assert.equal(await app.text(".alerts-add"), "Add anyway");
    await app.screenshot("entries-alert-no-quote");
    await app.click(".alerts-add");
    await app.waitFor(row("NOSUCH"));
    assert.equal(await app.count(".alerts-warning"), 0);
    assert.deepEqual(
      (await storedAlerts(app)).map((alert) => alert.symbol),
      ["NOSUCH"],
    );
    await app.close();
  });

  it(
    "warns of a holding without a quote, refuses a long one, and adds a confirmed one",
    TIMEOUT,
    async () => {
      const json = (body, token) => ({
        method: "POST",
        headers: {
          "content-type": "application/json",
          ...(token ? { authorization: `Bearer ${token}` } : {}),
        },
        body: JSON.stringify(body),
      });
      const email = `entries-${Date.now()}@example.com`;
      const account = await stack.service(
        "/api/register",
        json({ email, password: "correct horse battery staple", name: "Entries" }),
      );
      const app = await stack.open({
        store: { "tarnvale:token": account.token, "tarnvale:user": JSON.stringify(account.user) },
      });
      await app.waitFor(".account-name");
      // Until the portfolios come, which one a transaction would go to is not known: nothing
      // says the portfolio is empty and no form is offered to type into.
      stack.api.hold((path) => path === "/api/portfolios");
      await nav(app, "Portfolio");
      await waitUntil("the held portfolios", () => stack.api.held() > 0);
      await app.waitFor({ css: ".portfolio-loading", within: ".portfolio-page" });
      assert.equal(await app.count({ css: ".portfolio-message", text: "No holdings yet." }), 0);
      assert.equal(await app.count(".holding-form"), 0);
      stack.api.release();
      await app.waitFor({ css: ".portfolio-message", text: "No holdings yet." });
      // The transactions come after the positions, into the list above the form, moving it.
      await app.waitFor({ css: ".portfolio-message", text: "No transactions yet." });
      const field = (caption) => ({
        css: ".holding-form-field",
        within: { css: ".holding-form-cell", text: caption },
      });
      await app.fill(field("Shares"), "2");
      await app.fill(field("Cost"), "10");

      await app.fill(field("Symbol"), "Y".repeat(33));
      await app.click(".holding-form-submit");
      await expectShown(app, { css: ".holding-form-error", text: TOO_LONG });

      await app.fill(field("Symbol"), "nosuch");
      await app.click(".holding-form-submit");
      await expectShown(app, {
        css: ".holding-form-warning",
        text: "No quote for NOSUCH: the service knows no such symbol. Add it anyway?",
      });
      assert.equal(await app.text(".holding-form-submit"), "ADD ANYWAY");
      await sleep(500);
      assert.equal(
        stack.api.requests.filter((path) => path.startsWith("/api/portfolio/positions")).length,
        1,
      );
      await app.click(".holding-form-submit");
      await app.waitFor({ css: ".portfolio-symbol", text: "NOSUCH" });
      assert.equal(await app.count(".holding-form-warning"), 0);
      await app.close();
    },
  );
});

describe("settings that would save nonsense", () => {
  it("refuses an API base that is not an absolute http or https URL", TIMEOUT, async () => {
    const app = await stack.open();
    await nav(app, "Settings");
    const stored = await app.stored("tarnvale:settings");
    for (const typed of ["not a url", "localhost:3000", "ftp://example.com"]) {
      await app.fill("#settings-api-base", typed);
      await app.click(".settings-save");
      await expectShown(app, {
        css: ".settings-api-base-error",
        text: "absolute http:// or https://",
      });
      assert.equal(await app.count(".settings-saved"), 0, typed);
    }
    await app.screenshot("entries-settings-refused");
    await sleep(500);
    assert.equal(await app.stored("tarnvale:settings"), stored);

    // The program stays online: the dashboard still loads.
    await nav(app, "Markets");
    await app.waitUntil(() =>
      [...document.querySelectorAll(".index-tile-price")].some((node) => node.textContent !== "—"),
    );
    await app.close();
  });

  it("says what a refresh interval under the minimum will be", TIMEOUT, async () => {
    const app = await stack.open({ refreshSeconds: 60 });
    await nav(app, "Settings");
    assert.equal(await app.count(".settings-refresh-minimum"), 0);
    await app.fill("#settings-refresh", "5");
    await expectShown(app, {
      css: ".settings-refresh-minimum",
      text: "Minimum 15 s: 15 s will be used",
    });
    assert.equal(await app.text(".settings-refresh-minimum"), "Minimum 15 s: 15 s will be used");
    await app.fill("#settings-refresh", "15");
    assert.equal(await app.count(".settings-refresh-minimum"), 0);
    await app.close();
  });
});
