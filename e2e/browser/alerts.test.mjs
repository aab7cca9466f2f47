// The alerts, settings and download pages in Chromium against the real service.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { holdApi, newPage, recordApi, screenshot, startStack } from "./harness.mjs";

const TIMEOUT = { timeout: 60_000 };
const LINUX_PATH = "/downloads/Tarnvale_latest_amd64.AppImage";
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function openApp(options = {}) {
  const page = await newPage(stack.browser, { apiBase: stack.apiBase, ...options });
  const requests = await recordApi(page, stack.apiBase);
  await page.goto(stack.appUrl);
  await page.locator(".markets-page").waitFor();
  return { page, requests };
}

function nav(page, label) {
  return page.locator(".nav-item", { has: page.getByText(label, { exact: true }) }).click();
}

function rowTexts(page) {
  return page
    .locator(".alerts-row")
    .evaluateAll((rows) =>
      rows.map((row) =>
        [".alerts-target", ".alerts-row-state", ".alerts-row-actions"].map(
          (part) => row.querySelector(part)?.textContent ?? "",
        ),
      ),
    );
}

function notifications(page) {
  return page.evaluate(() => window.__TARNVALE_NOTIFICATIONS__ ?? []);
}

async function addAlert(page, symbol, direction, price) {
  await page.getByPlaceholder("Symbol", { exact: true }).fill(symbol);
  await page.locator(".alerts-direction").selectOption(direction);
  await page.getByPlaceholder("Price", { exact: true }).fill(price);
  await page.getByRole("button", { name: "Add", exact: true }).click();
}

async function storedJson(page, key) {
  return JSON.parse((await page.evaluate((k) => localStorage.getItem(k), key)) ?? "null");
}

describe("alerts page", () => {
  it(
    "adds an alert that holds, notifies it once within the cool-down and shows its firing",
    TIMEOUT,
    async () => {
      const { page, requests } = await openApp();
      await nav(page, "Alerts");
      await page.getByText("No alerts yet.").waitFor();
      assert.equal(await page.locator(".alerts-banner").count(), 0, "permission is granted");
      assert.equal(
        requests.filter((path) => path.startsWith("/api/quote/batch")).length,
        1,
        "only the dashboard's batch: no alerts, no request",
      );

      await page.getByPlaceholder("Symbol", { exact: true }).fill("aapl");
      assert.equal(await page.getByPlaceholder("Symbol", { exact: true }).inputValue(), "AAPL");
      await addAlert(page, "aapl", "above", " 1 ");
      assert.deepEqual(await rowTexts(page), [["AAPL above 1now —", "armed", "Remove"]]);
      assert.deepEqual(
        [
          await page.getByPlaceholder("Symbol", { exact: true }).inputValue(),
          await page.getByPlaceholder("Price", { exact: true }).inputValue(),
          await page.locator(".alerts-direction").inputValue(),
        ],
        ["", "", "above"],
      );

      await page.waitForFunction(() => (window.__TARNVALE_NOTIFICATIONS__ ?? []).length > 0);
      const [first] = await notifications(page);
      assert.equal(first.title, "AAPL above 1");
      assert.match(first.body, /^Now \d+\.\d{2} \u2014 alert triggered\.$/);
      await page.waitForFunction(
        () => JSON.parse(localStorage.getItem("tarnvale:alerts"))[0].lastFiredAt > 0,
      );

      // The next pass comes with the next add; it fires the new alert and not the cooling one.
      await addAlert(page, "msft", "below", "1e9");
      await page.waitForFunction(() => window.__TARNVALE_NOTIFICATIONS__.length > 1);
      await page.waitForTimeout(300);
      assert.deepEqual(
        (await notifications(page)).map((n) => n.title),
        ["AAPL above 1", "MSFT below 1000000000"],
      );

      const batchesBefore = requests.filter((path) => path.startsWith("/api/quote/batch")).length;
      await nav(page, "Markets");
      await nav(page, "Alerts");
      await page.waitForFunction(() =>
        [...document.querySelectorAll(".alerts-row-last-price")].every((node) =>
          /^now \$[\d,]+\.\d{2}$/.test(node.textContent),
        ),
      );
      const fired = await storedJson(page, "tarnvale:alerts");
      const rows = await rowTexts(page);
      const firedTexts = await page.evaluate(
        (times) => times.map((time) => `last fired ${new Date(time).toLocaleString()}`),
        fired.map((alert) => alert.lastFiredAt),
      );
      assert.deepEqual(
        rows.map((row) => row[1]),
        firedTexts,
      );
      assert.match(firedTexts[0], /\d{1,2}:\d{2}:\d{2}/, "the time has seconds");
      assert.deepEqual(
        rows.map((row) => row[2]),
        ["Re-armRemove", "Re-armRemove"],
      );
      const opened = requests.slice(batchesBefore).filter((p) => p.startsWith("/api/quote/batch"));
      assert.ok(opened.includes("/api/quote/batch?symbols=AAPL,MSFT"), opened.join(" "));
      await screenshot(page, "alerts-fired");

      await page.getByText("Re-arm").first().click();
      assert.equal((await rowTexts(page))[0][1], "armed");
      assert.equal((await storedJson(page, "tarnvale:alerts"))[0].lastFiredAt, undefined);

      await page.getByText("Remove").first().click();
      await page.getByText("Remove").first().click();
      await page.getByText("No alerts yet.").waitFor();
      assert.deepEqual(await storedJson(page, "tarnvale:alerts"), []);
      await page.context().close();
    },
  );

  it("refuses invalid input silently and sends nothing while it stays open", TIMEOUT, async () => {
    const { page, requests } = await openApp();
    await nav(page, "Alerts");
    const sent = requests.length;
    for (const [symbol, price] of [
      ["   ", "150"],
      ["AAPL", "0"],
      ["AAPL", "-5"],
      ["AAPL", "abc"],
      ["AAPL", "1,000"],
      ["AAPL", ""],
    ]) {
      await addAlert(page, symbol, "below", price);
      assert.equal(await page.getByPlaceholder("Price", { exact: true }).inputValue(), price);
      await page.getByPlaceholder("Price", { exact: true }).press("Enter");
    }
    assert.equal(await page.getByText("No alerts yet.").count(), 1);
    assert.equal(await storedJson(page, "tarnvale:alerts"), null);
    assert.equal(requests.length, sent);
    await page.context().close();
  });
});

describe("settings page", () => {
  it(
    "saves the refresh interval and an origin that the next dashboard load uses",
    TIMEOUT,
    async () => {
      const { page } = await openApp({ refreshSeconds: 60 });
      await nav(page, "Settings");
      const apiField = page.getByLabel("API base");
      const refresh = page.getByLabel("Refresh interval (seconds)");
      assert.equal(await apiField.inputValue(), stack.apiBase);
      assert.equal(await refresh.inputValue(), "60");

      await refresh.fill("");
      assert.equal(await refresh.inputValue(), "30");
      await refresh.fill("5");
      await page.getByText("API base", { exact: true }).click();
      assert.ok(await apiField.evaluate((node) => node === document.activeElement));
      await apiField.fill(`${stack.apiBase}/`);
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved.").waitFor();
      const savedAt = Date.now();
      assert.deepEqual(await storedJson(page, "tarnvale:settings"), {
        apiBase: `${stack.apiBase}/`,
        refreshSeconds: 5,
      });
      await page.getByText("Saved.").waitFor({ state: "detached" });
      const shown = Date.now() - savedAt;
      assert.ok(shown > 1000 && shown < 4000, `the note showed for ${shown} ms`);
      await screenshot(page, "settings-saved");

      // An origin where nothing listens: the dashboard's next load shows its empty states.
      await apiField.fill("http://127.0.0.1:9");
      await page.getByRole("button", { name: "Save" }).click();
      await nav(page, "Markets");
      await page.getByText("News unavailable.").waitFor();
      assert.equal(await page.getByText("Unavailable.", { exact: true }).count(), 3);
      assert.ok(
        (await page.locator(".index-tile-price").allInnerTexts()).every((text) => text === "—"),
      );

      await nav(page, "Settings");
      await page.getByLabel("API base").fill(stack.apiBase);
      await page.getByRole("button", { name: "Save" }).click();
      await nav(page, "Markets");
      await page.waitForFunction(() =>
        [...document.querySelectorAll(".index-tile-price")].every(
          (node) => node.textContent !== "—",
        ),
      );
      await page.context().close();
    },
  );

  it("drops unsaved edits when the page is left", TIMEOUT, async () => {
    const { page } = await openApp();
    await nav(page, "Settings");
    await page.getByLabel("API base").fill("http://elsewhere.test");
    await page.getByLabel("API base").press("Enter");
    await nav(page, "Get the app");
    await nav(page, "Settings");
    assert.equal(await page.getByLabel("API base").inputValue(), stack.apiBase);
    assert.equal(await page.getByText("Saved.").count(), 0);
    await page.context().close();
  });
});

describe("download page", () => {
  it("opens each installer on the stored origin less its trailing slash", TIMEOUT, async () => {
    const page = await newPage(stack.browser, { apiBase: `${stack.apiBase}/` });
    const gate = await holdApi(page, stack.apiBase);
    await gate.release();
    await page.goto(stack.appUrl);
    await nav(page, "Get the app");
    assert.equal(await page.locator(".download-title").innerText(), "SHARE THE APP");
    assert.deepEqual(await page.locator(".download-os").allInnerTexts(), [
      "Windows",
      "macOS",
      "Linux",
    ]);
    await screenshot(page, "download");
    await page.getByRole("button", { name: "Open download" }).nth(2).click();
    assert.deepEqual(await page.evaluate(() => window.__TARNVALE_OPENED__), [
      `${stack.apiBase}${LINUX_PATH}`,
    ]);
    await page.context().close();
  });
});
