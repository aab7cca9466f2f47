// An account end to end against the real service: registration and sign-in, the synced watchlist,
// holdings valued in their own currencies with dollar totals (and kept out of them without a price),
// sign-out back to the local list.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";
import { portfolioSettled } from "../portfolio.mjs";

const TIMEOUT = { timeout: 120_000 };
// The focus colour: the accent token.
const ACCENT = "rgb(59, 130, 246)";
let stack;
let accounts = 0;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

function newAccount() {
  accounts++;
  return {
    name: `Tester ${accounts}`,
    email: `tester${accounts}@example.com`,
    password: "correct horse",
  };
}

const field = (caption) => ({ css: ".auth-input", within: { css: ".auth-field", text: caption } });
const holdingField = (caption) => ({
  css: ".holding-form-field",
  within: { css: ".holding-form-cell", text: caption },
});
const nav = (label) => ({ css: ".nav-item", has: { css: ".nav-item-label", text: label } });
const headerRoute = (app) => app.text(".app-header-route");

async function register(app, account) {
  await app.click({ css: ".account-button", text: "Register" });
  await app.fill(field("Name"), account.name);
  await app.fill(field("Email"), account.email);
  await app.fill(field("Password"), account.password);
  await app.click({ css: ".auth-submit", text: "Create account" });
  await app.waitFor({ css: ".account-name", text: account.name });
  assert.equal(await headerRoute(app), "HOME");
}

async function signIn(app, account) {
  await app.click({ css: ".account-button", text: "Sign in" });
  await app.fill(field("Email"), account.email);
  await app.fill(field("Password"), account.password);
  // Enter in a field submits the form.
  await app.press("Enter");
  await app.waitFor({ css: ".account-name", text: account.name });
  assert.equal(await headerRoute(app), "HOME");
}

async function pick(app, typed, symbol) {
  await app.fill(".symbol-search-field", typed);
  await app.click({
    css: ".symbol-search-row",
    has: { css: ".symbol-search-symbol", text: new RegExp(`^${symbol.replace(".", "\\.")}$`) },
    nth: 0,
  });
  await app.waitFor({ css: ".quote-symbol", text: new RegExp(`^${symbol.replace(".", "\\.")}$`) });
}

async function addToWatchlist(app, typed, symbol) {
  await pick(app, typed, symbol);
  await app.waitFor({ css: ".quote-watchlist-toggle", text: "+ Watchlist" });
  await app.click(".quote-watchlist-toggle");
  await app.waitFor({ css: ".quote-watchlist-toggle", text: "\u2212 Watchlist" });
}

// A new account's portfolio, once it says it holds nothing.
async function registerToEmptyPortfolio(app, account) {
  await register(app, account);
  await app.click(nav("Portfolio"));
  await app.waitFor({ css: ".portfolio-message", text: "No holdings yet." });
  await portfolioSettled(app);
}

async function addHolding(app, symbol, shares, cost) {
  await portfolioSettled(app);
  const before = await app.count("tbody tr");
  const lines = await app.count(".ledger-row");
  await app.fill(holdingField("Symbol"), symbol);
  await app.fill(holdingField("Shares"), shares);
  await app.fill(holdingField("Cost"), cost);
  await app.click({ css: ".holding-form-submit", text: "Add holding" });
  await waitUntil(`a row for ${symbol}`, async () => (await app.count("tbody tr")) === before + 1);
  await waitUntil(
    `the buy of ${symbol} listed`,
    async () => (await app.count(".ledger-row")) === lines + 1,
  );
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

/** Reads a money text such as "-$1,234.50", "€210.00" or "72.50p" as its number. */
function amount(text) {
  const negative = text.startsWith("-");
  const digits = text.replace(/[^0-9.]/g, "");
  return (negative ? -1 : 1) * Number(digits);
}

function near(actual, expected, what, tolerance = 0.005) {
  assert.ok(
    Math.abs(actual - expected) <= Math.max(0.011, Math.abs(expected) * tolerance),
    `${what}: ${actual} against ${expected}`,
  );
}

/** A weight text such as "66.6%" against its exact share: one decimal, and prices move meanwhile. */
function nearWeight(text, expected, what) {
  const shown = Number(text.replace("%", ""));
  assert.ok(
    Math.abs(shown - expected) <= 0.05 + expected * 0.005,
    `${what}: ${text} against ${expected}`,
  );
}

async function card(app, label) {
  return app.text({
    css: ".summary-card-value",
    within: { css: ".summary-card", has: { css: ".panel-header-label", text: label } },
  });
}

function batchRequests() {
  return stack.api.requests
    .filter((path) => path.startsWith("/api/quote/batch"))
    .map((path) => new URL(path, "http://x").searchParams.get("symbols").split(","));
}

describe("an account from registration to sign-out", () => {
  it(
    "registers, signs in, syncs the watchlist, values holdings, removes one and signs out",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      const account = newAccount();
      await register(app, account);
      await app.click(".account-sign-out");
      await app.waitFor({ css: ".account-button", text: "Register" });
      await signIn(app, account);
      assert.equal(await app.attr(".account-name", "title"), account.email);

      await addToWatchlist(app, "aapl", "AAPL");
      await addToWatchlist(app, "sap", "SAP.DE");

      await app.click(nav("Watchlist"));
      await app.waitUntil(() => {
        const last = [...document.querySelectorAll("tbody tr td:nth-child(3)")];
        return last.length === 2 && last.every((cell) => cell.textContent !== "—");
      });
      const rows = await app.map("tbody tr", (row) => [...row.children].map((c) => c.textContent));
      assert.deepEqual(
        rows.map((cells) => cells[0]),
        ["AAPL", "SAP.DE"],
      );
      assert.match(rows[0][2], /^\$\d/);
      assert.match(rows[1][2], /^€\d/);
      assert.match(
        await app.text(".page-header-subtitle"),
        new RegExp(
          `^2 SYMBOLS\\s*·\\s*\\d+ UP\\s*/\\s*\\d+ DOWN\\s*·\\s*SYNCED · ${account.email.toUpperCase()}$`,
        ),
      );
      assert.deepEqual(batchRequests().at(-1), ["AAPL", "SAP.DE"]);
      await app.screenshot("account-watchlist-synced");

      await app.click(nav("Portfolio"));
      await app.waitFor({ css: ".portfolio-message", text: "No holdings yet." });
      await addHolding(app, "aapl", "10", "100");
      await addHolding(app, "sap.de", "5", "150");
      const [aapl, sap] = await pricedRows(app);
      assert.deepEqual([aapl[0], aapl[1], aapl[2]], ["AAPL", "10", "$100.00"]);
      assert.deepEqual([sap[0], sap[1], sap[2]], ["SAP.DE", "5", "€150.00"]);
      near(amount(aapl[4]), 10 * amount(aapl[3]), "AAPL market value");
      near(amount(aapl[5]), amount(aapl[4]) - 1000, "AAPL P/L");
      assert.match(sap[4], /^€/);
      near(amount(sap[5]), amount(sap[4]) - 750, "SAP.DE P/L in euros");

      // The totals are in dollars, SAP.DE converted at the service's euro rate of the same moment.
      const { quotes } = await stack.service("/api/quote/batch?symbols=EURUSD%3DX");
      const rate = quotes[0].regularMarketPrice;
      const total = amount(aapl[4]) + amount(sap[4]) * rate;
      near(amount(await card(app, "Market value")), total, "market value");
      near(amount(await card(app, "Cost basis")), 1000 + 750 * rate, "cost basis");
      nearWeight(aapl[7], (amount(aapl[4]) / total) * 100, "AAPL weight");
      nearWeight(sap[7], ((amount(sap[4]) * rate) / total) * 100, "SAP.DE weight");
      const batch = batchRequests().at(-1);
      assert.deepEqual(batch.slice(0, 2), ["AAPL", "SAP.DE"]);
      assert.ok(batch.includes("EURUSD=X"), "the euro rate comes in the same request");
      assert.match(await card(app, "Positions"), /^2\s*\d\s*\/\s*\d$/);
      await app.screenshot("account-portfolio");

      await app.click({ css: ".portfolio-remove", within: { css: "tbody tr", nth: 0 } });
      await waitUntil("one row left", async () => (await app.count("tbody tr")) === 1);
      const [left] = await pricedRows(app);
      assert.equal(left[0], "SAP.DE");
      assert.equal(left[7], "100.0%");

      await app.click(".account-sign-out");
      await app.waitFor({ css: ".portfolio-signed-out-text", text: "Sign in to track holdings" });
      await app.click(nav("Watchlist"));
      await app.waitUntil(() => document.querySelectorAll("tbody tr").length === 5);
      assert.deepEqual(await app.texts(".watchlist-symbol"), [
        "AAPL",
        "MSFT",
        "NVDA",
        "GOOGL",
        "TSLA",
      ]);
      assert.match(
        await app.text(".page-header-subtitle"),
        /^5 SYMBOLS.*·\s*LOCAL ONLY · SIGN IN TO SYNC$/,
      );
      await app.close();
    },
  );
});

describe("money in its own currency", () => {
  it(
    "writes pence, yen and francs on the rows and converts the totals at the pair rates",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await registerToEmptyPortfolio(app, newAccount());
      await addHolding(app, "shel.l", "100", "2700");
      await addHolding(app, "7203.t", "10", "3000");
      await addHolding(app, "nesn.sw", "5", "80");
      const [shell, toyota, nestle] = await pricedRows(app);
      assert.equal(shell[2], "2,700.00p");
      assert.match(shell[3], /^\d{1,3}(,\d{3})*\.\d{2,4}p$/);
      assert.match(shell[4], /^£/);
      // 100 shares at a price in pence are worth a hundredth of that in pounds.
      near(amount(shell[4]), amount(shell[3]), "Shell market value in pounds");
      near(amount(shell[5]), amount(shell[4]) - 2700, "Shell P/L in pounds");
      assert.equal(toyota[2], "¥3,000");
      assert.match(toyota[4], /^¥/);
      assert.equal(nestle[2], "CHF 80.00");
      assert.match(nestle[4], /^CHF /);

      const { quotes } = await stack.service(
        `/api/quote/batch?symbols=${encodeURIComponent("GBPUSD=X,USDJPY=X,USDCHF=X")}`,
      );
      const rate = Object.fromEntries(quotes.map((q) => [q.symbol, q.regularMarketPrice]));
      const inDollars = [
        amount(shell[4]) * rate["GBPUSD=X"],
        amount(toyota[4]) / rate["USDJPY=X"],
        amount(nestle[4]) / rate["USDCHF=X"],
      ];
      const total = inDollars.reduce((a, b) => a + b);
      near(amount(await card(app, "Market value")), total, "market value in dollars");
      near(
        amount(await card(app, "Cost basis")),
        2700 * rate["GBPUSD=X"] + 30000 / rate["USDJPY=X"] + 400 / rate["USDCHF=X"],
        "cost basis in dollars",
      );
      [shell, toyota, nestle].forEach((row, i) =>
        nearWeight(row[7], (inDollars[i] / total) * 100, `${row[0]} weight`),
      );
      assert.deepEqual(await app.map("tbody tr", (row) => row.getAttribute("title")), [
        null,
        null,
        null,
      ]);
      const batch = batchRequests().at(-1);
      assert.deepEqual(batch.slice(0, 3), ["SHEL.L", "7203.T", "NESN.SW"]);
      for (const pair of ["GBPUSD=X", "USDJPY=X", "USDCHF=X"])
        assert.ok(batch.includes(pair), pair);
      await app.screenshot("account-portfolio-currencies");
      await app.close();
    },
  );
});

describe("a holding without a price", () => {
  it(
    "shows as unknown in no currency and stays out of the totals, which a note says",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await registerToEmptyPortfolio(app, newAccount());
      await addHolding(app, "aapl", "10", "100");
      await addHolding(app, "shel.l", "100", "2700");
      await pricedRows(app);
      const reload = async (note) => {
        await app.click(nav("Watchlist"));
        await app.click(nav("Portfolio"));
        await app.waitFor({ css: ".portfolio-note", text: note });
        return app.map("tbody tr", (row) =>
          [...row.children].slice(2, 8).map((cell) => cell.textContent),
        );
      };

      // A reply without the London quote: its cost in pence must not be added up as dollars.
      const apple = { symbol: "AAPL", regularMarketPrice: 110, currency: "USD" };
      stack.api.answer((path) =>
        path.startsWith("/api/quote/batch") ? { quotes: [apple] } : undefined,
      );
      assert.deepEqual(await reload("SHEL.L (no price)"), [
        ["$100.00", "$110.00", "$1,100.00", "$100.00", "+10.00%", "100.0%"],
        // The ledger keeps the cost in pounds; without a quote its unit is not known to be pence.
        ["27.00", "\u2014", "\u2014", "\u2014", "\u2014", "\u2014"],
      ]);
      assert.equal(await card(app, "Market value"), "$1,100.00");
      assert.equal(await card(app, "Cost basis"), "$1,000.00");
      assert.equal(await app.text(".portfolio-note"), "Left out of the totals: SHEL.L (no price).");
      assert.deepEqual(await app.map("tbody tr", (row) => row.getAttribute("title")), [
        null,
        "no price",
      ]);
      await app.screenshot("account-portfolio-no-price");

      // The quote request failing leaves every total unknown rather than at a loss of all.
      stack.api.heal();
      stack.api.fail((path) => path.startsWith("/api/quote/batch"));
      const rows = await reload("AAPL (no price), SHEL.L (no price)");
      assert.deepEqual(
        rows.map((row) => row[0]),
        ["100.00", "27.00"],
      );
      for (const label of ["Market value", "Cost basis", "Unrealized P/L"])
        assert.equal(await card(app, label), "\u2014", label);
      await app.close();
    },
  );
});

describe("the account forms", () => {
  it(
    "leave an e-mail address without an at sign to the engine's own check: no request is sent",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.click({ css: ".account-button", text: "Sign in" });
      await app.fill(field("Email"), "abc");
      await app.fill(field("Password"), "secret");
      await app.click(".auth-submit");
      await app.press("Enter");
      const check = await app.evaluate(() => {
        const input = document.querySelector("input[type=email]");
        return { mismatch: input.validity.typeMismatch, message: input.validationMessage };
      });
      assert.equal(check.mismatch, true);
      assert.notEqual(check.message, "");
      assert.equal(await app.count(".auth-error"), 0);
      assert.deepEqual(
        stack.api.requests.filter((path) => path.startsWith("/api/auth")),
        [],
      );
      assert.equal(await headerRoute(app), "SIGNIN");
      await app.close();
    },
  );

  it(
    "show the failure table's texts: the checks, the service's refusal and an unreachable service",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.click({ css: ".account-button", text: "Register" });
      await app.fill(field("Email"), "new@example.com");
      await app.fill(field("Password"), "1234567");
      await app.press("Enter");
      assert.equal(await app.text(".auth-error"), "Password must be at least 8 characters");

      await app.click({ css: ".auth-switch-button", text: "Sign in" });
      assert.equal(await headerRoute(app), "SIGNIN");
      assert.equal(await app.value(field("Email")), "");
      await app.fill(field("Email"), "nobody@example.com");
      await app.press("Enter");
      assert.equal(await app.text(".auth-error"), "Email and password required");
      await app.fill(field("Password"), "wrong password");
      await app.press("Enter");
      await app.waitFor({ css: ".auth-error", text: /^401 / });
      assert.equal(await app.value(field("Password")), "wrong password");

      stack.api.fail((path) => path.startsWith("/api/auth/token"));
      await app.press("Enter");
      await app.waitFor({ css: ".auth-error", text: /^503 / });
      stack.api.heal();
      assert.match(await app.text(".auth-footnote"), /^SYNCED WITH [A-Z0-9.-]+$/);
      await app.screenshot("account-sign-in-failed");
      await app.close();
    },
  );

  it("do nothing on a second press or Enter while busy", TIMEOUT, async () => {
    const app = await stack.open();
    const account = newAccount();
    await app.click({ css: ".account-button", text: "Register" });
    await app.fill(field("Email"), account.email);
    await app.fill(field("Password"), account.password);
    stack.api.hold();
    await app.press("Enter");
    await app.waitFor({ css: ".auth-submit", text: "Creating…" });
    assert.equal(await app.evaluate(() => document.querySelector(".auth-submit").disabled), true);
    await app.press("Enter");
    await app.click(".auth-submit");
    await waitUntil("the held registration", () => stack.api.held() === 1);
    stack.api.release();
    await app.waitFor({ css: ".account-name", text: account.email });
    assert.equal(stack.api.requests.filter((path) => path === "/api/register").length, 1);
    await app.close();
  });
});

/** The service's answer to `path` for the account, asked with its own credentials. */
async function serviceAs(account, path) {
  const { token } = await stack.service("/api/auth/token", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: account.email, password: account.password }),
  });
  return stack.service(path, { headers: { authorization: `Bearer ${token}` } });
}

async function storedHoldings(account) {
  return (await serviceAs(account, "/api/portfolio/holdings")).holdings;
}

describe("removing from the watchlist", () => {
  it(
    "empties the local list for good and the synced one on the service, and says when it cannot",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.click(nav("Watchlist"));
      await app.waitUntil(() => document.querySelectorAll("tbody tr").length === 5);
      for (let left = 5; left > 0; left--) {
        await app.click({ css: ".watchlist-remove", nth: 0 });
        await waitUntil(`${left - 1} rows`, async () => (await app.count("tbody tr")) === left - 1);
      }
      const empty = ".watchlist-empty";
      await app.waitFor({
        css: empty,
        text: "Empty. Use the search bar above to find a ticker and tap + Watchlist on its quote page.",
      });
      assert.notEqual(
        await app.style(`${empty} .num`, "fontFamily"),
        await app.style(empty, "fontFamily"),
      );
      assert.match(await app.text(".page-header-subtitle"), /^0 SYMBOLS\s*·\s*LOCAL ONLY/);
      assert.equal(await app.stored("tarnvale:watchlist"), "[]");
      await app.reload();
      await app.click(nav("Watchlist"));
      await app.waitFor({ css: empty, text: "Empty." });

      const account = newAccount();
      await register(app, account);
      await addToWatchlist(app, "aapl", "AAPL");
      await addToWatchlist(app, "msft", "MSFT");
      await app.click(nav("Watchlist"));
      await waitUntil("two synced rows", async () => (await app.count("tbody tr")) === 2);
      stack.api.fail((path) => /^\/api\/watchlists\/\d+\/items\?symbol=/.test(path));
      await app.click({ css: ".watchlist-remove", nth: 0 });
      await app.waitFor({ css: ".watchlist-notice", text: /^503 / });
      assert.equal(await app.count("tbody tr"), 2, "a refused removal keeps the row");
      stack.api.heal();
      // The list is unchanged on the service; the page shows it again once reopened.
      await app.click(nav("Portfolio"));
      await app.click(nav("Watchlist"));
      await waitUntil("two synced rows", async () => (await app.count("tbody tr")) === 2);
      await app.click({ css: ".watchlist-remove", nth: 0 });
      await waitUntil("one synced row", async () => (await app.count("tbody tr")) === 1);
      assert.deepEqual(await app.texts(".watchlist-symbol"), ["MSFT"]);
      const { items } = await serviceAs(account, "/api/watchlist/items");
      assert.deepEqual(
        items.map((item) => item.symbol),
        ["MSFT"],
      );
      await app.close();
    },
  );
});

describe("the holding form's purchase date", () => {
  it(
    "starts at today's date in UTC, is sent as its midnight, and when emptied sends nothing",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      const account = newAccount();
      await registerToEmptyPortfolio(app, account);
      const today = new Date().toISOString().slice(0, 10);
      assert.equal(await app.value(holdingField("Purchased")), today);

      await app.fill(holdingField("Symbol"), "aapl");
      await app.fill(holdingField("Shares"), "3");
      await app.fill(holdingField("Cost"), "120");
      // Every part of the date cleared, from the first: with only some of them cleared the engine
      // itself refuses to send the form, as for any incomplete date.
      await app.click(holdingField("Cost"));
      for (let part = 0; part < 3; part++) {
        await app.press("Tab");
        await app.press("Backspace");
      }
      assert.equal(await app.value(holdingField("Purchased")), "");
      await app.click({ css: ".holding-form-submit", text: "Add holding" });
      await app.waitFor({ css: ".holding-form-error", text: "Purchase date is required" });
      assert.equal(await app.value(holdingField("Symbol")), "aapl");
      assert.deepEqual(await storedHoldings(account), []);
      await app.screenshot("account-holding-date-emptied");

      // A form made anew starts at today again.
      await app.click(nav("Watchlist"));
      await app.click(nav("Portfolio"));
      await app.waitFor({ css: ".portfolio-message", text: "No holdings yet." });
      assert.equal(await app.value(holdingField("Purchased")), today);
      await addHolding(app, "aapl", "3", "120");
      const [held] = await storedHoldings(account);
      assert.equal(held.purchasedAt, `${today}T00:00:00.000Z`);
      await app.close();
    },
  );
});

/** The elements that take focus, one per Tab press from the focused one, until `count` are seen. */
async function tabOrder(app, count) {
  const describe = () => {
    const node = document.activeElement;
    return node
      ? `${node.tagName.toLowerCase()}:${node.getAttribute("type") ?? ""}:${node.textContent || node.placeholder || ""}`
      : "";
  };
  const seen = [await app.evaluate(describe)];
  for (let i = 0; i < count * 4 && seen.length < count; i++) {
    await app.press("Tab");
    const now = await app.evaluate(describe);
    // A date field takes one Tab per part of the date.
    if (now !== seen.at(-1)) seen.push(now);
  }
  return seen;
}

describe("the keyboard", () => {
  it(
    "reaches every control of the sign-in form in reading order and shows focus in the accent",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await app.click({ css: ".account-button", text: "Sign in" });
      await app.click(field("Email"));
      assert.equal(await app.style(field("Email"), "borderTopColor"), ACCENT);
      assert.deepEqual(await tabOrder(app, 4), [
        "input:email:",
        "input:password:",
        "button:submit:Sign in",
        "button:button:Create an account",
      ]);
      assert.equal(await app.style(".auth-switch-button", "outlineColor"), ACCENT);
      assert.notEqual(await app.style(".auth-switch-button", "outlineStyle"), "none");
      await app.press("Enter");
      assert.equal(await headerRoute(app), "REGISTER");
      await app.close();
    },
  );

  it(
    "reaches every control of the holding form in reading order; Enter submits it",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await registerToEmptyPortfolio(app, newAccount());
      await app.click(holdingField("Symbol"));
      assert.deepEqual(await tabOrder(app, 8), [
        "input:text:AAPL",
        "input:text:0",
        "input:text:0.00",
        "input:date:",
        "input:text:0.00",
        "input:text:as quoted",
        "button:submit:Add holding",
        "input:text:Tax lot / strategy / etc.",
      ]);
      await app.fill(holdingField("Symbol"), "msft");
      await app.fill(holdingField("Shares"), "2");
      await app.fill(holdingField("Cost"), "300");
      await app.press("Enter");
      await app.waitFor({ css: ".portfolio-symbol", text: "MSFT" });
      assert.equal(await app.value(holdingField("Symbol")), "");
      await app.close();
    },
  );
});
