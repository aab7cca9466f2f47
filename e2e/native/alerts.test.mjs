// Alerts that reach the desktop, installer links that reach the URL opener and an origin that the
// allow-list refuses, in the real window against the real service. The window may reach only the
// default origin and http://localhost:3000, so the service is started on that port, in the network
// namespace of e2e/native/run-scenario.sh.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { randomUUID } from "node:crypto";
import { By, Key } from "selenium-webdriver";
import {
  makeProfile,
  launch,
  startDunst,
  startLocalService,
  waitFor,
  writtenStore,
} from "./harness.mjs";

const run = promisify(execFile);
const ORIGIN = "http://localhost:3000";
// The same service by another name: the allow-list compares host names, so this one is refused.
const REFUSED_ORIGIN = "http://127.0.0.1:3000";
// Below WebDriver's own limit on a script, so that a missing row says what it waited for.
const ROW_WAIT_MS = 20000;
let profile;
let service;
let dunst;
let app;

before(async () => {
  profile = await makeProfile({
    "tarnvale:settings": JSON.stringify({ apiBase: ORIGIN, refreshSeconds: 60 }),
  });
  const serviceDir = join(profile.root, "service");
  await mkdir(serviceDir);
  service = await startLocalService(serviceDir);
  dunst = await startDunst(profile.root);
  app = await launch(profile);
  await waitFor("the dashboard", async () =>
    app.driver.executeScript("return document.querySelector('.markets-page') !== null"),
  );
});

after(async () => {
  await app?.stop();
  dunst?.stop();
  service?.kill();
  await profile?.remove();
});

/** Every notification the server has shown so far, as summary and body. */
async function shownNotifications() {
  await run("dunstctl", ["close-all"]);
  const { stdout } = await run("dunstctl", ["history"]);
  return (JSON.parse(stdout).data?.[0] ?? [])
    .map((entry) => ({ summary: entry.summary?.data, body: entry.body?.data }))
    .reverse();
}

async function nav(label) {
  await app.driver.findElement(By.xpath(`//button[@class and .//span[text()="${label}"]]`)).click();
}

function texts(selector) {
  return app.driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])].map((node) => node.textContent);`,
    selector,
  );
}

async function typeInto(selector, text) {
  const field = await app.driver.findElement(By.css(selector));
  // As a user empties a field: WebDriver's clear() sends no input event.
  await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  if (text !== "") await field.sendKeys(text);
  return field;
}

// The rule that holds on every pass at or above the target, so the new alert fires at once.
async function chooseIsAbove() {
  await app.driver.executeScript(
    `const select = document.querySelector(".alerts-direction");
     select.value = "above";
     select.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
}

async function addAlert(symbol, price) {
  await chooseIsAbove();
  await typeInto(".alerts-symbol", symbol);
  await typeInto(".alerts-price", price);
  await app.driver.findElement(By.css(".alerts-add")).click();
}

/**
 * Adds an alert and answers the rows' states as the new row is drawn. The press first asks the
 * service whether it knows the symbol, so the row comes some time after it; and the pass that its
 * addition starts may fire it soon after that, so a later read could find it gone or fired already.
 */
async function addAlertDrawn(symbol, price) {
  await app.driver.executeScript(
    `const rows = () => document.querySelectorAll(".alerts-row").length;
     const before = rows();
     window.tarnvaleRowDrawn = new Promise((resolve) => {
       const observer = new MutationObserver(() => {
         if (rows() === before) return;
         observer.disconnect();
         resolve([...document.querySelectorAll(".alerts-row-state")].map((node) => node.textContent));
       });
       observer.observe(document.body, { childList: true, subtree: true });
       setTimeout(() => {
         observer.disconnect();
         resolve(null);
       }, arguments[0]);
     });`,
    ROW_WAIT_MS,
  );
  await addAlert(symbol, price);
  const states = await app.driver.executeAsyncScript(
    "window.tarnvaleRowDrawn.then(arguments[arguments.length - 1]);",
  );
  if (states === null) throw new Error(`timed out waiting for the row of ${symbol}`);
  return states;
}

async function storedAlerts() {
  return JSON.parse((await writtenStore(app.driver, profile))["tarnvale:alerts"] ?? "[]");
}

test("an alert that holds reaches the notification server at once, and once per cool-down", async () => {
  await nav("Alerts");
  await waitFor("the permission query's answer", async () =>
    (await texts(".alerts-banner")).length === 0 ? true : null,
  );
  const symbol = await typeInto(".alerts-symbol", "aapl");
  assert.equal(await symbol.getAttribute("value"), "AAPL");
  assert.deepEqual(await addAlertDrawn("aapl", " 1 "), ["armed"]);

  const [first] = await waitFor("the notification", async () => {
    const shown = await shownNotifications();
    return shown.length > 0 ? shown : null;
  });
  assert.equal(first.summary, "AAPL above 1");
  assert.match(first.body, /^Now \d+\.\d{2} \u2014 alert triggered\.$/);
  const [fired] = await waitFor("the firing in the store file", async () => {
    const alerts = await storedAlerts();
    return alerts[0]?.lastFiredAt > 0 ? alerts : null;
  });

  await nav("Markets");
  await nav("Alerts");
  const expected = await app.driver.executeScript(
    "return `last fired ${new Date(arguments[0]).toLocaleString()}`",
    fired.lastFiredAt,
  );
  assert.deepEqual(await texts(".alerts-row-state"), [expected]);
  assert.match(expected, /:\d{2}:\d{2}/);
  await waitFor("the last price", async () =>
    /^now \$[\d,]+\.\d{2}$/.test((await texts(".alerts-row-last-price"))[0]),
  );

  // Adding starts a pass at once: it notifies the new alert and not the one cooling down.
  await addAlert("msft", "1");
  await waitFor("the second alert's notification", async () =>
    (await shownNotifications()).some((n) => n.summary === "MSFT above 1"),
  );
  await sleep(500);
  assert.deepEqual(
    (await shownNotifications()).map((n) => n.summary),
    ["AAPL above 1", "MSFT above 1"],
  );
});

test("invalid input adds nothing; Re-arm and Remove change the stored list", async () => {
  for (const [symbol, price] of [
    ["  ", "5"],
    ["NVDA", "0"],
    ["NVDA", "1,000"],
    ["NVDA", "abc"],
    ["NVDA", ""],
  ]) {
    await addAlert(symbol, price);
    assert.equal(
      await app.driver.findElement(By.css(".alerts-price")).getAttribute("value"),
      price,
    );
  }
  assert.equal((await storedAlerts()).length, 2);
  assert.deepEqual(await texts(".alerts-row-symbol"), ["AAPL", "MSFT"]);

  await app.driver.findElement(By.css(".alerts-rearm")).click();
  assert.equal((await texts(".alerts-row-state"))[0], "armed");
  await waitFor("the re-armed alert in the store file", async () =>
    (await storedAlerts())[0]?.lastFiredAt === undefined ? true : null,
  );
  for (let i = 0; i < 2; i++) await app.driver.findElement(By.css(".alerts-remove")).click();
  assert.deepEqual(await texts(".alerts-empty"), ["No alerts yet."]);
  await waitFor(
    "the emptied list in the store file",
    async () => (await profile.store())["tarnvale:alerts"] === "[]",
  );
});

test("the Linux row opens the installer on the stored origin through the URL opener", async () => {
  await nav("Get the app");
  const buttons = await app.driver.findElements(By.css(".download-open"));
  assert.equal(buttons.length, 3);
  await buttons[2].click();
  await waitFor("the URL at the opener", async () =>
    (await profile.openedUrls()).includes(`${ORIGIN}/downloads/Tarnvale_latest_amd64.AppImage`),
  );
  assert.deepEqual(await profile.openedUrls(), [
    `${ORIGIN}/downloads/Tarnvale_latest_amd64.AppImage`,
  ]);
});

async function saveApiBase(origin) {
  await nav("Settings");
  await typeInto("#settings-api-base", origin);
  await app.driver.findElement(By.css(".settings-save")).click();
  await waitFor("the saved note", async () => (await texts(".settings-saved")).length === 1);
}

async function dashboardState() {
  return app.driver.executeScript(`return {
    prices: [...document.querySelectorAll(".index-tile-price")].map((node) => node.textContent),
    news: document.querySelector(".news-empty")?.textContent ?? null,
  };`);
}

test("an origin outside the allow-list empties the next dashboard load, and the old one restores it", async () => {
  await nav("Settings");
  const refresh = await typeInto("#settings-refresh", "");
  assert.equal(await app.driver.executeScript("return arguments[0].value", refresh), "30");

  await saveApiBase(REFUSED_ORIGIN);
  await waitFor(
    "the saved origin in the store file",
    async () => JSON.parse((await profile.store())["tarnvale:settings"]).apiBase === REFUSED_ORIGIN,
  );
  await nav("Markets");
  // The page shows its empty states while it loads too: they must still be there well after the
  // time in which the allowed origin answers.
  await sleep(3000);
  assert.deepEqual(await dashboardState(), {
    prices: Array(8).fill("\u2014"),
    news: "News unavailable.",
  });

  await saveApiBase(ORIGIN);
  await waitFor("the saved note to go", async () => (await texts(".settings-saved")).length === 0);
  await nav("Markets");
  await waitFor("live prices", async () => {
    const { prices } = await dashboardState();
    return prices.length === 8 && prices.every((text) => text !== "\u2014");
  });
});

async function ask(path, init = {}) {
  const response = await fetch(`${ORIGIN}${path}`, init);
  return response.json();
}

test("an alert made on another machine reaches the notification server once signed in here", async () => {
  const account = { email: "elsewhere@example.com", password: "correct horse", name: "Elsewhere" };
  const { token } = await ask("/api/register", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(account),
  });
  // The other machine's alert: only the account holds it.
  await ask("/api/alerts", {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
    body: JSON.stringify({
      id: randomUUID(),
      symbol: "NVDA",
      direction: "above",
      price: 1,
      createdAt: Date.now(),
    }),
  });
  const before = (await shownNotifications()).length;

  await app.driver
    .findElement(By.xpath(`//button[@class="account-button" and text()="Sign in"]`))
    .click();
  await typeInto(".auth-input[type=email]", account.email);
  const password = await typeInto(".auth-input[type=password]", account.password);
  await password.sendKeys(Key.ENTER);
  await waitFor("the account's name", async () =>
    (await texts(".account-name")).includes(account.name),
  );

  const shown = await waitFor("the other machine's alert's notification", async () => {
    const all = await shownNotifications();
    return all.length > before ? all.slice(before) : null;
  });
  assert.deepEqual(
    shown.map((n) => n.summary),
    ["NVDA above 1"],
  );
  await nav("Alerts");
  await waitFor("its row", async () =>
    (await texts(".alerts-row-symbol")).includes("NVDA") ? true : null,
  );
});
