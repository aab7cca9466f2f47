// The portfolio ledger end to end against the real service: two portfolios, a buy, a partial sale,
// a dividend and a split checked against figures worked out by hand; the value chart drawn; the
// ledger exported and imported into a new portfolio, giving the same positions.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { ENGINE, expectDrawn, startStack, waitUntil } from "../harness.mjs";
import { portfolioSettled } from "../portfolio.mjs";

const TIMEOUT = { timeout: 240_000 };
// The value line's colour, as on the quote page's chart.
const VALUE_LINE = [0x34, 0xd3, 0x99];
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (label) => ({ css: ".nav-item", has: { css: ".nav-item-label", text: label } });
const authField = (caption) => ({
  css: ".auth-input",
  within: { css: ".auth-field", text: caption },
});
const formField = (caption) => ({
  css: ".holding-form-field",
  within: { css: ".holding-form-cell", has: { css: ".label", text: new RegExp(`^${caption}$`) } },
});
const cardValue = (label) => ({
  css: ".summary-card-value",
  within: {
    css: ".summary-card",
    has: { css: ".panel-header-label", text: new RegExp(`^${label}$`) },
  },
});

/** A date `days` before today, as the date fields hold it. */
function daysAgo(days) {
  return new Date(Date.now() - days * 86_400_000).toISOString().slice(0, 10);
}

async function registerToPortfolio(app, n) {
  await app.click({ css: ".account-button", text: "Register" });
  await app.fill(authField("Name"), `Ledger ${n}`);
  await app.fill(authField("Email"), `ledger${n}@example.com`);
  await app.fill(authField("Password"), "correct horse");
  await app.click({ css: ".auth-submit", text: "Create account" });
  await app.waitFor({ css: ".account-name", text: `Ledger ${n}` });
  await app.click(nav("Portfolio"));
  await app.waitFor({ css: ".portfolio-message", text: "No holdings yet." });
  await app.waitFor({ css: ".portfolio-chooser-select option", text: "Main" });
  await portfolioSettled(app);
}

/** Sets a date field's value as a date picker does: the field's own text entry differs by engine. */
async function setDate(app, date) {
  await app.evaluate((value) => {
    const field = [...document.querySelectorAll(".holding-form-cell")]
      .find((cell) => /^(Date|Purchased)$/.test(cell.querySelector(".label")?.textContent ?? ""))
      .querySelector("input");
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  }, date);
}

async function addTransaction(app, { type, symbol, shares, price, total, ratio, fee, date }) {
  await portfolioSettled(app);
  const before = await app.count(".ledger-row");
  await app.choose(".holding-form-type", type);
  await app.fill(formField("Symbol"), symbol);
  if (shares !== undefined) await app.fill(formField("Shares"), shares);
  const priceCaption = { buy: "Cost / share", sell: "Price / share", dividend: "Cash / share" };
  if (price !== undefined) await app.fill(formField(priceCaption[type]), price);
  if (total !== undefined) await app.fill(formField(type === "fee" ? "Amount" : "Or total"), total);
  if (ratio !== undefined) await app.fill(formField("Ratio \\(new per old\\)"), ratio);
  if (fee !== undefined) await app.fill(formField("Fee"), fee);
  await setDate(app, date);
  await app.click(".holding-form-submit");
  await waitUntil(`the ${type} of ${symbol} listed`, async () => {
    const error = await app.texts(".holding-form-error");
    if (error.length > 0) throw new Error(`the form says: ${error[0]}`);
    return (await app.count(".ledger-row")) === before + 1;
  });
  await portfolioSettled(app);
}

/** The holdings table once every row has a price, as texts by column. */
async function pricedRows(app) {
  await app.waitUntil(() => {
    const rows = [...document.querySelectorAll("tbody tr")];
    const price = (row) => Number(row.children[3].textContent.replace(/[^0-9.]/g, ""));
    return rows.length > 0 && rows.every((row) => price(row) > 0);
  });
  return app.map("tbody tr", (row) =>
    [...row.children].map((cell) => cell.textContent.replace(/\u00a0/g, " ")),
  );
}

async function waitForText(app, query, expected) {
  await waitUntil(`${JSON.stringify(query)} reading ${expected}`, async () => {
    const [text] = await app.texts(query);
    return text === expected;
  });
}

async function choosePortfolio(app, name) {
  const value = await app.evaluate(
    (wanted) =>
      [...document.querySelectorAll(".portfolio-chooser-select option")].find(
        (option) => option.textContent === wanted,
      )?.value,
    name,
  );
  await app.choose(".portfolio-chooser-select", value);
}

async function createPortfolio(app, name) {
  await app.click(".portfolio-new");
  await app.fill(".portfolio-name-field", name);
  await app.click(".portfolio-name-save");
  await waitUntil(`${name} chosen`, async () => {
    const chosen = await app.evaluate(() => {
      const select = document.querySelector(".portfolio-chooser-select");
      return select?.selectedOptions[0]?.textContent;
    });
    return chosen === name;
  });
  await app.waitFor({ css: ".portfolio-message", text: "No transactions yet." });
  await portfolioSettled(app);
}

/** The CSV the page hands to the engine as a download, caught as it makes the file's address. */
async function exportCsv(app) {
  await app.evaluate(() => {
    window.__exported = undefined;
    const make = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      void blob.text().then((text) => (window.__exported = text));
      return make.call(URL, blob);
    };
  });
  await app.click(".ledger-export");
  let text;
  await waitUntil("the exported file", async () => {
    text = await app.evaluate(() => window.__exported ?? null);
    return text !== null;
  });
  return text;
}

/** Hands the page a file as the file chooser does: the chooser is the engine's, outside the page. */
async function chooseFile(app, name, text) {
  await app.evaluate(
    (fileName, contents) => {
      const input = document.querySelector(".ledger-import-file");
      const files = new DataTransfer();
      files.items.add(new File([contents], fileName, { type: "text/csv" }));
      input.files = files.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    name,
    text,
  );
}

/** The open positions of a portfolio as the service counts them, asked with the page's session. */
async function servicePositions(app, portfolio) {
  const token = await app.stored("tarnvale:token");
  const { portfolios } = await stack.service("/api/portfolios", {
    headers: { authorization: `Bearer ${token}` },
  });
  const id = portfolios.find((p) => p.name === portfolio).id;
  const { positions } = await stack.service(`/api/portfolio/positions?portfolio=${id}`, {
    headers: { authorization: `Bearer ${token}` },
  });
  return positions.map(({ symbol, quantity, averageCost, realised, dividends, fees }) => ({
    symbol,
    quantity,
    averageCost,
    realised,
    dividends,
    fees,
  }));
}

/** Reads a money text such as "-$1,234.50" or "€210.00" as its number. */
function amount(text) {
  const negative = text.startsWith("-");
  return (negative ? -1 : 1) * Number(text.replace(/[^0-9.]/g, ""));
}

/** A date `days` before today as a day-first CSV writes it. */
function dayFirst(days) {
  const [y, m, d] = daysAgo(days).split("-");
  return `${d}.${m}.${y}`;
}

describe("the portfolio ledger", () => {
  it(
    "counts a buy, a partial sale, a dividend and a split as worked out by hand, in two portfolios",
    TIMEOUT,
    async () => {
      const app = await stack.open({ width: 1400, height: 1000 });
      await registerToPortfolio(app, 1);
      // Main: 10 AAPL at $100 (fee $1), 4 sold at $130, a dividend of $0.50 on the 6 left,
      // then a 2-for-1 split. By hand: 12 shares at $50 (cost $600), realised 4 × (130 − 100) =
      // $120, dividends $3.00, fees $1.00.
      await addTransaction(app, {
        type: "buy",
        symbol: "aapl",
        shares: "10",
        price: "100",
        fee: "1",
        date: daysAgo(120),
      });
      await addTransaction(app, {
        type: "sell",
        symbol: "AAPL",
        shares: "4",
        price: "130",
        date: daysAgo(90),
      });
      await addTransaction(app, {
        type: "dividend",
        symbol: "AAPL",
        shares: "6",
        price: "0.5",
        date: daysAgo(60),
      });
      await addTransaction(app, { type: "split", symbol: "AAPL", ratio: "2", date: daysAgo(30) });

      const [row] = await pricedRows(app);
      assert.equal(row[0], "AAPL");
      assert.equal(row[1], "12");
      assert.equal(row[2], "$50.00");
      await waitForText(app, cardValue("Realized P/L"), "$120.00");
      assert.equal(await app.text(cardValue("Dividends")), "$3.00");
      assert.equal(await app.text(cardValue("Cost basis")), "$600.00");
      assert.deepEqual(
        await app.texts(".ledger-row .ledger-type"),
        ["Split", "Dividend", "Sell", "Buy"],
        "newest first",
      );

      // The value chart draws its line from the daily closes since the first buy.
      await waitUntil("a drawn value chart", async () => {
        try {
          expectDrawn(await app.canvases(".portfolio-chart", VALUE_LINE), { minLine: 100 });
          return true;
        } catch {
          return false;
        }
      });

      // A second portfolio keeps its own ledger; all of them together sum both.
      await createPortfolio(app, "Second");
      await addTransaction(app, {
        type: "buy",
        symbol: "MSFT",
        shares: "5",
        price: "200",
        date: daysAgo(10),
      });
      const second = await pricedRows(app);
      assert.deepEqual(
        second.map((r) => r[0]),
        ["MSFT"],
      );
      await waitForText(app, cardValue("Realized P/L"), "$0.00");
      assert.equal(await app.text(cardValue("Cost basis")), "$1,000.00");

      await choosePortfolio(app, "All portfolios");
      await waitUntil(
        "both portfolios' positions",
        async () => (await app.count("tbody tr")) === 2,
      );
      await waitForText(app, cardValue("Realized P/L"), "$120.00");
      assert.equal(await app.text(cardValue("Cost basis")), "$1,600.00");
      // The transactions come on their own, before or after the positions.
      await waitUntil(
        "both portfolios' ledgers",
        async () => (await app.count(".ledger-row")) === 5,
      );

      // A sale beyond the shares held is refused in the service's words, and nothing changes.
      await choosePortfolio(app, "Main");
      await waitUntil("Main's ledger", async () => (await app.count(".ledger-row")) === 4);
      await portfolioSettled(app);
      await app.choose(".holding-form-type", "sell");
      await app.fill(formField("Symbol"), "AAPL");
      await app.fill(formField("Shares"), "13");
      await app.fill(formField("Price / share"), "150");
      await setDate(app, daysAgo(1));
      await app.click(".holding-form-submit");
      await app.waitFor({ css: ".holding-form-error", text: "only 12 held" });
      assert.equal(await app.count(".ledger-row"), 4);
      await app.screenshot("ledger-main");

      // Exported, then imported into a new portfolio: the same positions, to the cent.
      const csv = await exportCsv(app);
      assert.match(csv, /^date,type,symbol,quantity,price,fee,amount,ratio,currency,note\r\n/);
      assert.equal(csv.trimEnd().split("\r\n").length, 5);
      const fileName = `Main ${new Date().toISOString().slice(0, 10)}.csv`;
      await app.waitFor({
        css: ".ledger-export-done",
        text: `Exported 4 transactions as “${fileName}”`,
      });
      if (ENGINE === "native") {
        // The window saves it in its user's download folder: the scenario's own home.
        await waitUntil("the saved file", async () => {
          const saved = await readFile(join(process.env.HOME, "Downloads", fileName), "utf8").catch(
            () => null,
          );
          return saved === csv;
        });
      }
      await createPortfolio(app, "Imported");

      // A broker's file first: semicolons, day-first dates, decimal commas, its own column names.
      // Its columns are mapped on the preview; the bad rows are listed and nothing is stored.
      const broker = [
        "Datum;Aktion;Ticker;Stück;Kurs",
        `${dayFirst(20)};buy;MSFT;3;400,50`,
        `${dayFirst(19)};buy;MSFT;-1;10`,
        `${dayFirst(-30)};buy;MSFT;1;10`,
      ].join("\n");
      await chooseFile(app, "broker.csv", broker);
      await app.waitFor(".ledger-preview");
      assert.equal(await app.value(".ledger-delimiter"), ";");
      assert.equal(await app.value(".ledger-date-format"), "DD.MM.YYYY");
      await app.choose('.ledger-map[data-field="type"]', "1");
      await app.choose('.ledger-map[data-field="quantity"]', "3");
      await app.choose('.ledger-map[data-field="price"]', "4");
      // The prices' column, once mapped, tells its decimal comma.
      assert.equal(await app.value(".ledger-decimal"), ",");
      await waitForText(app, ".ledger-check-summary", "1 of 3 rows can be imported; 2 refused:");
      assert.deepEqual(await app.texts(".ledger-bad-line"), ["Line 3", "Line 4"]);
      for (const reason of await app.texts(".ledger-bad-reason")) assert.ok(reason.length > 0);
      await app.screenshot("ledger-import-preview");
      assert.deepEqual(await servicePositions(app, "Imported"), []);
      await app.click(".ledger-import-cancel");

      await chooseFile(app, "main.csv", csv);
      await waitForText(app, ".ledger-check-summary", "4 of 4 rows can be imported.");
      await app.click(".ledger-import-confirm");
      await app.waitFor({ css: ".ledger-import-done", text: "Imported 4 transactions" });
      const [copied] = await pricedRows(app);
      assert.deepEqual(copied.slice(0, 3), ["AAPL", "12", "$50.00"]);
      await waitForText(app, cardValue("Realized P/L"), "$120.00");
      assert.equal(await app.text(cardValue("Dividends")), "$3.00");
      assert.deepEqual(
        await servicePositions(app, "Imported"),
        await servicePositions(app, "Main"),
      );
      await app.close();
    },
  );

  it(
    "edits and deletes a transaction and a portfolio once confirmed, filters, and totals in euros",
    TIMEOUT,
    async () => {
      const app = await stack.open({ width: 1400, height: 1000 });
      await registerToPortfolio(app, 2);
      await addTransaction(app, {
        type: "buy",
        symbol: "AAPL",
        shares: "10",
        price: "100",
        date: daysAgo(40),
      });
      await addTransaction(app, {
        type: "dividend",
        symbol: "AAPL",
        total: "5",
        date: daysAgo(20),
      });
      await addTransaction(app, {
        type: "buy",
        symbol: "MSFT",
        shares: "2",
        price: "300",
        date: daysAgo(10),
      });
      await waitForText(app, cardValue("Dividends"), "$5.00");

      // Filters by symbol and by type.
      await app.fill(".ledger-filter-symbol", "aapl");
      await waitUntil("AAPL's lines", async () => (await app.count(".ledger-row")) === 2);
      await app.choose(".ledger-filter-type", "dividend");
      await waitUntil("AAPL's dividend", async () => (await app.count(".ledger-row")) === 1);
      assert.equal(await app.text(".ledger-count"), "1 of 3");

      // The dividend edited in the form below, then deleted once confirmed.
      await app.click({ css: ".ledger-edit", within: { css: ".ledger-row", nth: 0 } });
      await app.waitFor({ css: ".panel-header-label", text: "Edit transaction" });
      await app.fill(formField("Or total"), "7.5");
      await app.click({ css: ".holding-form-submit", text: "Save" });
      await waitForText(app, cardValue("Dividends"), "$7.50");
      await app.waitFor({ css: ".panel-header-label", text: "Add transaction" });
      await portfolioSettled(app);
      await app.click({ css: ".ledger-delete", within: { css: ".ledger-row", nth: 0 } });
      await app.waitFor({ css: ".ledger-confirm-text", text: "Delete this transaction?" });
      await app.click(".ledger-confirm-cancel");
      assert.equal(await app.count(".ledger-row"), 1);
      await app.click({ css: ".ledger-delete", within: { css: ".ledger-row", nth: 0 } });
      await app.click(".ledger-confirm-delete");
      await waitForText(app, cardValue("Dividends"), "$0.00");
      await portfolioSettled(app);
      await app.choose(".ledger-filter-type", "");
      await app.fill(".ledger-filter-symbol", "");
      await waitUntil("two lines left", async () => (await app.count(".ledger-row")) === 2);

      // Totals in euros at the pair's rate; the chart says its currency.
      const cost = amount(await app.text(cardValue("Cost basis")));
      assert.equal(cost, 1600);
      await app.choose(".portfolio-base-select", "EUR");
      await waitUntil("the cost in euros", async () =>
        (await app.text(cardValue("Cost basis"))).startsWith("€"),
      );
      const { quote } = await stack.service("/api/quote/EURUSD=X");
      const euros = amount(await app.text(cardValue("Cost basis")));
      assert.ok(
        Math.abs(euros - cost / quote.regularMarketPrice) <= cost * 0.01,
        `€${euros} for $${cost} at ${quote.regularMarketPrice}`,
      );
      await app.waitFor({ css: ".panel-header-label", text: "Value over time (EUR)" });
      assert.equal(
        JSON.parse(await app.stored("tarnvale:settings")).baseCurrency,
        "EUR",
        "the choice is kept",
      );

      // A portfolio renamed, then deleted with its transactions once confirmed.
      await createPortfolio(app, "Spare");
      await addTransaction(app, {
        type: "buy",
        symbol: "NVDA",
        shares: "1",
        price: "100",
        date: daysAgo(5),
      });
      await app.click(".portfolio-rename");
      await app.fill(".portfolio-name-field", "Trading");
      await app.click(".portfolio-name-save");
      await app.waitFor({ css: ".portfolio-chooser-select option", text: "Trading" });
      await app.click(".portfolio-delete");
      await app.waitFor({
        css: ".portfolio-confirm-text",
        text: 'Delete "Trading" and its 1 transaction?',
      });
      await app.click(".portfolio-confirm-cancel");
      assert.equal(await app.count(".portfolio-confirm-text"), 0);
      await app.click(".portfolio-delete");
      await app.click(".portfolio-confirm-delete");
      await waitUntil(
        "only Main left",
        async () =>
          JSON.stringify(await app.texts(".portfolio-chooser-select option")) === '["Main"]',
      );
      await waitUntil("Main shown", async () => (await app.count(".ledger-row")) === 2);
      await app.screenshot("ledger-edited");
      await app.close();
    },
  );

  it(
    "says what a failing service kept from it and recovers at the next refresh",
    TIMEOUT,
    async () => {
      let app = await stack.open({ width: 1400, height: 1000, refreshSeconds: 15 });
      await registerToPortfolio(app, 3);
      await addTransaction(app, {
        type: "buy",
        symbol: "AAPL",
        shares: "3",
        price: "100",
        date: daysAgo(50),
      });
      const token = await app.stored("tarnvale:token");
      const user = await app.stored("tarnvale:user");
      await app.close();

      // The daily closes fail: the chart says so, then draws once they are answered.
      stack.api.fail((path) => /^\/api\/quote\/[^/]+\/chart/.test(path));
      const signedIn = { "tarnvale:token": token, "tarnvale:user": user };
      app = await stack.open({ width: 1400, height: 1000, refreshSeconds: 15, store: signedIn });
      await app.click(nav("Portfolio"));
      await app.waitFor({ css: ".portfolio-failure", text: "daily closes could not be loaded" });
      await pricedRows(app);
      stack.api.heal();
      await waitUntil(
        "the value chart after the closes came",
        async () => {
          try {
            expectDrawn(await app.canvases(".portfolio-chart", VALUE_LINE), { minLine: 100 });
            return true;
          } catch {
            return false;
          }
        },
        40_000,
      );

      // The ledger fails: its message stands until a refresh loads it again.
      await app.close();
      stack.api.fail((path) => path.startsWith("/api/portfolio/positions"));
      app = await stack.open({ width: 1400, height: 1000, refreshSeconds: 15, store: signedIn });
      await app.click(nav("Portfolio"));
      await app.waitFor({ css: ".portfolio-failure", text: /^503 / });
      assert.equal(await app.text(cardValue("Realized P/L")), "\u2014");
      stack.api.heal();
      await waitUntil(
        "the positions after the service came back",
        async () => (await app.count("tbody tr")) === 1,
        40_000,
      );
      await waitForText(app, cardValue("Cost basis"), "$300.00");
      await app.close();
    },
  );

  it(
    "draws a long list of holdings a window at a time and follows the scroll",
    TIMEOUT,
    async () => {
      const app = await stack.open({ width: 1400, height: 1000 });
      await registerToPortfolio(app, 4);
      const count = 150;
      const symbols = Array.from({ length: count }, (_, i) => `L${String(i).padStart(3, "0")}.X`);
      const token = await app.stored("tarnvale:token");
      const headers = { authorization: `Bearer ${token}`, "content-type": "application/json" };
      const [main] = (await stack.service("/api/portfolios", { headers })).portfolios;
      await stack.service("/api/portfolio/import", {
        method: "POST",
        headers,
        body: JSON.stringify({
          portfolioId: main.id,
          importId: "long-list",
          transactions: symbols.map((symbol) => ({
            date: daysAgo(30),
            symbol,
            type: "buy",
            quantity: 1,
            price: 10,
            fee: 0,
            currency: "USD",
          })),
        }),
      });
      await createPortfolio(app, "Other");
      await choosePortfolio(app, "Main");
      await app.waitFor({ css: ".portfolio-symbol", text: symbols[0] });
      // Each drawn row: its place in the table, its symbol, and whether it is inside the view.
      const drawn = () =>
        app.evaluate(() =>
          [...document.querySelectorAll(".data-table-row")].map((row) => {
            const box = row.getBoundingClientRect();
            return {
              index: row.getAttribute("aria-rowindex"),
              symbol: row.querySelector(".portfolio-symbol").textContent,
              inView: box.bottom > 0 && box.top < innerHeight,
            };
          }),
        );
      assert.equal(
        await app.evaluate(() =>
          document.querySelector(".data-table table").getAttribute("aria-rowcount"),
        ),
        String(count + 1),
      );
      const first = await drawn();
      assert.ok(first.length < count, `${first.length} rows drawn of ${count}`);
      assert.deepEqual(first[0], { index: "2", symbol: symbols[0], inView: true });
      // The transactions, far below the holdings, wait until the list comes near the view.
      assert.equal(await app.count(".ledger-row"), 0);

      // Scrolled to the end of the table: its last rows are drawn where the view shows them.
      await app.evaluate(() =>
        document.querySelector(".data-table table").scrollIntoView({ block: "end" }),
      );
      await app.waitFor({ css: ".portfolio-symbol", text: symbols[count - 1] });
      const last = await drawn();
      assert.ok(last.length < count, `${last.length} rows drawn of ${count}`);
      assert.deepEqual(last.at(-1), {
        index: String(count + 1),
        symbol: symbols[count - 1],
        inView: true,
      });
      assert.ok(!last.some((row) => row.symbol === symbols[0]));
      await app.waitUntil(() => document.querySelectorAll(".ledger-row").length === 150);
      await app.screenshot("ledger-long-list-end");
      await app.close();
    },
  );
});
