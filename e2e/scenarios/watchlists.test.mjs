// Several watchlists on an account: the local symbols offered at registration, lists made and
// switched, symbols added on the page, sorted by a header and moved by the keyboard.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 120_000 };
let stack;
let accounts = 0;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (label) => ({ css: ".nav-item", has: { css: ".nav-item-label", text: label } });
const field = (caption) => ({ css: ".auth-input", within: { css: ".auth-field", text: caption } });
const tab = (name) => ({ css: ".watchlist-tab", text: new RegExp(`^${name}$`) });
const header = (label) => ({ css: ".watchlist-sort", text: new RegExp(`^${label}`) });
const DEFAULTS = ["AAPL", "MSFT", "NVDA", "GOOGL", "TSLA"];

async function register(app) {
  accounts++;
  const name = `Lists ${accounts}`;
  const email = `lists${accounts}@example.com`;
  await app.click({ css: ".account-button", text: "Register" });
  await app.fill(field("Name"), name);
  await app.fill(field("Email"), email);
  await app.fill(field("Password"), "correct horse");
  await app.click({ css: ".auth-submit", text: "Create account" });
  await app.waitFor({ css: ".account-name", text: name });
  return email;
}

/** Another window of the account: a session of its own, straight to the service. */
async function otherClient(email) {
  const { token } = await stack.service("/api/auth/token", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email, password: "correct horse" }),
  });
  const headers = { authorization: `Bearer ${token}`, "content-type": "application/json" };
  return {
    lists: async () => (await stack.service("/api/watchlists", { headers })).lists,
    post: (path, body) =>
      stack.service(path, { method: "POST", headers, body: JSON.stringify(body) }),
  };
}

const symbolsOf = (list) => list.items.map((item) => item.symbol);

const shownSymbols = (app) => app.texts(".watchlist-row .watchlist-symbol");

async function rowsAre(app, expected, what) {
  await app.waitUntil(
    (want) =>
      JSON.stringify(
        [...document.querySelectorAll(".watchlist-row .watchlist-symbol")].map(
          (b) => b.textContent,
        ),
      ) === want,
    JSON.stringify(expected),
  );
  assert.deepEqual(await shownSymbols(app), expected, what);
}

/** Adds a symbol through the page's own search box. */
async function addOnPage(app, symbol) {
  await app.fill(".watchlist-add .symbol-search-field", symbol);
  await app.click({
    css: ".watchlist-add .symbol-search-row",
    has: { css: ".symbol-search-symbol", text: new RegExp(`^${symbol}$`) },
    nth: 0,
  });
}

// Prices and names the test chooses, so that the orders by % and by name are known.
const MARKET = {
  NVDA: { shortName: "Nvidia", regularMarketPrice: 120, regularMarketChangePercent: -0.8 },
  AMD: {
    shortName: "Advanced Micro Devices",
    regularMarketPrice: 150,
    regularMarketChangePercent: 1.9,
  },
  INTC: { shortName: "Intel", regularMarketPrice: 30, regularMarketChangePercent: 0.3 },
};

function feedMarket() {
  stack.api.answer((path) => {
    if (!path.startsWith("/api/quote/batch?symbols=") || path.includes("%5EGSPC")) return undefined;
    const symbols = decodeURIComponent(path.slice("/api/quote/batch?symbols=".length)).split(",");
    return {
      quotes: symbols
        .filter((symbol) => MARKET[symbol])
        .map((symbol) => ({ symbol, currency: "USD", regularMarketChange: 1, ...MARKET[symbol] })),
    };
  });
}

describe("watchlists", () => {
  it(
    "offers the local symbols at registration and keeps the local list after the answer",
    TIMEOUT,
    async () => {
      feedMarket();
      const app = await stack.open();
      await app.click(nav("Watchlist"));
      await rowsAre(app, DEFAULTS, "the local list");
      // Five symbols of the user's own making.
      await app.click({ css: ".watchlist-remove", nth: 4 });
      await addOnPage(app, "AMD");
      const local = ["AAPL", "MSFT", "NVDA", "GOOGL", "AMD"];
      await rowsAre(app, local, "the local list");
      const email = await register(app);
      await app.click(nav("Watchlist"));
      await app.waitFor({ css: ".watchlist-offer", text: "Add 5 local symbols to My watchlist?" });
      await app.click(".watchlist-offer-yes");
      await rowsAre(app, local, "all five in the account's list");
      assert.equal(await app.count(".watchlist-offer"), 0);
      const [first] = await (await otherClient(email)).lists();
      assert.deepEqual(symbolsOf(first), local, "on the service");

      await app.reload();
      await app.waitFor(".markets-page");
      await app.click(nav("Watchlist"));
      await rowsAre(app, local, "the account's list after a reload");
      assert.equal(await app.count(".watchlist-offer"), 0, "answered: not offered again");
      assert.match(await app.text(".page-header-subtitle"), /SYNCED/);

      await app.click(".account-sign-out");
      await app.waitFor({ css: ".page-header-subtitle", text: "Local only" });
      await rowsAre(app, local, "the local list is kept");

      // Signing in again offers only what the account's list lacks and was not offered before.
      await addOnPage(app, "INTC");
      await rowsAre(app, [...local, "INTC"], "one more locally");
      await app.click({ css: ".account-button", text: "Sign in" });
      await app.fill(field("Email"), email);
      await app.fill(field("Password"), "correct horse");
      await app.press("Enter");
      await app.waitFor(".account-name");
      await app.click(nav("Watchlist"));
      await app.waitFor({ css: ".watchlist-offer", text: "Add 1 local symbol to My watchlist?" });
      await app.click(".watchlist-offer-yes");
      await rowsAre(app, [...local, "INTC"], "the sixth added on sign-in");
    },
  );

  it(
    "makes a second list, adds on the page, sorts, moves by keyboard and keeps the order",
    TIMEOUT,
    async () => {
      feedMarket();
      const app = await stack.open();
      await register(app);
      await app.click(nav("Watchlist"));
      await app.waitFor({ css: ".watchlist-offer" });
      await app.click(".watchlist-offer-no");
      await app.waitFor({ css: ".watchlist-empty" });

      await app.click(".watchlist-new-list");
      await app.fill(".watchlist-name-field", "Chips");
      await app.press("Enter");
      await app.waitFor({ css: ".watchlist-tab-active", text: "Chips" });
      for (const symbol of ["NVDA", "AMD", "INTC"]) await addOnPage(app, symbol);
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "added in order");
      await addOnPage(app, "AMD");
      await app.waitFor({ css: ".watchlist-notice", text: "AMD is already in Chips" });
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "a repeat changes nothing");
      // Names the account refuses, in its words; the form stays for another try.
      await app.click(".watchlist-new-list");
      for (const [name, refusal] of [
        ["  ", "Enter a name for the list"],
        ["x".repeat(61), "A list name must be at most 60 characters"],
        ["CHIPS", 'A list named "CHIPS" exists already'],
      ]) {
        await app.fill(".watchlist-name-field", name);
        await app.press("Enter");
        await app.waitFor({ css: ".watchlist-notice", text: refusal });
      }
      await app.click({ css: ".watchlist-name-form .watchlist-button", text: "Cancel" });
      assert.deepEqual(await app.texts(".watchlist-tab[role=tab]"), ["My watchlist", "Chips"]);
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "nothing lost");

      await app.click(tab("My watchlist"));
      await app.waitFor(".watchlist-empty");
      await app.click(tab("Chips"));
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "switched back");
      // The arrows go among the focused tabs.
      await app.press("ArrowLeft");
      await app.waitFor({ css: ".watchlist-tab-active", text: "My watchlist" });
      assert.equal(await app.evaluate(() => document.activeElement?.textContent), "My watchlist");
      await app.press("ArrowRight");
      await app.waitFor({ css: ".watchlist-tab-active", text: "Chips" });
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "by the keys");
      await app.waitUntil(() =>
        [...document.querySelectorAll(".watchlist-name-text")].every((n) => n.textContent !== "—"),
      );

      await app.click(header("%"));
      assert.equal(await app.attr(header("%"), "aria-sort"), "ascending");
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "by % ascending");
      await app.click(header("%"));
      assert.equal(await app.attr(header("%"), "aria-sort"), "descending");
      await rowsAre(app, ["AMD", "INTC", "NVDA"], "by % descending");
      await app.click(header("Name"));
      assert.equal(await app.attr(header("%"), "aria-sort"), "none");
      assert.equal(await app.attr(header("Name"), "aria-sort"), "ascending");
      await rowsAre(app, ["AMD", "INTC", "NVDA"], "by name ascending");
      // Enter on the focused header goes on with the cycle: descending, then the stored order.
      await app.press("Enter");
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "by name descending");
      await app.press("Enter");
      assert.equal(await app.attr(header("Name"), "aria-sort"), "none");
      await rowsAre(app, ["NVDA", "AMD", "INTC"], "the stored order again");

      await app.click({ css: ".watchlist-row .watchlist-name", text: "Intel" });
      await app.press("Alt+ArrowUp");
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "INTC one up");
      await app.press("Alt+ArrowUp");
      await rowsAre(app, ["INTC", "NVDA", "AMD"], "INTC first");
      await app.press("Alt+ArrowDown");
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "INTC one down");

      // Dragged by the mouse: onto the lower half of a row puts it after that row.
      const row = (symbol) => ({
        css: ".watchlist-row",
        has: { css: ".watchlist-symbol", text: symbol },
      });
      await app.drag(row("AMD"), row("NVDA"), { dy: -8 });
      await rowsAre(app, ["AMD", "NVDA", "INTC"], "AMD dragged above NVDA");
      await app.drag(row("AMD"), row("INTC"), { dy: 8 });
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "AMD dragged below INTC");

      await app.reload();
      await app.waitFor(".markets-page");
      await app.click(nav("Watchlist"));
      await app.waitFor({ css: ".watchlist-tab-active", text: "Chips" });
      await rowsAre(app, ["NVDA", "INTC", "AMD"], "the order after a reload");
      await app.screenshot("watchlists-chips");

      await app.click(".watchlist-delete");
      await app.waitFor({ css: ".watchlist-confirm", text: "Delete “Chips” and its 3 symbols?" });
      await app.click(".watchlist-confirm-delete");
      await app.waitFor({ css: ".watchlist-tab-active", text: "My watchlist" });
      assert.equal(await app.count(tab("Chips")), 0);
    },
  );

  it(
    "keeps the items another window of the account adds while the page adds and moves",
    TIMEOUT,
    async () => {
      feedMarket();
      const app = await stack.open({ refreshSeconds: 15 });
      const email = await register(app);
      await app.click(nav("Watchlist"));
      await app.click(".watchlist-offer-no");
      await app.waitFor(".watchlist-empty");
      const other = await otherClient(email);
      const [first] = await other.lists();
      const items = `/api/watchlists/${first.id}/items`;

      await addOnPage(app, "NVDA");
      await rowsAre(app, ["NVDA"], "added on the page");
      await other.post(items, { symbol: "AMD" });
      await other.post(`/api/watchlists/${first.id}/order`, { symbol: "AMD", before: "NVDA" });
      // The page's next change reads the list again: the other window's item is there, in its place.
      await addOnPage(app, "INTC");
      await rowsAre(app, ["AMD", "NVDA", "INTC"], "both windows' items");

      await other.post(items, { symbol: "MU" });
      await app.click({ css: ".watchlist-row .watchlist-name", text: "Advanced Micro Devices" });
      await app.press("Alt+ArrowDown");
      await rowsAre(app, ["NVDA", "AMD", "INTC", "MU"], "a move sends only its own symbol");
      const [after] = await other.lists();
      assert.deepEqual(symbolsOf(after), ["NVDA", "AMD", "INTC", "MU"]);

      // Without a change of its own, the page reads the other window's at its next refresh.
      await other.post(items, { symbol: "TSM" });
      await waitUntil(
        "the other window's TSM without a change on the page",
        async () => (await shownSymbols(app)).includes("TSM"),
        30_000,
      );
      assert.deepEqual(await shownSymbols(app), ["NVDA", "AMD", "INTC", "MU", "TSM"]);
    },
  );

  it(
    "adds from the quote page to the list last used, and to another through its menu",
    TIMEOUT,
    async () => {
      feedMarket();
      const app = await stack.open();
      await app.click(nav("Watchlist"));
      await app.click(".watchlist-new-list");
      await app.fill(".watchlist-name-field", "Chips");
      await app.press("Enter");
      await app.waitFor({ css: ".watchlist-tab-active", text: "Chips" });
      await addOnPage(app, "AMD");
      await rowsAre(app, ["AMD"], "Chips, the list last used");

      await app.fill(".app-header .symbol-search-field", "intc");
      await app.click({
        css: ".app-header .symbol-search-row",
        has: { css: ".symbol-search-symbol", text: /^INTC$/ },
        nth: 0,
      });
      await app.waitFor({ css: ".quote-watchlist-toggle", text: "+ Watchlist" });
      assert.equal(await app.attr(".quote-watchlist-toggle", "title"), "Add to Chips");
      await app.click(".quote-watchlist-toggle");
      await app.waitFor({ css: ".quote-watchlist-toggle", text: "\u2212 Watchlist" });

      await app.click(".quote-watchlist-choose");
      await app.waitFor("[role=menu]");
      const checks = () =>
        app.map("[role=menuitemcheckbox]", (item) => [
          item.textContent.replace("✓", ""),
          item.getAttribute("aria-checked"),
        ]);
      assert.deepEqual(await checks(), [
        ["My watchlist", "false"],
        ["Chips", "true"],
      ]);
      await app.screenshot("watchlists-quote-menu");
      // The menu is drawn over the page, not cut off by the panel it opens from: each item is what
      // a press at its middle reaches.
      assert.ok(
        await app.evaluate(() =>
          [...document.querySelectorAll("[role=menuitemcheckbox]")].every((item) => {
            const box = item.getBoundingClientRect();
            return item.contains(
              document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2),
            );
          }),
        ),
      );
      await app.click({ css: "[role=menuitemcheckbox]", text: "My watchlist" });
      await app.waitUntil(() => document.querySelector("[role=menu]") === null);
      assert.equal(await app.attr(".quote-watchlist-toggle", "title"), "Remove from My watchlist");
      await app.click(".quote-watchlist-choose");
      await app.waitFor({ css: "[role=menuitemcheckbox]", text: "My watchlist" });
      assert.deepEqual(await checks(), [
        ["My watchlist", "true"],
        ["Chips", "true"],
      ]);
      await app.press("Escape");
      await app.waitUntil(() => document.querySelector("[role=menu]") === null);

      await app.click(nav("Watchlist"));
      await app.click(tab("Chips"));
      await rowsAre(app, ["AMD", "INTC"], "added to Chips from the quote page");
      await app.click(tab("My watchlist"));
      await rowsAre(app, [...DEFAULTS, "INTC"], "added to My watchlist through the menu");
    },
  );

  it(
    "says why the quote page's button could not add, keeps its text, and adds once it can",
    TIMEOUT,
    async () => {
      const app = await stack.open();
      await register(app);
      await app.fill(".app-header .symbol-search-field", "intc");
      await app.click({
        css: ".app-header .symbol-search-row",
        has: { css: ".symbol-search-symbol", text: /^INTC$/ },
        nth: 0,
      });
      await app.waitFor({ css: ".quote-watchlist-toggle", text: "+ Watchlist" });
      stack.api.fail((path) => /^\/api\/watchlists\/\d+\/items$/.test(path));
      await app.click(".quote-watchlist-toggle");
      await app.waitFor({ css: ".quote-watchlist-notice", text: /^503 / });
      assert.equal(await app.text(".quote-watchlist-toggle"), "+ WATCHLIST");
      stack.api.heal();
      await app.click(".quote-watchlist-toggle");
      await app.waitFor({ css: ".quote-watchlist-toggle", text: "\u2212 Watchlist" });
      assert.equal(await app.count(".quote-watchlist-notice"), 0);
    },
  );
});
