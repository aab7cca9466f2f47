// The news page and the article reader in Chromium against the real service, and the hostile
// corpus through the real reader in Blink's parser.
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

describe("opening a story", () => {
  it("works from the dashboard, the quote page and the news page", TIMEOUT, async () => {
    const page = await openApp();
    const fromDashboard = page.locator(".markets-news .headline-row").first();
    await fromDashboard.waitFor();
    await openRow(page, fromDashboard);

    await page.locator(".symbol-search-field").fill("msft");
    await page.locator(".symbol-search-row").first().click();
    const fromQuote = page.locator(".quote-news-list .headline-row").first();
    await fromQuote.waitFor();
    await openRow(page, fromQuote);

    await nav(page, "News");
    await page.getByText("Yahoo Finance · headlines").waitFor();
    const market = page.locator(".news-market");
    await market.locator(".headline-row").nth(19).waitFor();
    assert.equal(await market.locator(".headline-row").count(), 20);
    assert.equal(await market.locator(".news-count").innerText(), "20");
    assert.equal(await page.locator(".news-watchlist").count(), 0, "nobody is signed in");
    await screenshot(page, "news");
    await openRow(page, market.locator(".headline-row").nth(3));
    await page.context().close();
  });

  it("loads the next story from More market news through the loading view", TIMEOUT, async () => {
    const page = await openApp();
    await openRow(page, page.locator(".markets-news .headline-row").first());
    const shown = await page.locator(".article-title").innerText();
    const more = page.locator(".article-more .headline-row");
    await more.first().waitFor();
    const titles = await more.locator(".headline-title").allInnerTexts();
    assert.ok(titles.length >= 7 && titles.length <= 8, titles.join(" | "));
    assert.ok(!titles.includes(shown), "the shown story is not listed again");

    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(`${stack.apiBase}/api/news/article/**`, async (route) => {
      await held;
      await route.continue();
    });
    await more.first().click();
    await page.getByText("Loading article…").waitFor();
    await page.getByText("Fetching from Yahoo Finance…").waitFor();
    release();
    await page.locator(".article-title", { hasText: titles[0] }).waitFor();
    await page.getByText("All →").click();
    await page.getByText("Yahoo Finance · headlines").waitFor();
    await page.context().close();
  });
});

describe("the reader", () => {
  it(
    "hands the original and the body's links to the URL opener and stays where it is",
    TIMEOUT,
    async () => {
      const page = await openApp();
      const items = await api("/api/news?q=stock%20market&limit=20");
      let readable;
      for (const item of items.items) {
        const payload = await api(`/api/news/article/${item.uuid}`);
        if (payload.article.ok) {
          readable = payload;
          break;
        }
      }
      assert.ok(readable, "the desk has a readable story");
      await nav(page, "News");
      await openRow(
        page,
        page.locator(".news-market .headline-row", { hasText: readable.item.title }).first(),
      );
      const appUrl = page.url();
      const body = page.locator(".article-body");
      for (const part of ["h2", "ul li", "ol li", "blockquote", "figure figcaption", "pre code"])
        assert.ok((await body.locator(part).count()) > 0, `the body has ${part}`);
      const footer = await page.locator(".article-story .panel-footer").innerText();
      const k = Math.floor(readable.article.length / 1000 + 0.5);
      assert.ok(footer.endsWith(`~${k}k chars`), footer);

      // The publisher's image cannot be reached from here: its alternative text takes its place.
      await body.locator("figure").scrollIntoViewIfNeeded();
      await body.locator(".article-image-alt", { hasText: "price chart" }).waitFor();

      await page.getByText("Open original ↗").click();
      const link = body.locator("a[href]").first();
      const href = await link.getAttribute("href");
      assert.equal(await link.getAttribute("target"), "_blank");
      assert.equal(await link.getAttribute("rel"), "noopener noreferrer");
      await link.click();
      assert.deepEqual(await opened(page), [readable.item.link, href]);
      assert.equal(page.url(), appUrl, "the window did not navigate");
      await screenshot(page, "article");
      await page.context().close();
    },
  );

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
      // Reached through the reader's own More market news is not possible for symbol stories, so
      // the reader is opened on each through the shell as the news page would.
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

  it("shows the not-found view for a story the service does not know", TIMEOUT, async () => {
    const page = await openApp();
    await page.route(`${stack.apiBase}/api/news?*`, (route) =>
      route.fulfill({ json: { items: [{ uuid: "no-such-story", title: "Gone" }] } }),
    );
    await nav(page, "News");
    await page.locator(".news-market .headline-row").first().click();
    await page.getByText("Article not found.").waitFor();
    await page.getByText("← News").click();
    await page.getByText("Yahoo Finance · headlines").waitFor();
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
