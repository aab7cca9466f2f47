// Crossing and percent-move alerts against the real service, with the prices the test feeds.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 90_000 };
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });

/**
 * Answers the alert engine's batches (every batch but the dashboard's, which asks for ^GSPC first)
 * with the prices and day changes of `market`, which the test changes between passes, and the
 * alerts page's question whether the service knows a symbol with its quote.
 */
function feed(market) {
  const quote = (symbol) => ({
    symbol,
    currency: "USD",
    regularMarketPrice: market[symbol].price,
    regularMarketChangePercent: market[symbol].pct ?? 0,
    regularMarketTime: Math.floor(Date.now() / 1000),
  });
  stack.api.answer((path) => {
    const one = /^\/api\/quote\/([^/?]+)$/.exec(path);
    if (one && one[1] !== "batch" && market[decodeURIComponent(one[1])]) {
      return { quote: quote(decodeURIComponent(one[1])) };
    }
    if (!path.startsWith("/api/quote/batch?symbols=") || path.includes("%5EGSPC")) return undefined;
    const symbols = decodeURIComponent(path.slice("/api/quote/batch?symbols=".length)).split(",");
    return { quotes: symbols.filter((symbol) => market[symbol]).map(quote) };
  });
}

async function openAlerts() {
  const app = await stack.open();
  await app.waitFor(".markets-page");
  await nav(app, "Alerts");
  await app.waitFor({ css: ".alerts-empty", text: "No alerts yet." });
  await waitUntil("the permission query's answer", async () =>
    (await app.count(".alerts-banner")) === 0 ? true : null,
  );
  return app;
}

async function addAlert(app, symbol, direction, target) {
  await app.choose(".alerts-direction", direction);
  await app.fill(".alerts-symbol", symbol);
  await app.fill(".alerts-price", target);
  await app.click(".alerts-add");
}

async function stored(app) {
  return JSON.parse((await app.stored("tarnvale:alerts")) ?? "[]");
}

/** Waits for the stored alerts to satisfy `test`, and answers them. */
function storedWhen(app, what, test) {
  return waitUntil(what, async () => {
    const alerts = await stored(app);
    return test(alerts) ? alerts : null;
  });
}

// Each added alert restarts the engine, whose first pass runs at once: a crossing alert on a
// second symbol, whose side is stored by that pass, shows when the pass is over.
async function pass(app, n) {
  const symbol = `PASS${n}`;
  await addAlert(app, symbol, "crossesAbove", "1");
  return storedWhen(app, `pass ${n}`, (alerts) =>
    alerts.some((alert) => alert.symbol === symbol && alert.side === "above"),
  );
}

describe("alert kinds", () => {
  it(
    "a crossing alert made above its target waits until the price has been below",
    TIMEOUT,
    async () => {
      const market = { AAPL: { price: 304 } };
      for (let n = 1; n <= 3; ++n) market[`PASS${n}`] = { price: 50 };
      feed(market);
      const app = await openAlerts();

      await addAlert(app, "aapl", "crossesAbove", "300");
      const [made] = await storedWhen(app, "the first side seen", (alerts) => alerts[0]?.side);
      assert.equal(made.direction, "crossesAbove");
      assert.equal(made.side, "above");
      assert.equal(made.lastFiredAt, undefined, "already above when made: no firing");
      await nav(app, "Markets");
      await nav(app, "Alerts");
      await app.waitFor({ css: ".alerts-row-state", text: "waiting: price already above" });
      assert.equal(await app.text(".alerts-row-condition"), "crosses above 300");

      market.AAPL.price = 310;
      let [aapl] = await pass(app, 1);
      assert.equal(aapl.lastFiredAt, undefined, "still above: no firing");

      market.AAPL.price = 290;
      [aapl] = await pass(app, 2);
      assert.equal(aapl.side, "below");
      assert.equal(aapl.lastFiredAt, undefined, "below: no firing");

      market.AAPL.price = 300;
      await pass(app, 3);
      [aapl] = await storedWhen(
        app,
        "the crossing's firing",
        (alerts) => alerts[0].lastFiredAt > 0,
      );
      assert.equal(aapl.side, "above");
    },
  );

  it("a percent alert fires once on the day", TIMEOUT, async () => {
    const market = { NVDA: { price: 120, pct: -4.2 } };
    for (let n = 1; n <= 2; ++n) market[`PASS${n}`] = { price: 50 };
    feed(market);
    const app = await openAlerts();

    await addAlert(app, "nvda", "moves", "3");
    const [fired] = await storedWhen(
      app,
      "the move's firing",
      (alerts) => alerts[0]?.lastFiredAt > 0,
    );
    assert.equal(fired.direction, "moves");
    assert.match(fired.firedDay, /^\d{4}-\d{2}-\d{2}$/);
    assert.equal(await app.text(".alerts-row-condition"), "moves \u00b13 % on the day");

    market.NVDA.pct = -5.5;
    let [nvda] = await pass(app, 1);
    assert.equal(nvda.lastFiredAt, fired.lastFiredAt, "the same day: not again");
    market.NVDA.pct = 4;
    [nvda] = await pass(app, 2);
    assert.equal(nvda.lastFiredAt, fired.lastFiredAt);
  });
});
