// The portfolio page drawing a big portfolio in the real window: one of 1,000 holdings (a buy of
// each of 1,000 symbols) against one of 10, both in one account of the real service, shown by
// build/tarnvale through WebKitWebDriver; the runs alternate between the two. A figure is the
// time from the positions reply, as the page parses it, to the first frame after the one that
// holds every holding row, or as many as fill the view. Run under a virtual display and a session bus of its own (bench/run).
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import {
  BUILD,
  ROOT,
  goal,
  median,
  openPortfolioPage,
  ratio,
  report,
  serviceJson,
  startService,
} from "./lib.mjs";

process.env.TARNVALE_BIN ??= join(BUILD, "tarnvale");
const { startEngine } = await import("../e2e/native/engine.mjs");

const LARGE = 1_000;
const SMALL = 10;
const ROUNDS = 7;
const GOAL_MS = 100;
// The window may talk only to the service's own origin.
const ORIGIN = "http://localhost:3000";
const json = (path, options) => serviceJson(ORIGIN, path, options);

/** One buy of each of `count` symbols: the universe's shares first, then made-up ones. */
async function buys(count) {
  const universe = JSON.parse(
    await readFile(join(ROOT, "service", "data", "universe.json"), "utf8"),
  );
  const shares = universe.instruments
    .map((instrument) => instrument.symbol)
    .filter((s) => !s.includes("=") && !s.startsWith("^"));
  return Array.from({ length: count }, (_, i) => ({
    date: "2025-03-03",
    symbol: shares[i] ?? `H${String(i).padStart(4, "0")}.X`,
    currency: "USD",
    fee: 0,
    type: "buy",
    quantity: 1 + (i % 50),
    price: 10 + (i % 900) / 10,
  }));
}

// Runs in the page: notes when the positions reply is parsed (the page's own JSON.parse of it),
// chooses the portfolio, and answers the time from that reply to the frame after the one that
// first holds the rows (all, or those that fill the view), with the part until they are in the
// document.
function timeChoice([value, rows]) {
  if (!window.benchParse) {
    window.benchParse = JSON.parse;
    JSON.parse = function (...args) {
      const parsed = window.benchParse.apply(this, args);
      if (parsed !== null && typeof parsed === "object" && Array.isArray(parsed.positions))
        window.benchReply = performance.now();
      return parsed;
    };
  }
  window.benchReply = undefined;
  const table = () => document.querySelector(".data-table table");
  const shown = () => {
    const rowCount = table()?.getAttribute("aria-rowcount");
    const body = table()?.querySelectorAll(".data-table-row").length ?? 0;
    return body === rows || (rowCount === String(rows + 1) && body > 0);
  };
  // Every row, or as many as fill the view: a long list is drawn a window at a time.
  const drawn = () => {
    const body = [...table().querySelectorAll(".data-table-row")];
    return (
      body.length === rows || body[body.length - 1].getBoundingClientRect().bottom >= innerHeight
    );
  };
  let inserted;
  const observer = new MutationObserver(() => {
    if (inserted === undefined && shown()) inserted = performance.now();
  });
  observer.observe(document.body, { childList: true, subtree: true });
  const start = performance.now();
  const select = document.querySelector(".portfolio-chooser-select");
  select.value = String(value);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  return new Promise((done, fail) => {
    const step = () => {
      if (performance.now() - start > 60_000) {
        observer.disconnect();
        return fail(new Error("the holdings were not drawn in 60 s"));
      }
      if (inserted === undefined || window.benchReply === undefined || !drawn())
        return requestAnimationFrame(step);
      requestAnimationFrame(() => {
        observer.disconnect();
        const now = performance.now();
        done({ drawn: now - window.benchReply, inDocument: inserted - window.benchReply });
      });
    };
    requestAnimationFrame(step);
  });
}

async function main() {
  const service = await startService({ listen: "127.0.0.1:3000" });
  const engine = await startEngine({ apiBase: ORIGIN });
  try {
    const account = await json("/api/register", {
      method: "POST",
      body: { email: "bench@example.com", password: "bench-password", name: "Bench" },
    });
    const token = account.token;
    const [small] = (await json("/api/portfolios", { token })).portfolios;
    const large = await json("/api/portfolios", { token, method: "POST", body: { name: "Large" } });
    for (const [portfolio, count] of [
      [small.id, SMALL],
      [large.id, LARGE],
    ]) {
      await json("/api/portfolio/import", {
        token,
        method: "POST",
        body: {
          portfolioId: portfolio,
          importId: `bench-${portfolio}`,
          transactions: await buys(count),
        },
      });
    }
    const driver = await openPortfolioPage(engine, ORIGIN, account);
    const times = { small: [], large: [] };
    // The first choice of each warms the engine.
    for (let round = 0; round <= ROUNDS; round++) {
      for (const [name, id, rows] of [
        ["small", small.id, SMALL],
        ["large", large.id, LARGE],
      ]) {
        const result = await driver.run(`(q, args) => (${timeChoice.toString()})(args)`, null, [
          id,
          rows,
        ]);
        if (round > 0) times[name].push(result);
      }
    }
    await driver.close();
    const at = (name, key) => median(times[name].map((t) => t[key]));
    for (const [name, rows] of [
      ["small", SMALL],
      ["large", LARGE],
    ]) {
      console.log(
        `${rows} holdings in the window: drawn ${at(name, "drawn").toFixed(0)} ms after the reply (in the document after ${at(name, "inDocument").toFixed(0)} ms); runs ${times[name].map((t) => t.drawn.toFixed(0)).join(" ")}`,
      );
    }
    report("portfolio_native", {
      [`drawn_${SMALL}_ms`]: at("small", "drawn").toFixed(0),
      [`drawn_${LARGE}_ms`]: at("large", "drawn").toFixed(0),
      [`in_document_${LARGE}_ms`]: at("large", "inDocument").toFixed(0),
      ratio: ratio(at("large", "drawn"), at("small", "drawn")),
    });
    goal(`${LARGE} holdings drawn from the reply in the native window`, {
      value: `${at("large", "drawn").toFixed(0)}ms`,
      reference: `${at("small", "drawn").toFixed(0)}ms for ${SMALL} holdings`,
      ratio: ratio(at("large", "drawn"), at("small", "drawn")),
      target: `<=${GOAL_MS}ms`,
      met: at("large", "drawn") <= GOAL_MS,
    });
  } finally {
    await engine.stop();
    await service.stop();
  }
}

await main();
