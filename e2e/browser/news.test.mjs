// What of the news pages needs Chromium's own hooks (replies answered by the test, a sign-up
// through the service): the publisher boxes, the watchlist groups, and the hostile corpus through
// the real reader in Blink's parser. The rest runs in both engines (e2e/scenarios/news.test.mjs).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { newPage, screenshot, startStack } from "./harness.mjs";

const TIMEOUT = { timeout: 120_000 };
const corpus = JSON.parse(
  await readFile(new URL("../../ui/pages/testdata/hostile-html.json", import.meta.url), "utf8"),
);
let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

async function openApp(options = {}) {
  const page = await newPage(stack.browser, { apiBase: stack.apiBase, ...options });
  await page.goto(stack.appUrl);
  await page.locator(".markets-page").waitFor();
  return page;
}

function nav(page, label) {
  return page.locator(".nav-item", { has: page.getByText(label, { exact: true }) }).click();
}

async function api(path, options = {}) {
  const response = await fetch(stack.apiBase + path, options);
  return response.json();
}

/** Opens the row and waits for the reader to show its story; gives the story's title. */
async function openRow(page, row) {
  const title = await row.locator(".headline-title").innerText();
  await row.click();
  await page.locator(".article-title", { hasText: title }).waitFor();
  assert.equal(await page.locator(".app-header-route").textContent(), "newsArticle");
  return title;
}

function opened(page) {
  return page.evaluate(() => window.__TARNVALE_OPENED__ ?? []);
}

describe("the reader", () => {
  it("points to the publisher for the stories the service could not read", TIMEOUT, async () => {
    const texts = {
      fetch: "Couldn't fetch this article server-side. Read it at the publisher:",
      extract: "Couldn't extract a readable article body from this page. Read it at the publisher:",
    };
    const found = new Map();
    for (const query of ["stock market", "AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "SPY"]) {
      const items = await api(`/api/news?q=${encodeURIComponent(query)}&limit=20`);
      for (const item of items.items) {
        const payload = await api(`/api/news/article/${item.uuid}`);
        if (!payload.article.ok && !found.has(payload.article.reason))
          found.set(payload.article.reason, item);
      }
    }
    assert.deepEqual([...found.keys()].sort(), ["extract", "fetch"], "the desk fails both ways");

    const page = await openApp();
    for (const [reason, item] of found) {
      // The news page lists the unreadable story, wherever the desk filed it.
      await page.route(`${stack.apiBase}/api/news?*`, (route) =>
        route.fulfill({ json: { items: [item] } }),
      );
      await nav(page, "News");
      await openRow(page, page.locator(".news-market .headline-row").first());
      await page.unroute(`${stack.apiBase}/api/news?*`);
      assert.equal(await page.locator(".article-fallback-text").innerText(), texts[reason]);
      assert.equal(await page.locator(".article-body").count(), 0);
      await page.locator(".article-fallback-link").click();
      assert.equal((await opened(page)).at(-1), item.link);
      const footer = await page.locator(".article-story .panel-footer").innerText();
      assert.ok(!footer.includes("chars"), footer);
    }
    await screenshot(page, "article-unreadable");
    await page.context().close();
  });
});

describe("watchlist news", () => {
  it(
    "groups four headlines for each of the first six symbols of a signed-in user",
    TIMEOUT,
    async () => {
      const email = `news-${Date.now()}@example.com`;
      const account = await api("/api/register", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email, password: "correct horse battery staple", name: "Reader" }),
      });
      assert.ok(account.token, JSON.stringify(account));
      for (const symbol of ["AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOGL", "NFLX"]) {
        await api("/api/watchlist/items", {
          method: "POST",
          headers: { "content-type": "application/json", authorization: `Bearer ${account.token}` },
          body: JSON.stringify({ symbol }),
        });
      }
      const listed = await api("/api/watchlist/items", {
        headers: { authorization: `Bearer ${account.token}` },
      });
      const firstSix = listed.items.slice(0, 6).map((item) => item.symbol);

      const page = await openApp({
        store: {
          "tarnvale:token": account.token,
          "tarnvale:user": JSON.stringify(account.user),
        },
      });
      await nav(page, "News");
      const panel = page.locator(".news-watchlist");
      await panel.locator(".headline-row").first().waitFor();
      const tags = await panel.locator(".headline-tag").allInnerTexts();
      const expected = firstSix.flatMap((symbol) => Array(4).fill(symbol));
      assert.deepEqual(tags, expected);
      assert.equal(
        await panel
          .locator(".headline-tag")
          .first()
          .evaluate((n) => getComputedStyle(n).textTransform),
        "uppercase",
      );
      await screenshot(page, "news-watchlist");

      await page.locator(".account-sign-out").click();
      await panel.waitFor({ state: "detached" });
      await page.context().close();
    },
  );
});

describe("the hostile corpus in Blink", () => {
  it("runs nothing, loads nothing from elsewhere and never moves the window", TIMEOUT, async () => {
    const attackerRequests = [];
    const attacker = createServer((request, response) => {
      attackerRequests.push(request.url);
      response.end("");
    });
    await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
    const host = `127.0.0.1:${attacker.address().port}`;
    const item = (i) => ({ uuid: `frag-${i}`, title: `Fragment ${i}: ${corpus[i].name}` });
    const page = await openApp();
    let nextNews = [item(0)];
    await page.route(`${stack.apiBase}/api/news?*`, (route) =>
      route.fulfill({ json: { items: nextNews } }),
    );
    await page.route(`${stack.apiBase}/api/news/article/*`, (route) => {
      const i = Number(/frag-(\d+)$/.exec(route.request().url())[1]);
      const html = corpus[i].html
        .replaceAll("ATTACKER_HOST", host)
        .replaceAll("ATTACKER", `http://${host}`);
      route.fulfill({ json: { item: item(i), article: { ok: true, contentHtml: html } } });
    });
    await page.evaluate(() => {
      // The opener's record is what counts; a tab per link would only slow this page down.
      window.open = () => null;
      window.__canary = "untouched";
      window.pwn = () => {
        window.__canary = "ran";
      };
    });
    const appUrl = page.url();
    await nav(page, "News");
    try {
      for (let i = 0; i < corpus.length; i++) {
        const name = `fragment ${i} (${corpus[i].class}: ${corpus[i].name})`;
        const row = page.locator(".headline-row", { hasText: item(i).title });
        await row.waitFor();
        nextNews = i + 1 < corpus.length ? [item(i + 1)] : [];
        await row.click();
        await page.locator(".article-title", { hasText: item(i).title }).waitFor();
        await page.locator(".article-body").evaluate((body) => {
          for (const link of body.querySelectorAll("a")) link.click();
        });
        assert.equal(await page.evaluate(() => window.__canary), "untouched", name);
        assert.equal(page.url(), appUrl, name);
        assert.deepEqual(attackerRequests, [], name);
      }
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(() => window.__canary), "untouched");
      assert.deepEqual(attackerRequests, []);
      for (const url of await opened(page)) assert.match(url, /^(https?|mailto):/);
    } finally {
      attacker.close();
      await page.context().close();
    }
  });
});
