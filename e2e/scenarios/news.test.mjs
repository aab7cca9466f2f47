// The news page and the article reader against the real service.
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

/** The first of the market headlines whose story the service could read. */
async function readableStory() {
  const { items } = await stack.service("/api/news?q=stock%20market&limit=20");
  for (const item of items) {
    const payload = await stack.service(`/api/news/article/${item.uuid}`);
    if (payload.article.ok) return payload;
  }
  throw new Error("no readable story among the market headlines");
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
    await app.waitFor({ css: ".page-header", text: "Yahoo Finance · headlines" });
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
    await app.waitFor({ css: ".article-loading", text: "Fetching from Yahoo Finance…" });
    stack.api.release();
    await app.waitUntil(
      (wanted) => document.querySelector(".article-title")?.textContent === wanted,
      titles[0],
    );
    await app.click({ css: ".article-all", text: "All" });
    await app.waitFor({ css: ".page-header", text: "Yahoo Finance · headlines" });
    await app.close();
  });

  it("shows the not-found view when the story cannot be had", TIMEOUT, async () => {
    const app = await openDashboard();
    stack.api.fail((path) => path.startsWith("/api/news/article/"));
    await app.click({ css: ".markets-news .headline-row", nth: 0 });
    await app.waitFor({ css: ".article-not-found", text: "Article not found." });
    await app.click({ css: ".article-back", text: "← News" });
    await app.waitFor({ css: ".page-header", text: "Yahoo Finance · headlines" });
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

      // The publisher's image cannot be reached from here: its alternative text takes its place.
      await app.evaluate(() => document.querySelector(".article-body figure").scrollIntoView());
      await app.waitFor({ css: ".article-body .article-image-alt", text: "price chart" });
      await app.screenshot("article");

      await app.click({ css: ".article-original", text: "Open original" });
      const link = { css: ".article-body a[href]", nth: 0 };
      const href = await app.attr(link, "href");
      assert.equal(await app.attr(link, "target"), "_blank");
      assert.equal(await app.attr(link, "rel"), "noopener noreferrer");
      await app.click(link);
      await waitUntil("both links at the opener", async () => (await app.opened()).length >= 2);
      assert.deepEqual(await app.opened(), [story.item.link, href]);
      assert.equal(await app.evaluate(() => location.href), appUrl, "the window did not navigate");
      await app.close();
    },
  );
});
