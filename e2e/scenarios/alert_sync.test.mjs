// Alerts on the account, from one machine to another, and the quote page's bell, against the real
// service. Each `open` is a fresh profile: another machine.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

const TIMEOUT = { timeout: 120_000 };
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });
const field = (caption) => ({ css: ".auth-input", within: { css: ".auth-field", text: caption } });

async function register(name) {
  const account = { name, email: `${name.toLowerCase()}@example.com`, password: "correct horse" };
  const reply = await stack.service("/api/register", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(account),
  });
  assert.equal(typeof reply.token, "string");
  return { ...account, ...reply };
}

/** A machine where the account is signed in already. */
async function signedInMachine(account) {
  const app = await stack.open({
    store: {
      "tarnvale:token": account.token,
      "tarnvale:user": JSON.stringify(account.user),
    },
  });
  await app.waitFor({ css: ".account-name", text: account.name });
  return app;
}

async function accountAlerts(account) {
  const reply = await stack.service("/api/alerts", {
    headers: { authorization: `Bearer ${account.token}` },
  });
  return reply.alerts.map((alert) => `${alert.symbol} ${alert.direction} ${alert.price}`);
}

async function addAlert(app, symbol, direction, target) {
  await app.choose(".alerts-direction", direction);
  await app.fill(".alerts-symbol", symbol);
  await app.fill(".alerts-price", target);
  await app.click(".alerts-add");
}

const conditions = (app) =>
  app.map(".alerts-row", (row) =>
    [".alerts-row-symbol", ".alerts-row-condition"]
      .map((part) => row.querySelector(part)?.textContent ?? "")
      .join(" "),
  );

async function showsConditions(app, expected) {
  let shown;
  try {
    await waitUntil("the alerts' rows", async () => {
      shown = await conditions(app);
      return JSON.stringify(shown) === JSON.stringify(expected);
    });
  } catch {
    assert.deepEqual(shown, expected);
  }
}

/** Waits until every stored alert is confirmed by the account. */
function allSynced(app, account, count) {
  return waitUntil("the alerts confirmed by the account", async () => {
    const alerts = JSON.parse((await app.stored("tarnvale:alerts")) ?? "[]");
    return alerts.length === count && alerts.every((a) => a.syncedTo === String(account.user.id))
      ? alerts
      : null;
  });
}

describe("alerts on the account", () => {
  it(
    "an alert made on one machine appears on a second once signed in, which adds its own",
    TIMEOUT,
    async () => {
      const account = await register("Alerter");
      let app = await signedInMachine(account);
      await nav(app, "Alerts");
      await app.waitFor({ css: ".alerts-empty", text: "No alerts yet." });
      await addAlert(app, "aapl", "crossesAbove", "5000");
      await allSynced(app, account, 1);
      assert.deepEqual(await accountAlerts(account), ["AAPL crossesAbove 5000"]);

      // Another machine: an alert made before signing in is kept and joins the account's.
      app = await stack.open();
      await nav(app, "Alerts");
      await addAlert(app, "msft", "moves", "40");
      await showsConditions(app, ["MSFT moves \u00b140 % on the day"]);
      await app.click({ css: ".account-button", text: "Sign in" });
      await app.fill(field("Email"), account.email);
      await app.fill(field("Password"), account.password);
      await app.press("Enter");
      await app.waitFor({ css: ".account-name", text: account.name });
      await nav(app, "Alerts");
      await showsConditions(app, ["MSFT moves \u00b140 % on the day", "AAPL crosses above 5000"]);
      await allSynced(app, account, 2);
      assert.deepEqual(await accountAlerts(account), ["AAPL crossesAbove 5000", "MSFT moves 40"]);
      await app.screenshot("alerts-from-the-account");

      // A removal there reaches a third machine.
      await app.click({ css: ".alerts-remove", within: { css: ".alerts-row", text: "AAPL" } });
      await waitUntil("the removal on the account", async () =>
        (await accountAlerts(account)).length === 1 ? true : null,
      );
      app = await signedInMachine(account);
      await nav(app, "Alerts");
      await showsConditions(app, ["MSFT moves \u00b140 % on the day"]);
    },
  );

  it(
    "an alert that could not reach the account says so, fires all the same and is sent once it can",
    TIMEOUT,
    async () => {
      const account = await register("Offline");
      stack.api.fail((path) => path.startsWith("/api/alerts"));
      const app = await signedInMachine(account);
      await nav(app, "Alerts");
      await waitUntil("the permission query's answer", async () =>
        (await app.count(".alerts-banner")) === 0 ? true : null,
      );
      await addAlert(app, "nvda", "above", "1");
      await app.waitFor({
        css: ".alerts-row-sync",
        text: "not yet saved to your account; trying again",
      });
      await app.waitFor({ css: ".alerts-sync-failed", text: /^Not synced with your account at / });
      // The account is out of reach, the market is not: this machine's engine fires the alert.
      await app.waitFor({ css: ".alerts-row-state", text: /^last fired / });
      assert.deepEqual(await accountAlerts(account), []);

      stack.api.heal();
      // Any change sends what is waiting; here a second alert.
      await addAlert(app, "nvda", "crossesAbove", "5000");
      await allSynced(app, account, 2);
      // The page draws the sync's outcome once the account's list has come back after the sends.
      await waitUntil(
        "the marks of the failed sync to go",
        async () =>
          (await app.count(".alerts-row-sync")) === 0 &&
          (await app.count(".alerts-sync-failed")) === 0,
      );
      assert.deepEqual(await accountAlerts(account), ["NVDA above 1", "NVDA crossesAbove 5000"]);
    },
  );
});

describe("the quote page's bell", () => {
  it("opens a form filled with the symbol and its last price", TIMEOUT, async () => {
    const app = await stack.open();
    await app.fill(".symbol-search-field", "AAPL");
    await app.click({
      css: ".symbol-search-row",
      has: { css: ".symbol-search-symbol", text: /^AAPL$/ },
      nth: 0,
    });
    await app.waitUntil(() => {
      const price = document.querySelector(".quote-price")?.textContent ?? "";
      return document.querySelector(".quote-symbol")?.textContent === "AAPL" && /\d/.test(price);
    });
    const price = Number((await app.text(".quote-price")).replace(/[$,]/g, ""));

    await app.click(".quote-alert-bell");
    await app.waitFor({ css: ".alert-bell-form", text: "Alert for AAPL" });
    assert.equal(await app.attr(".alert-bell-form", "aria-label"), "New alert for AAPL");
    assert.equal(await app.value(".alert-bell-target"), price.toFixed(2));
    assert.equal(await app.value(".alert-bell-direction"), "crossesAbove");
    // Over the panels below it, not clipped by its own.
    const [bell] = await app.boxes(".quote-alert-bell");
    const [form] = await app.boxes(".alert-bell-form");
    assert.ok(form.y >= bell.y + bell.height && form.height > 100, JSON.stringify({ bell, form }));
    const hit = await app.evaluate(
      ({ x, y }) => {
        const node = document.elementFromPoint(x, y);
        return node?.closest(".alert-bell-form") !== null;
      },
      { x: form.x + form.width / 2, y: form.y + form.height - 8 },
    );
    assert.ok(hit, "the form's bottom is on top");
    await app.screenshot("quote-alert-bell");

    const target = (price - 10).toFixed(2);
    await app.fill(".alert-bell-target", target);
    await app.click(".alert-bell-add");
    await app.waitFor({ css: ".alert-bell-added", text: "Alert added" });
    assert.equal(await app.count(".alert-bell-form"), 0);

    await app.click(".quote-alert-bell");
    await app.choose(".alert-bell-direction", "moves");
    assert.equal(await app.value(".alert-bell-target"), "");
    await app.fill(".alert-bell-target", "2.5");
    await app.press("Enter");
    await app.waitFor({ css: ".alert-bell-added", text: "Alert added" });

    // "Alert added" shows once the page holds the alert; the window's host writes it to its file
    // a moment later, on a thread of its own.
    let stored = [];
    try {
      await waitUntil("both alerts in the store", async () => {
        stored = JSON.parse((await app.stored("tarnvale:alerts")) ?? "[]");
        return stored.length === 2;
      });
    } catch {
      // The deepEqual below says what is stored instead.
    }
    assert.deepEqual(
      stored.map((a) => [a.symbol, a.direction, a.price, a.side]),
      [
        ["AAPL", "crossesAbove", Number(target), "above"],
        ["AAPL", "moves", 2.5, undefined],
      ],
    );
    await nav(app, "Alerts");
    await showsConditions(app, [
      `AAPL crosses above ${Number(target)}`,
      "AAPL moves \u00b12.5 % on the day",
    ]);
    assert.equal((await app.texts(".alerts-row-state"))[0], "waiting: price already above");
  });
});
