// Figures through a service that goes away and comes back: the dashboard, the watchlist and the
// portfolio keep what they showed, dimmed and marked with the time it was current, never turn it
// into dashes or zeros, and recover by themselves; the market's source is asked until answered.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 150_000 };
// The dashboard refreshes its quotes every 30 s; a mark must show within one refresh and a margin.
const DASHBOARD_WAIT_MS = 45_000;
// The watchlist and the portfolio refresh at the user's interval, here its least, 15 s.
const REFRESH_SECONDS = 15;
const PAGE_WAIT_MS = 30_000;
const STALE_OPACITY = "0.45";
const everything = (path) => path.startsWith("/api/");
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });

/** The page's own clock as the stale mark writes it. */
const clock = (app) =>
  app.evaluate(() =>
    new Date().toLocaleTimeString("en-GB", {
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    }),
  );

/**
 * Waits for the stale mark inside `within` and checks that it is drawn where it can be seen (it is
 * the element at its own centre, in the amber of the mark, with a box of its own) and that it says
 * one of `times`, the minutes in which the figures were last current.
 */
async function expectStaleMark(app, within, times, timeoutMs) {
  const mark = { css: ".stale-mark", within };
  await app.waitFor(mark, timeoutMs);
  const [seen] = await app.map(mark, (node) => {
    node.scrollIntoView({ block: "center" });
    const box = node.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const style = getComputedStyle(node);
    return {
      text: node.textContent,
      width: box.width,
      height: box.height,
      onTop: node.contains(hit),
      opacity: style.opacity,
      visibility: style.visibility,
      dimmed: node.closest(".stale-figures") !== null,
    };
  });
  assert.ok(
    times.some((time) => seen.text === `as of ${time}`),
    `${seen.text} against ${times}`,
  );
  assert.ok(seen.width > 40 && seen.height >= 14, `a box of ${seen.width}×${seen.height}`);
  assert.ok(seen.onTop, "the mark is covered");
  assert.deepEqual([seen.opacity, seen.visibility, seen.dimmed], ["1", "visible", false]);
}

async function expectDimmed(app, query, what) {
  const opacity = await app.map(query, (node) => {
    let shown = 1;
    for (let at = node; at; at = at.parentElement) shown *= Number(getComputedStyle(at).opacity);
    return shown;
  });
  assert.ok(opacity.length > 0, `no ${what}`);
  for (const value of opacity)
    assert.ok(Math.abs(value - Number(STALE_OPACITY)) < 0.01, `${what} drawn at ${value}`);
}

async function expectNotDimmed(app, query) {
  assert.equal(await app.count({ css: ".stale-figures", has: query }), 0);
  assert.equal(await app.count({ css: query, within: ".stale-figures" }), 0);
}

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

describe("watchlist", () => {
  const prices = (app) => app.texts(".watchlist-page tbody td:nth-child(3)");

  /** Records, in the page, any moment a price cell or the panel shows no figure. */
  const watchFlicker = (app) =>
    app.evaluate(() => {
      window.__blanks = [];
      const table = document.querySelector(".watchlist-page .panel");
      new MutationObserver(() => {
        const cells = [...table.querySelectorAll("tbody td:nth-child(3)")];
        if (cells.length === 0 || cells.some((cell) => cell.textContent === "—"))
          window.__blanks.push(table.textContent.slice(0, 80));
      }).observe(table, { subtree: true, childList: true, characterData: true });
    });

  it(
    "refreshes its prices at the user's interval in one request, without a blank, only while shown",
    TIMEOUT,
    async () => {
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS });
      await nav(app, "Watchlist");
      await app.waitUntil(() =>
        [...document.querySelectorAll(".watchlist-page tbody td:nth-child(3)")].every((cell) =>
          /\d/.test(cell.textContent),
        ),
      );
      await watchFlicker(app);
      const batches = () =>
        stack.api.requests.filter(
          (path) => path === "/api/quote/batch?symbols=AAPL,MSFT,NVDA,GOOGL,TSLA",
        );
      const first = batches().length;
      await waitUntil("two refreshes", async () => batches().length >= first + 2, 2 * PAGE_WAIT_MS);
      assert.deepEqual(await app.evaluate(() => window.__blanks), []);

      await nav(app, "Alerts");
      const left = batches().length;
      await new Promise((done) => setTimeout(done, (REFRESH_SECONDS + 3) * 1000));
      assert.equal(batches().length, left, "a refresh after the page was left");
      await app.close();
    },
  );

  it(
    "keeps its last prices through a lost service, marked, counts what it knows, and recovers",
    TIMEOUT,
    async () => {
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS });
      await nav(app, "Watchlist");
      await app.waitUntil(() =>
        [...document.querySelectorAll(".watchlist-page tbody td:nth-child(3)")].every((cell) =>
          /\d/.test(cell.textContent),
        ),
      );
      stack.api.drop(everything);
      const before = await prices(app);
      const subtitle = await app.text(".page-header-subtitle");
      const times = [await clock(app)];
      await app.waitFor({ css: ".stale-mark", within: ".watchlist-page" }, PAGE_WAIT_MS);
      times.push(await clock(app));
      await expectStaleMark(app, ".watchlist-page .panel-header", times, 1_000);
      assert.deepEqual(await prices(app), before);
      assert.equal(await app.text(".page-header-subtitle"), subtitle);
      assert.match(subtitle, /^5 SYMBOLS/);
      await expectDimmed(app, ".watchlist-page tbody td:nth-child(3)", "watchlist prices");
      await app.screenshot("freshness-watchlist-stale");

      stack.api.heal();
      await waitUntil(
        "the mark to go",
        async () => (await app.count(".stale-mark")) === 0,
        PAGE_WAIT_MS,
      );
      await expectNotDimmed(app, ".watchlist-page tbody td");
      await app.close();
    },
  );
});

/** A new account on the service with `holdings` and `watchlist`, and the store that signs it in. */
async function account({ holdings = [], watchlist = [] }) {
  const json = (body, token) => ({
    method: "POST",
    headers: {
      "content-type": "application/json",
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  const email = `fresh-${Date.now()}-${Math.random().toString(36).slice(2)}@example.com`;
  const reply = await stack.service(
    "/api/register",
    json({ email, password: "correct horse battery staple", name: "Fresh" }),
  );
  assert.ok(reply.token, JSON.stringify(reply));
  for (const [symbol, shares, costBasis] of holdings)
    await stack.service(
      "/api/portfolio/holdings",
      json({ symbol, shares, costBasis, purchasedAt: "2024-01-02T00:00:00.000Z" }, reply.token),
    );
  for (const symbol of watchlist)
    await stack.service("/api/watchlist/items", json({ symbol }, reply.token));
  return { "tarnvale:token": reply.token, "tarnvale:user": JSON.stringify(reply.user) };
}

describe("signed-in watchlist", () => {
  it(
    "says no count while its list cannot be loaded, and loads it by itself once it can",
    TIMEOUT,
    async () => {
      const store = await account({ watchlist: ["AAPL", "MSFT"] });
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS, store });
      await app.waitFor(".account-name");
      stack.api.drop(everything);
      await nav(app, "Watchlist");
      await app.waitFor({ css: ".watchlist-failure", text: "Failed to load watchlist" });
      assert.match(await app.text(".page-header-subtitle"), /^— SYMBOLS\s*·\s*SYNCED/);

      stack.api.heal();
      await app.waitUntil(() => document.querySelectorAll(".watchlist-page tbody tr").length === 2);
      assert.match(await app.text(".page-header-subtitle"), /^2 SYMBOLS/);
      await app.close();
    },
  );
});

describe("portfolio", () => {
  const card = (app, label) =>
    app.text({
      css: ".summary-card-value",
      within: { css: ".summary-card", has: { css: ".panel-header-label", text: label } },
    });
  const cards = async (app) => {
    const out = [];
    for (const label of ["Market value", "Cost basis", "Unrealized P/L", "Positions"])
      out.push(await card(app, label));
    return out;
  };
  const priced = (app) =>
    app.waitUntil(() => {
      const rows = [...document.querySelectorAll(".portfolio-page tbody tr")];
      return rows.length === 2 && rows.every((row) => /\d/.test(row.children[3].textContent));
    });

  it(
    "refreshes its prices in one request, keeps its values through a lost service, marked, and recovers",
    TIMEOUT,
    async () => {
      const store = await account({
        holdings: [
          ["AAPL", 10, 100],
          ["MSFT", 2, 300],
        ],
      });
      const app = await stack.open({ refreshSeconds: REFRESH_SECONDS, store });
      await app.waitFor(".account-name");
      await nav(app, "Portfolio");
      await priced(app);
      const batches = () =>
        stack.api.requests.filter((path) => path.startsWith("/api/quote/batch?symbols=AAPL,MSFT,"));
      const holdingsLoads = () =>
        stack.api.requests.filter((path) => path === "/api/portfolio/holdings").length;
      const first = batches().length;
      const loads = holdingsLoads();
      await waitUntil("a refresh", async () => batches().length > first, PAGE_WAIT_MS);
      assert.equal(new Set(batches()).size, 1, "one request of the same symbols");
      assert.equal(holdingsLoads(), loads, "a refresh asks only for prices");

      stack.api.drop(everything);
      const before = await cards(app);
      const times = [await clock(app)];
      await app.waitFor({ css: ".stale-mark", within: ".portfolio-page" }, PAGE_WAIT_MS);
      times.push(await clock(app));
      await expectStaleMark(app, ".portfolio-page .page-header", times, 1_000);
      await expectStaleMark(app, { css: ".panel-header", text: "Holdings" }, times, 1_000);
      assert.deepEqual(await cards(app), before);
      assert.ok(!before[0].includes("—") && before[0] !== "$0.00", before[0]);
      await expectDimmed(app, ".summary-card-value", "summary values");
      await expectDimmed(app, ".portfolio-page tbody td:nth-child(4)", "holding prices");
      await app.screenshot("freshness-portfolio-stale");

      // Opened afresh while the service is away: nothing was ever loaded, so nothing reads 0.
      await nav(app, "Markets");
      await nav(app, "Portfolio");
      await app.waitFor({ css: ".portfolio-failure", text: "Failed to load portfolio" });
      assert.deepEqual(await cards(app), Array(4).fill("—"));
      assert.equal(await app.text(".portfolio-count"), "—");
      await app.screenshot("freshness-portfolio-never-loaded");

      stack.api.heal();
      await priced(app);
      await waitUntil(
        "the totals",
        async () => (await card(app, "Market value")) !== "—",
        PAGE_WAIT_MS,
      );
      assert.equal(await app.count(".stale-mark"), 0);
      await app.close();
    },
  );
});
