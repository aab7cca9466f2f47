// The news page and the article reader against the real service.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { startStack, waitUntil } from "../harness.mjs";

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

/** The dashboard once all of it has arrived, so that no panel moves under the pointer. */
async function openDashboard() {
  const app = await stack.open();
  await app.waitUntil(() => {
    const prices = [...document.querySelectorAll(".index-tile-price")];
    return (
      prices.length > 0 &&
      prices.every((node) => node.textContent !== "—") &&
      document.querySelector(".markets-movers .data-table-row") !== null &&
      document.querySelector(".markets-news .headline-row") !== null
    );
  });
  return app;
}

function nav(app, label) {
  return app.click({
    css: ".nav-item",
    has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) },
  });
}

const route = (app) => app.evaluate(() => document.querySelector(".app-header-route").textContent);

/** Opens the row and waits for the reader to show its story; answers the story's title. */
async function openRow(app, row) {
  await app.waitFor(row);
  const [title] = await app.map(row, (node) => node.querySelector(".headline-title").textContent);
  await app.click(row);
  await app.waitUntil(
    (wanted) => document.querySelector(".article-title")?.textContent === wanted,
    title,
  );
  assert.equal(await route(app), "newsArticle");
  return title;
}

/** The first of the market headlines whose story the service could read, with a link in it. */
async function readableStory() {
  const { items } = await stack.service("/api/news?q=stock%20market&limit=20");
  for (const item of items) {
    const payload = await stack.service(`/api/news/article/${item.uuid}`);
    if (payload.article.ok && payload.article.contentHtml.includes("<a href=")) return payload;
  }
  throw new Error("no readable story with a link among the market headlines");
}

describe("opening a story", () => {
  it("works from the dashboard, from the quote page and from the news page", TIMEOUT, async () => {
    const app = await openDashboard();
    await openRow(app, { css: ".markets-news .headline-row", nth: 0 });

    await app.fill(".symbol-search-field", "msft");
    await app.click({ css: ".symbol-search-row", nth: 0 });
    await app.waitUntil(
      () =>
        document.querySelector(".quote-price")?.textContent.match(/\d/) &&
        document.querySelector(".quote-news-list .headline-row") !== null &&
        document.querySelector(".price-chart canvas") !== null,
    );
    await openRow(app, { css: ".quote-news-list .headline-row", nth: 0 });

    await nav(app, "News");
    await app.waitFor({ css: ".page-header", text: "Simulated market · headlines" });
    await app.waitFor({ css: ".news-market .headline-row", nth: 19 });
    assert.equal(await app.count(".news-market .headline-row"), 20);
    assert.equal(await app.text(".news-market .news-count"), "20");
    assert.equal(await app.count(".news-watchlist"), 0, "nobody is signed in");
    await app.screenshot("news");
    await openRow(app, { css: ".news-market .headline-row", nth: 3 });
    await app.close();
  });

  it("loads the next story from More market news through the loading view", TIMEOUT, async () => {
    const app = await openDashboard();
    const shown = await openRow(app, { css: ".markets-news .headline-row", nth: 0 });
    await app.waitFor(".article-more .headline-row");
    const titles = await app.map(".article-more .headline-title", (node) => node.textContent);
    assert.ok(titles.length >= 7 && titles.length <= 8, titles.join(" | "));
    assert.ok(!titles.includes(shown), "the shown story is not listed again");

    stack.api.hold();
    await app.click({ css: ".article-more .headline-row", nth: 0 });
    await app.waitFor({ css: ".panel-header", text: "Loading article…" });
    await app.waitFor({ css: ".article-loading", text: "Fetching from Simulated market…" });
    stack.api.release();
    await app.waitUntil(
      (wanted) => document.querySelector(".article-title")?.textContent === wanted,
      titles[0],
    );
    await app.click({ css: ".article-all", text: "All" });
    await app.waitFor({ css: ".page-header", text: "Simulated market · headlines" });
    await app.close();
  });

  it("shows the not-found view when the story cannot be had", TIMEOUT, async () => {
    const app = await openDashboard();
    stack.api.fail((path) => path.startsWith("/api/news/article/"));
    await app.click({ css: ".markets-news .headline-row", nth: 0 });
    await app.waitFor({ css: ".article-not-found", text: "Article not found." });
    await app.click({ css: ".article-back", text: "← News" });
    await app.waitFor({ css: ".page-header", text: "Simulated market · headlines" });
    await app.close();
  });
});

describe("the reader", () => {
  it(
    "draws the story, and hands the original and the body's links to the URL opener without moving",
    TIMEOUT,
    async () => {
      const story = await readableStory();
      const app = await openDashboard();
      await nav(app, "News");
      await openRow(app, { css: ".news-market .headline-row", text: story.item.title, nth: 0 });
      const appUrl = await app.evaluate(() => location.href);

      for (const part of ["h2", "ul li", "ol li", "blockquote", "figure figcaption", "pre code"])
        assert.ok((await app.count(`.article-body ${part}`)) > 0, `the body has ${part}`);
      const footer = await app.evaluate(
        () => document.querySelector(".article-story .panel-footer").textContent,
      );
      const k = Math.floor(story.article.length / 1000 + 0.5);
      assert.ok(footer.endsWith(`~${k}k chars`), footer);
      assert.equal(await app.style(".article-body", "fontSize"), "14px");
      assert.equal(await app.style(".article-body ul", "listStyleType"), "none");

      // The desk draws no pictures: the figure's alternative text takes the image's place.
      await app.evaluate(() => document.querySelector(".article-body figure").scrollIntoView());
      await app.waitFor({ css: ".article-body .article-image-alt", text: "price chart" });
      await app.screenshot("article");

      // A made-up story has no original: its publisher is made up and its link leads nowhere.
      assert.match(story.item.publisher, /^Simulated /);
      assert.equal(story.item.link, undefined);
      assert.match(await app.text(".article-crumb-publisher"), /^Simulated /);
      assert.equal(await app.attr(".article-original", "href"), null);
      await app.click({ css: ".article-original", text: "Open original" });
      const link = { css: ".article-body a[href]", nth: 0 };
      const href = await app.attr(link, "href");
      assert.equal(await app.attr(link, "target"), "_blank");
      assert.equal(await app.attr(link, "rel"), "noopener noreferrer");
      await app.click(link);
      await waitUntil("the body's link at the opener", async () => (await app.opened()).length > 0);
      assert.deepEqual(await app.opened(), [href], "the original opened nothing");
      assert.equal(await app.evaluate(() => location.href), appUrl, "the window did not navigate");

      // A relayed story's original is at its publisher, and goes to the opener.
      const original = "https://publisher.example/relayed-story";
      const relayed = {
        ...story,
        item: { ...story.item, uuid: "relayed-story", publisher: "Example Wire", link: original },
      };
      stack.api.answer((path) => {
        if (path.startsWith("/api/news?")) return { items: [relayed.item] };
        if (path === "/api/news/article/relayed-story") return relayed;
        return undefined;
      });
      await nav(app, "News");
      await openRow(app, { css: ".news-market .headline-row", nth: 0 });
      stack.api.heal();
      assert.equal(await app.text(".article-crumb-publisher"), "Example Wire");
      await app.click({ css: ".article-original", text: "Open original" });
      await waitUntil("the original at the opener", async () => (await app.opened()).length > 1);
      assert.deepEqual(await app.opened(), [href, original]);
      await app.close();
    },
  );
});

describe("stories the service could not read", () => {
  it("point to the publisher, with the text for each reason", TIMEOUT, async () => {
    const texts = {
      fetch: "Couldn't fetch this article server-side. Read it at the publisher:",
      extract: "Couldn't extract a readable article body from this page. Read it at the publisher:",
    };
    const found = new Map();
    for (const query of ["stock market", "AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "SPY"]) {
      const { items } = await stack.service(`/api/news?q=${encodeURIComponent(query)}&limit=20`);
      for (const item of items) {
        const payload = await stack.service(`/api/news/article/${item.uuid}`);
        if (!payload.article.ok && !found.has(payload.article.reason))
          found.set(payload.article.reason, item);
      }
    }
    assert.deepEqual([...found.keys()].sort(), ["extract", "fetch"], "the desk fails both ways");

    const app = await openDashboard();
    for (const [reason, desks] of found) {
      // The news page lists the unreadable story, wherever the desk filed it, as the relayed feed
      // would: with the publisher's address, which the desk's made-up stories never have.
      assert.equal(desks.link, undefined);
      const item = { ...desks, link: `https://publisher.example/${desks.uuid}` };
      stack.api.answer((path) => {
        if (path.startsWith("/api/news?")) return { items: [item] };
        if (path === `/api/news/article/${item.uuid}`)
          return { item, article: { ok: false, reason } };
        return undefined;
      });
      await nav(app, "News");
      await openRow(app, { css: ".news-market .headline-row", nth: 0 });
      stack.api.heal();
      assert.equal(await app.text(".article-fallback-text"), texts[reason]);
      assert.equal(await app.count(".article-body"), 0);
      const before = (await app.opened()).length;
      await app.click(".article-fallback-link");
      await waitUntil(
        "the publisher at the opener",
        async () => (await app.opened()).length > before,
      );
      assert.equal((await app.opened()).at(-1), item.link);
      const footer = await app.evaluate(
        () => document.querySelector(".article-story .panel-footer").textContent,
      );
      assert.ok(!footer.includes("chars"), footer);
    }
    await app.screenshot("article-unreadable");
    await app.close();
  });
});

describe("watchlist news", () => {
  it(
    "groups four headlines for each of the first six symbols of a signed-in user",
    TIMEOUT,
    async () => {
      const json = (body, token) => ({
        method: "POST",
        headers: {
          "content-type": "application/json",
          ...(token ? { authorization: `Bearer ${token}` } : {}),
        },
        body: JSON.stringify(body),
      });
      const email = `news-${Date.now()}@example.com`;
      const account = await stack.service(
        "/api/register",
        json({ email, password: "correct horse battery staple", name: "Reader" }),
      );
      assert.ok(account.token, JSON.stringify(account));
      for (const symbol of ["AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOGL", "NFLX"])
        await stack.service("/api/watchlist/items", json({ symbol }, account.token));
      const listed = await stack.service("/api/watchlist/items", {
        headers: { authorization: `Bearer ${account.token}` },
      });
      const firstSix = listed.items.slice(0, 6).map((item) => item.symbol);

      const app = await stack.open({
        store: { "tarnvale:token": account.token, "tarnvale:user": JSON.stringify(account.user) },
      });
      await nav(app, "News");
      await app.waitFor(".news-watchlist .headline-row");
      const tags = await app.map(".news-watchlist .headline-tag", (node) => node.textContent);
      assert.deepEqual(
        tags,
        firstSix.flatMap((symbol) => Array(4).fill(symbol)),
      );
      assert.equal(await app.style(".news-watchlist .headline-tag", "textTransform"), "uppercase");
      const asked = stack.api.requests.filter((path) => /^\/api\/news\?q=(?!stock)/.test(path));
      assert.equal(asked.length, 6, asked.join(" "));
      await app.screenshot("news-watchlist");
      assert.equal(await route(app), "news");

      await app.click(".account-sign-out");
      await app.waitUntil(() => document.querySelector(".news-watchlist") === null);
      await app.close();
    },
  );
});

describe("the hostile corpus", () => {
  it("runs nothing, loads nothing from elsewhere and never moves the window", TIMEOUT, async () => {
    const attackerRequests = [];
    const attacker = createServer((request, response) => {
      attackerRequests.push(request.url);
      response.end("");
    });
    await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
    const host = `127.0.0.1:${attacker.address().port}`;
    const item = (i) => ({ uuid: `frag-${i}`, title: `Fragment ${i}: ${corpus[i].name}` });
    let nextNews = [item(0)];
    stack.api.answer((path) => {
      if (path.startsWith("/api/news?")) return { items: nextNews };
      const fragment = /^\/api\/news\/article\/frag-(\d+)$/.exec(path);
      if (!fragment) return undefined;
      const i = Number(fragment[1]);
      const html = corpus[i].html
        .replaceAll("ATTACKER_HOST", host)
        .replaceAll("ATTACKER", `http://${host}`);
      return { item: item(i), article: { ok: true, contentHtml: html } };
    });
    const app = await openDashboard();
    // A fragment that ever runs script calls pwn(). The browser's stand-in opener would open a tab
    // per link, which only slows the page: its record is what counts.
    await app.evaluate(() => {
      window.__canary = "untouched";
      window.pwn = () => {
        window.__canary = "ran";
      };
      window.open = () => null;
    });
    const appUrl = await app.evaluate(() => location.href);
    await nav(app, "News");
    try {
      for (let i = 0; i < corpus.length; i++) {
        const name = `fragment ${i} (${corpus[i].class}: ${corpus[i].name})`;
        const row = { css: ".headline-row", has: { css: ".headline-title", text: item(i).title } };
        await app.waitFor(row);
        nextNews = i + 1 < corpus.length ? [item(i + 1)] : [];
        await app.click(row);
        const seen = await app.evaluate(async (title) => {
          const deadline = Date.now() + 15_000;
          while (document.querySelector(".article-title")?.textContent !== title) {
            if (Date.now() > deadline) return { shown: "not in time" };
            await new Promise((done) => setTimeout(done, 20));
          }
          for (const link of document.querySelectorAll(".article-body a")) link.click();
          return { canary: window.__canary, url: location.href };
        }, item(i).title);
        assert.deepEqual(seen, { canary: "untouched", url: appUrl }, name);
        assert.deepEqual(attackerRequests, [], name);
      }
      await new Promise((done) => setTimeout(done, 1000));
      assert.equal(await app.evaluate(() => window.__canary), "untouched");
      assert.deepEqual(attackerRequests, []);
      for (const url of await app.opened()) assert.match(url, /^(https?|mailto):/);
    } finally {
      attacker.close();
      await app.close();
    }
  });
});
