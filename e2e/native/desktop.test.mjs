// The window as a desktop citizen, one instance per user: a later start with a symbol shows that
// quote in the running window, and an alert's notification opens its quote page through the
// notification server's "Open" action or its default action. Against the real service on
// http://localhost:3000 and dunst on the private session bus of e2e/native/run-scenario.sh.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { By, Key } from "selenium-webdriver";
import { makeProfile, launch, startDunst, startLocalService, waitFor } from "./harness.mjs";

const run = promisify(execFile);
let profile;
let service;
let dunst;
let app;

before(async () => {
  profile = await makeProfile({
    "tarnvale:settings": JSON.stringify({ apiBase: "http://localhost:3000", refreshSeconds: 60 }),
  });
  const serviceDir = join(profile.root, "service");
  await mkdir(serviceDir);
  service = await startLocalService(serviceDir);
  // Notifications stay until acted on; the context menu's pick is the action named "open".
  const menu = join(profile.root, "pick-open");
  await writeFile(menu, "#!/bin/sh\ngrep -m1 ',open]$'\n");
  await chmod(menu, 0o755);
  dunst = await startDunst(
    profile.root,
    `[global]\n  dmenu = ${menu}\n[urgency_normal]\n  timeout = 0\n`,
  );
  app = await launch(profile, {}, ["--automation", "--unique"]);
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

/** A later start of the program, as a user or the desktop makes it; answers its exit status. */
async function startAgain(...args) {
  try {
    await run(process.env.TARNVALE_BIN, args, {
      env: { ...process.env, XDG_DATA_HOME: profile.data, XDG_CACHE_HOME: profile.cache },
      timeout: 10000,
    });
    return 0;
  } catch (err) {
    return err.code ?? err.signal;
  }
}

function shownPage() {
  return app.driver.executeScript(`return {
    header: document.querySelector(".app-header-route")?.textContent,
    quote: document.querySelector(".quote-page .quote-symbol")?.textContent ?? null,
  }`);
}

async function nav(label) {
  await app.driver.findElement(By.xpath(`//button[@class and .//span[text()="${label}"]]`)).click();
}

async function quotePageOf(symbol) {
  return waitFor(`the quote page of ${symbol}`, async () => {
    const page = await shownPage();
    return page.quote === symbol && page.header === symbol ? page : null;
  });
}

async function typeInto(selector, text) {
  const field = await app.driver.findElement(By.css(selector));
  await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await field.sendKeys(text);
}

/** Adds an alert that holds at once and waits until its notification is on the screen. */
async function alertShown(symbol) {
  await nav("Alerts");
  const before = await displayedCount();
  // "is above" holds on every pass at or above the target, so the alert fires at once.
  await app.driver.executeScript(
    `const select = document.querySelector(".alerts-direction");
     select.value = "above";
     select.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
  await typeInto(".alerts-symbol", symbol);
  await typeInto(".alerts-price", "1");
  await app.driver.findElement(By.css(".alerts-add")).click();
  await waitFor(`the notification of ${symbol}`, async () => (await displayedCount()) > before);
}

async function displayedCount() {
  const { stdout } = await run("dunstctl", ["count", "displayed"]);
  return Number(stdout.trim());
}

test("a start with a symbol shows that quote in the running window and ends with status 0", async () => {
  await nav("News");
  assert.equal(await startAgain("MSFT"), 0);
  await quotePageOf("MSFT");
  // On the quote page already, as typed: the symbol is upper-cased like a search pick.
  assert.equal(await startAgain("nvda"), 0);
  await quotePageOf("NVDA");
  // A start without a symbol, or with options only, leaves the page as it is.
  assert.equal(await startAgain(), 0);
  assert.equal(await startAgain("--no-such-option"), 0);
  await sleep(300);
  assert.deepEqual(await shownPage(), { header: "NVDA", quote: "NVDA" });
});

test("Open on an alert's notification, or a click on it, shows the alert's quote page", async () => {
  await alertShown("amzn");
  await nav("Markets");
  // The notification's "Open" button, picked from dunst's menu of actions.
  await run("dunstctl", ["context"]);
  await quotePageOf("AMZN");
  // dunst keeps a notification whose action it has invoked from its command line.
  await run("dunstctl", ["close-all"]);

  await alertShown("ko");
  await nav("Markets");
  // A click on the notification itself: its default action.
  await run("dunstctl", ["action", "0"]);
  await quotePageOf("KO");
  await run("dunstctl", ["close-all"]);

  // Closing a notification opens nothing.
  await alertShown("ibm");
  await run("dunstctl", ["close"]);
  await waitFor("the closed notification", async () => (await displayedCount()) === 0);
  await sleep(500);
  assert.equal((await shownPage()).header, "alerts");
});
