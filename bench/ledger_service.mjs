// The ledger without the page: a CSV of 10,000 transactions read and checked by the client's own
// module, imported in one request, and the positions of that portfolio asked of the service, each
// against the same for a portfolio of 10 in the same run. Exits non-zero when a goal is missed.
import { goal, ledgerCsvModule, median, ratio, report, startService, timeRuns } from "./lib.mjs";

const LARGE = 10_000;
const SMALL = 10;
const SYMBOLS = 50;

// "Imports of 10,000 rows finish in seconds": the file read, checked and stored.
const IMPORT_GOAL_MS = 5_000;
const POSITIONS_GOAL_MS = 250;

// A ledger of many symbols over ten years: buys, a sale of one share every fifth row, dividends
// and now and then a split, so that every kind of step is replayed.
function ledger(count) {
  const start = Date.UTC(2015, 0, 2);
  const span = Date.UTC(2024, 11, 31) - start;
  return Array.from({ length: count }, (_, i) => {
    const date = new Date(start + Math.floor((span * i) / count)).toISOString().slice(0, 10);
    const symbol = `S${i % SYMBOLS}`;
    const base = { id: i + 1, portfolioId: 1, date, symbol, quantity: 0, price: 0, fee: 0 };
    const row = { ...base, amount: 0, ratio: 0, currency: "USD" };
    // Each symbol's every fifth row: four buys of 3 shares come before each sale of 1.
    if (Math.floor(i / SYMBOLS) % 5 === 4)
      return { ...row, type: "sell", quantity: 1, price: 40 + (i % 13) };
    if (i >= SYMBOLS && i % 97 === 0) return { ...row, type: "dividend", quantity: 2, price: 0.25 };
    if (i >= SYMBOLS && i % 1999 === 0) return { ...row, type: "split", ratio: 2 };
    return { ...row, type: "buy", quantity: 3, price: 30 + (i % 17), fee: 0.5, note: `lot ${i}` };
  });
}

async function call(origin, method, path, token, body) {
  const response = await fetch(origin + path, {
    method,
    headers: {
      authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { "content-type": "application/json" }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (response.status >= 300)
    throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
  return JSON.parse(text);
}

async function main() {
  const csv = await ledgerCsvModule();
  const service = await startService();
  try {
    const { origin } = service;
    const registered = await fetch(`${origin}/api/register`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email: "ledger-bench@example.com", password: "bench-password" }),
    });
    const { token } = await registered.json();
    const [main] = (await call(origin, "GET", "/api/portfolios", token)).portfolios;
    const small = await call(origin, "POST", "/api/portfolios", token, { name: "Small" });

    const files = {
      [LARGE]: csv.writeLedgerCsv(ledger(LARGE)),
      [SMALL]: csv.writeLedgerCsv(ledger(SMALL)),
    };
    const read = (count) => {
      const table = csv.readCsv(files[count]);
      const checked = csv.checkRows(table, csv.ownFormatMapping(table.header));
      if (checked.bad.length > 0)
        throw new Error(`line ${checked.bad[0].line}: ${checked.bad[0].reason}`);
      return checked.transactions.map((row) => row.transaction);
    };
    const readLarge = median(await timeRuns(() => read(LARGE), { warmup: 2, min: 5 }));
    const readSmall = median(
      await timeRuns(() => read(SMALL), { warmup: 10, min: 50, budgetMs: 1000 }),
    );

    const t0 = performance.now();
    const rows = read(LARGE);
    const imported = await call(origin, "POST", "/api/portfolio/import", token, {
      portfolioId: main.id,
      importId: "bench-large",
      transactions: rows,
    });
    const importMs = performance.now() - t0;
    if (imported.imported !== LARGE) throw new Error(`imported ${imported.imported} of ${LARGE}`);
    await call(origin, "POST", "/api/portfolio/import", token, {
      portfolioId: small.id,
      importId: "bench-small",
      transactions: read(SMALL),
    });

    const positions = async (portfolio, expected) => {
      const { positions: list } = await call(
        origin,
        "GET",
        `/api/portfolio/positions?portfolio=${portfolio}`,
        token,
      );
      if (list.length !== expected)
        throw new Error(`${list.length} positions, expected ${expected}`);
    };
    const large = await timeRuns(() => positions(main.id, SYMBOLS));
    const tiny = await timeRuns(() => positions(small.id, SMALL));
    const positionsLarge = median(large);
    const positionsSmall = median(tiny);

    report(`ledger CSV read and checked, ${LARGE} vs ${SMALL} rows`, {
      large_ms: readLarge.toFixed(2),
      small_ms: readSmall.toFixed(3),
      ratio: ratio(readLarge, readSmall),
    });
    report(`ledger positions from the service, ${LARGE} vs ${SMALL} transactions`, {
      large_ms: positionsLarge.toFixed(2),
      small_ms: positionsSmall.toFixed(2),
      ratio: ratio(positionsLarge, positionsSmall),
      runs: `${large.length}/${tiny.length}`,
    });
    // Each line is one bench/run collects with the others' goals.
    goal(`ledger import of ${LARGE} rows: read, checked and stored`, {
      value: `${importMs.toFixed(1)}ms`,
      target: `<=${IMPORT_GOAL_MS}ms`,
      met: importMs <= IMPORT_GOAL_MS,
    });
    goal(`ledger positions of ${LARGE} transactions from the service (median)`, {
      value: `${positionsLarge.toFixed(2)}ms`,
      reference: `${positionsSmall.toFixed(2)}ms for ${SMALL}`,
      ratio: ratio(positionsLarge, positionsSmall),
      target: `<=${POSITIONS_GOAL_MS}ms`,
      met: positionsLarge <= POSITIONS_GOAL_MS,
    });
  } finally {
    await service.stop();
  }
}

await main();
