// The portfolio page on a long ledger: a portfolio of 10,000 transactions (buys, partial sales,
// dividends, splits and fees over 40 symbols and a year) against one of 10, both in one account of
// the real service, shown by the built interface in headless Chromium. A figure is the time from
// choosing the portfolio to its positions drawn (every holding row priced and the realised P/L
// card filled), and on to its value chart painted; the runs alternate between the two portfolios.
import { startEngine } from "../e2e/browser/engine.mjs";
import {
  dashboardSymbols,
  ledgerCsvModule,
  median,
  openPortfolioPage,
  ratio,
  report,
  serviceJson as json,
  startService,
} from "./lib.mjs";

const LARGE = 10_000;
const SMALL = 10;
const SYMBOLS = 40;
const ROUNDS = 7;
// The goals: the long ledger's positions drawn within 1.5 s, and within 4 times the short one's;
// a file of 10,000 transactions checked on the preview and imported within 5 s.
const GOAL_MS = 1500;
const GOAL_RATIO = 4;
const IMPORT_GOAL_MS = 5000;
const IMPORT_ROUNDS = 3;
/**
 * `count` transactions over `symbols`, oldest first across the last year: mostly buys, with sales
 * of part of what is held (never more), dividends, fees and now and then a 2-for-1 split.
 */
function ledger(count, symbols) {
  const held = new Map(symbols.map((s) => [s, 0]));
  const day = 86_400_000;
  const start = Date.now() - 360 * day;
  const rows = [];
  let seed = 1;
  const random = () => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646;
  for (let i = 0; i < count; i++) {
    const symbol = symbols[i % symbols.length];
    const date = new Date(start + Math.floor((i / count) * 355 * day)).toISOString().slice(0, 10);
    const shares = held.get(symbol);
    const pick = random();
    const base = { date, symbol, currency: "USD", fee: 0 };
    if (shares > 2 && pick < 0.2) {
      const quantity = Math.max(1, Math.floor(shares * random() * 0.5));
      held.set(symbol, shares - quantity);
      rows.push({ ...base, type: "sell", quantity, price: 50 + random() * 100, fee: 1 });
    } else if (shares > 0 && pick < 0.3) {
      rows.push({ ...base, type: "dividend", quantity: shares, price: 0.1 + random() });
    } else if (shares > 0 && pick < 0.32) {
      rows.push({ ...base, type: "fee", amount: 2 });
    } else if (shares > 0 && pick < 0.325) {
      held.set(symbol, shares * 2);
      rows.push({ ...base, type: "split", ratio: 2 });
    } else {
      const quantity = 1 + Math.floor(random() * 20);
      held.set(symbol, shares + quantity);
      rows.push({ ...base, type: "buy", quantity, price: 50 + random() * 100, fee: 1 });
    }
  }
  return rows;
}

// Runs in the page: chooses an empty portfolio, hands the CSV panel the file as its chooser would,
// confirms the preview once every row is checked, and times the file until the import is done.
function timeImport([value, text, count]) {
  const select = document.querySelector(".portfolio-chooser-select");
  select.value = String(value);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const shown = () =>
    document.querySelector(".ledger .portfolio-empty")?.textContent === "No transactions yet." &&
    document.querySelector(".ledger-import-file") !== null;
  return new Promise((done, fail) => {
    let start;
    let confirmed = false;
    const step = () => {
      const now = performance.now();
      if (start === undefined) {
        if (shown()) {
          start = now;
          const input = document.querySelector(".ledger-import-file");
          const files = new DataTransfer();
          files.items.add(new File([text], "ledger.csv", { type: "text/csv" }));
          input.files = files.files;
          input.dispatchEvent(new Event("change", { bubbles: true }));
        }
      } else if (now - start > 60_000) {
        return fail(new Error("the import did not finish in 60 s"));
      } else if (!confirmed) {
        const summary = document.querySelector(".ledger-check-summary")?.textContent ?? "";
        if (summary.startsWith(`${count} of ${count} rows`)) {
          document.querySelector(".ledger-import-confirm").click();
          confirmed = true;
        } else if (summary !== "") {
          return fail(new Error(summary));
        }
      } else if (document.querySelector(".ledger-import-done")) {
        return done(now - start);
      } else if (document.querySelector(".ledger-import-failure")) {
        return fail(new Error(document.querySelector(".ledger-import-failure").textContent));
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

// Runs in the page: chooses the portfolio, then times the positions drawn and the chart painted.
function timeChoice([value, rows]) {
  const select = document.querySelector(".portfolio-chooser-select");
  const start = performance.now();
  select.value = String(value);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const drawn = () => {
    const body = [...document.querySelectorAll("tbody tr")];
    if (body.length !== rows) return false;
    const priced = body.every((row) => /\d/.test(row.children[3]?.textContent ?? ""));
    const realised = [...document.querySelectorAll(".summary-card")].find(
      (card) => card.querySelector(".panel-header-label")?.textContent === "Realized P/L",
    );
    return priced && /\d/.test(realised?.querySelector(".summary-card-value")?.textContent ?? "");
  };
  const painted = () => {
    const canvases = [...document.querySelectorAll(".portfolio-chart canvas")];
    const plot = canvases.sort((a, b) => b.width * b.height - a.width * a.height)[0];
    if (!plot || plot.width === 0) return false;
    const { data } = plot.getContext("2d").getImageData(0, 0, plot.width, plot.height);
    for (let i = 0; i < data.length; i += 4) {
      if (
        Math.abs(data[i] - 0x34) + Math.abs(data[i + 1] - 0xd3) + Math.abs(data[i + 2] - 0x99) <
        48
      )
        return true;
    }
    return false;
  };
  return new Promise((done, fail) => {
    let positions;
    const step = () => {
      const now = performance.now();
      if (now - start > 60_000) return fail(new Error("the portfolio was not drawn in 60 s"));
      if (positions === undefined && drawn()) positions = now - start;
      if (positions !== undefined && painted()) return done({ positions, chart: now - start });
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

async function main() {
  const { writeLedgerCsv } = await ledgerCsvModule();
  const service = await startService();
  const engine = await startEngine({ apiBase: service.origin });
  try {
    const symbols = (await dashboardSymbols()).filter(
      (s) => !s.includes("=") && !s.startsWith("^"),
    );
    const held = symbols.slice(0, SYMBOLS);
    const account = await json(service.origin, "/api/register", {
      method: "POST",
      body: { email: "bench@example.com", password: "bench-password", name: "Bench" },
    });
    const token = account.token;
    const [main] = (await json(service.origin, "/api/portfolios", { token })).portfolios;
    const large = await json(service.origin, "/api/portfolios", {
      token,
      method: "POST",
      body: { name: "Large" },
    });
    const smallRows = ledger(SMALL, held.slice(0, 4));
    const largeRows = ledger(LARGE, held);
    for (const [portfolio, rows] of [
      [main.id, smallRows],
      [large.id, largeRows],
    ]) {
      await json(service.origin, "/api/portfolio/import", {
        token,
        method: "POST",
        body: { portfolioId: portfolio, importId: `bench-${portfolio}`, transactions: rows },
      });
    }
    const empty = { small: [], large: [] };
    for (let round = 0; round < IMPORT_ROUNDS; round++) {
      for (const name of ["small", "large"]) {
        const made = await json(service.origin, "/api/portfolios", {
          token,
          method: "POST",
          body: { name: `Import ${name} ${round + 1}` },
        });
        empty[name].push(made.id);
      }
    }
    const openRows = async (id) =>
      (
        await json(service.origin, `/api/portfolio/positions?portfolio=${id}`, { token })
      ).positions.filter((p) => p.quantity > 0).length;
    const expected = { small: await openRows(main.id), large: await openRows(large.id) };

    const driver = await openPortfolioPage(engine, service.origin, account);
    const times = { small: [], large: [] };
    // The first choice of each warms the engine and the service's chart cache.
    for (let round = 0; round <= ROUNDS; round++) {
      for (const [name, id] of [
        ["small", main.id],
        ["large", large.id],
      ]) {
        const result = await driver.run(`(q, args) => (${timeChoice.toString()})(args)`, null, [
          id,
          expected[name],
        ]);
        if (round > 0) times[name].push(result);
      }
    }
    const files = { small: writeLedgerCsv(smallRows), large: writeLedgerCsv(largeRows) };
    const counts = { small: SMALL, large: LARGE };
    const importTimes = { small: [], large: [] };
    for (let round = 0; round < IMPORT_ROUNDS; round++) {
      for (const name of ["small", "large"]) {
        importTimes[name].push(
          await driver.run(`(q, args) => (${timeImport.toString()})(args)`, null, [
            empty[name][round],
            files[name],
            counts[name],
          ]),
        );
      }
    }
    await driver.close();
    const importSmall = median(importTimes.small);
    const importLarge = median(importTimes.large);
    const importPass = importLarge <= IMPORT_GOAL_MS;
    const at = (name, key) => median(times[name].map((t) => t[key]));
    const small = at("small", "positions");
    const largeMs = at("large", "positions");
    const pass = largeMs <= GOAL_MS && largeMs <= GOAL_RATIO * small;
    console.log(
      `portfolio of ${SMALL} transactions (${expected.small} open): positions drawn in ${small.toFixed(1)} ms, chart painted in ${at("small", "chart").toFixed(1)} ms`,
    );
    console.log(
      `portfolio of ${LARGE} transactions (${expected.large} open): positions drawn in ${largeMs.toFixed(1)} ms, chart painted in ${at("large", "chart").toFixed(1)} ms`,
    );
    console.log(
      `goal: ${LARGE} transactions drawn within ${GOAL_MS} ms and ${GOAL_RATIO}x of ${SMALL}: ${pass ? "pass" : "FAIL"}`,
    );
    console.log(
      `import through the page: ${SMALL} transactions in ${importSmall.toFixed(0)} ms, ${LARGE} in ${importLarge.toFixed(0)} ms (${ratio(importLarge, importSmall)}); goal within ${IMPORT_GOAL_MS} ms: ${importPass ? "pass" : "FAIL"}`,
    );
    report("portfolio_import", {
      [`import_${SMALL}_ms`]: importSmall.toFixed(0),
      [`import_${LARGE}_ms`]: importLarge.toFixed(0),
      ratio: ratio(importLarge, importSmall),
      goal: importPass ? "pass" : "FAIL",
    });
    report("portfolio", {
      [`positions_${SMALL}_ms`]: small.toFixed(1),
      [`positions_${LARGE}_ms`]: largeMs.toFixed(1),
      ratio: ratio(largeMs, small),
      [`chart_${LARGE}_ms`]: at("large", "chart").toFixed(1),
      chart_ratio: ratio(at("large", "chart"), at("small", "chart")),
      goal: pass ? "pass" : "FAIL",
    });
    if (!pass || !importPass) process.exitCode = 1;
  } finally {
    await engine.stop();
    await service.stop();
  }
}

await main();
