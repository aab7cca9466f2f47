// The dashboard through a service that goes away and comes back: it keeps what it showed, dimmed
// and marked with the time it was current, recovers by itself, and asks for the market's source
// until answered.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  TIMEOUT,
  clock,
  everything,
  expectDimmed,
  expectNotDimmed,
  expectStaleMark,
} from "../freshness.mjs";
import { startStack, waitUntil } from "../harness.mjs";

// The dashboard refreshes its quotes every 30 s; a mark must show within one refresh and a margin.
const DASHBOARD_WAIT_MS = 45_000;
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const tilePrices = (app) => app.texts(".index-tile-price");

async function waitForDashboardPrices(app, timeoutMs) {
  await waitUntil(
    "the index prices",
    () =>
      app.evaluate(() => {
        const prices = [...document.querySelectorAll(".index-tile-price")];
        return prices.length === 8 && prices.every((node) => node.textContent !== "—");
      }),
    timeoutMs,
  );
}

describe("dashboard", () => {
  it(
    "keeps its index, group, sector and snapshot figures through a lost service, marked, and recovers",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await waitForDashboardPrices(app);
      await app.waitFor({ css: ".markets-live", text: "Live" });
      // The figures of the load that answered last: read once the next request has gone.
      const sent = stack.api.requests.length;
      stack.api.drop(everything);
      const [before, cells, sectors, snapshot] = [
        await tilePrices(app),
        await app.texts(".instrument-level"),
        await app.texts(".heat-cell-value"),
        await app.texts(".snapshot-price"),
      ];
      const times = [await clock(app)];
      await app.waitFor({ css: ".markets-live", text: "Offline" }, DASHBOARD_WAIT_MS);
      assert.ok(stack.api.requests.length > sent);
      times.push(await clock(app));

      await expectStaleMark(app, ".markets-status", times, 5_000);
      assert.deepEqual(await tilePrices(app), before);
      assert.deepEqual(await app.texts(".instrument-level"), cells);
      assert.deepEqual(await app.texts(".heat-cell-value"), sectors);
      assert.deepEqual(await app.texts(".snapshot-price"), snapshot);
      assert.ok(!before.includes("—"));
      await expectDimmed(app, ".index-tile-price", "index prices");
      await expectDimmed(app, ".instrument-level", "group levels");
      await expectDimmed(app, ".heat-cell-value", "sector changes");
      await expectDimmed(app, ".snapshot-price", "snapshot prices");
      await app.screenshot("freshness-dashboard-stale");

      stack.api.heal();
      await app.waitFor({ css: ".markets-live", text: "Live" }, DASHBOARD_WAIT_MS);
      await waitForDashboardPrices(app, DASHBOARD_WAIT_MS);
      assert.equal(await app.count(".stale-mark"), 0);
      await expectNotDimmed(app, ".index-tile-price");
      await app.close();
    },
  );

  it(
    "names no source while the service is away, and the simulated market once it answers",
    TIMEOUT,
    async () => {
      stack.api.drop(everything);
      const app = await stack.open();
      await app.waitFor({ css: ".markets-live", text: "Offline" });
      const subtitle = () => app.text(".page-header-subtitle");
      assert.match(await subtitle(), /DELAYED QUOTES$/);
      assert.equal(await app.text(".markets-news .panel-footer"), "SOURCE · —");
      assert.equal(await app.count(".markets-simulated"), 0);
      // Nothing was ever shown: nothing is marked stale, and no count reads 0.
      assert.equal(await app.count(".stale-mark"), 0);
      assert.deepEqual(await app.texts(".markets-movers .markets-count"), Array(3).fill("—"));

      stack.api.heal();
      await app.waitFor({ css: ".markets-simulated", text: "SIMULATED" }, DASHBOARD_WAIT_MS);
      assert.match(await subtitle(), /DELAYED QUOTES — SIMULATED MARKET$/);
      assert.equal(await app.text(".markets-news .panel-footer"), "SOURCE · SIMULATED MARKET");
      await waitForDashboardPrices(app, DASHBOARD_WAIT_MS);
      await app.close();
    },
  );
});
