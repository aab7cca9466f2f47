// @vitest-environment jsdom
// The reader sanitises with DOMPurify, which needs the standard parser that jsdom has.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import * as host from "../../core/host";
import type { ArticlePayload, NewsItem } from "../../core/records";
import { PendingCalls, settle } from "../testing/pending";
import { ArticlePage } from "./ArticlePage";

vi.mock("../../core/api", () => ({
  fetchArticle: vi.fn(),
  fetchNews: vi.fn(),
  fetchMarketSource: vi.fn(),
}));
vi.mock("../../core/host", () => ({ openUrl: vi.fn() }));

let articles: PendingCalls<[string], ArticlePayload | undefined>;
let news: PendingCalls<[string?, number?], NewsItem[]>;
let calls: { back: number; opened: string[] };

beforeEach(() => {
  articles = new PendingCalls();
  news = new PendingCalls();
  vi.mocked(api.fetchArticle).mockReset().mockImplementation(articles.handler);
  vi.mocked(api.fetchNews).mockReset().mockImplementation(news.handler);
  vi.mocked(api.fetchMarketSource).mockReset().mockResolvedValue("upstream");
  vi.mocked(host.openUrl).mockReset().mockResolvedValue(undefined);
  calls = { back: 0, opened: [] };
});

afterEach(cleanup);

function page(uuid: string) {
  return (
    <ArticlePage
      uuid={uuid}
      onBackToNews={() => calls.back++}
      onOpenArticle={(next) => calls.opened.push(next)}
    />
  );
}

const item: NewsItem = {
  uuid: "u1",
  title: "Stocks rise",
  publisher: "Wire",
  link: "https://wire.example/stocks-rise",
  providerPublishTime: null,
};

function payload(article: ArticlePayload["article"], over: Partial<NewsItem> = {}): ArticlePayload {
  return { item: { ...item, ...over }, article };
}

const headlines = (count: number): NewsItem[] =>
  Array.from({ length: count }, (_, i) => ({ uuid: `u${i}`, title: `Story ${i}` }));

async function load(answer: ArticlePayload | undefined, more: NewsItem[] = []) {
  await articles.last().answer(answer);
  await news.last().answer(more);
  await settle();
}

function footer(): string {
  return document.querySelector(".article-story .panel-footer")?.textContent ?? "";
}

describe("ArticlePage loading", () => {
  it("asks for the story and eight headlines together and shows the loading view until both answer", async () => {
    render(page("u1"));
    expect(articles.calls.map((c) => c.args)).toEqual([["u1"]]);
    expect(news.calls.map((c) => c.args)).toEqual([["stock market", 8]]);
    expect(screen.getByText("Loading article…")).toBeTruthy();
    expect(screen.getByText("Fetching from Yahoo Finance…")).toBeTruthy();
    await articles.last().answer(payload({ ok: true, contentHtml: "<p>Body</p>" }));
    expect(screen.getByText("Loading article…")).toBeTruthy();
    await news.last().answer([]);
    await settle();
    expect(screen.queryByText("Loading article…")).toBeNull();
    expect(screen.getByText("Body")).toBeTruthy();
  });

  it("shows the loading view again for the next story and drops the answers for the earlier one", async () => {
    const view = render(page("u1"));
    const first = { article: articles.last(), news: news.last() };
    view.rerender(page("u2"));
    expect(screen.getByText("Loading article…")).toBeTruthy();
    await first.article.answer(payload({ ok: true, contentHtml: "<p>Old</p>" }));
    await first.news.answer([]);
    await settle();
    expect(screen.getByText("Loading article…")).toBeTruthy();
    await load(payload({ ok: true, contentHtml: "<p>New</p>" }, { uuid: "u2" }));
    expect(screen.getByText("New")).toBeTruthy();
    expect(screen.queryByText("Old")).toBeNull();

    view.rerender(page("u3"));
    expect(screen.getByText("Loading article…")).toBeTruthy();
  });

  it.each([
    ["no payload", undefined],
    ["a payload without item", { article: { ok: true } } as unknown as ArticlePayload],
    ["a payload without article", { item } as unknown as ArticlePayload],
    ["a payload that is not an object", "nope" as unknown as ArticlePayload],
  ])("shows the not-found view for %s", async (_why, answer) => {
    render(page("u1"));
    await load(answer, headlines(3));
    expect(screen.getByText("Article not found.")).toBeTruthy();
    fireEvent.click(screen.getByText("← News"));
    expect(calls.back).toBe(1);
  });
});

describe("ArticlePage story", () => {
  it("draws the header, title, byline, body and footer of a readable story", async () => {
    render(page("u1"));
    await load(payload({ ok: true, contentHtml: "<h2>Head</h2><p>Body</p>", length: 12345 }));
    const header = document.querySelector(".article-story .panel-header")?.textContent;
    expect(header).toBe("News/Wire·—Open original ↗");
    expect(document.querySelector(".article-title")?.textContent).toBe("Stocks rise");
    expect(document.querySelector(".article-meta")?.textContent).toBe("Wire·—");
    expect(document.querySelector(".article-body")?.innerHTML).toBe("<h2>Head</h2><p>Body</p>");
    expect(footer()).toBe("Source · Wire · via Yahoo Finance·~12k chars");
    fireEvent.click(screen.getByText("News"));
    expect(calls.back).toBe(1);
  });

  it("names the simulated market where it names the feed", async () => {
    vi.mocked(api.fetchMarketSource).mockResolvedValue("simulated");
    render(page("u1"));
    await act(async () => {});
    expect(screen.getByText("Fetching from Simulated market…")).toBeTruthy();
    await load(payload({ ok: true, contentHtml: "<p>Body</p>" }));
    expect(footer()).toBe("Source · Wire · via Simulated market");
  });

  it("falls back to Article and dashes without a publisher", async () => {
    render(page("u1"));
    await load(payload({ ok: true, contentHtml: "" }, { publisher: undefined, title: null }));
    expect(document.querySelector(".article-crumb-publisher")?.textContent).toBe("Article");
    expect(document.querySelector(".article-title")?.textContent).toBe("—");
    expect(footer()).toBe("Source · — · via Yahoo Finance");
  });

  it.each([
    [12345, true, "~12k chars"],
    [1500, true, "~2k chars"],
    [400, true, "~0k chars"],
    [2499, true, "~2k chars"],
    [0, true, undefined],
    [null, true, undefined],
    [12345, false, undefined],
  ])("ends the footer for length %s (ok %s) in %s", async (length, ok, expected) => {
    render(page("u1"));
    await load(payload({ ok, length, contentHtml: "<p>x</p>", reason: "extract" }));
    expect(document.querySelector(".article-footer-length")?.textContent).toBe(expected);
  });

  it.each([
    ["fetch", "Couldn't fetch this article server-side."],
    ["extract", "Couldn't extract a readable article body from this page."],
    [undefined, "Couldn't extract a readable article body from this page."],
  ])("points to the publisher when extraction failed with reason %s", async (reason, text) => {
    render(page("u1"));
    await load(payload({ ok: false, reason, contentHtml: "<p>Ignored</p>" }));
    expect(document.querySelector(".article-fallback-text")?.textContent).toBe(
      `${text} Read it at the publisher:`,
    );
    expect(screen.queryByText("Ignored")).toBeNull();
    const link = screen.getByText("https://wire.example/stocks-rise ↗");
    fireEvent.click(link);
    expect(vi.mocked(host.openUrl).mock.calls).toEqual([["https://wire.example/stocks-rise"]]);
  });

  it("shows an empty link that leads nowhere for an item without a link", async () => {
    render(page("u1"));
    await load(payload({ ok: false, reason: "fetch" }, { link: undefined }));
    const link = document.querySelector(".article-fallback-link") as HTMLAnchorElement;
    expect(link.textContent).toBe(" ↗");
    expect(link.hasAttribute("href")).toBe(false);
    fireEvent.click(link);
    fireEvent.click(screen.getByText("Open original ↗"));
    expect(host.openUrl).not.toHaveBeenCalled();
  });

  it("opens the original and body links through the URL opener, never in the window", async () => {
    render(page("u1"));
    await load(
      payload({
        ok: true,
        contentHtml:
          '<p>See <a href="https://wire.example/more"><strong>more</strong></a> and <a href="javascript:pwn()">this</a>.</p>',
      }),
    );
    const original = screen.getByText("Open original ↗");
    expect(fireEvent.click(original)).toBe(false);
    expect(fireEvent.click(screen.getByText("more"))).toBe(false);
    expect(fireEvent.click(screen.getByText("this"))).toBe(false);
    expect(vi.mocked(host.openUrl).mock.calls).toEqual([
      ["https://wire.example/stocks-rise"],
      ["https://wire.example/more"],
    ]);
  });

  it("shows a body's text without running its script, handler or script address", async () => {
    const ran = vi.fn();
    (window as unknown as { pwn: () => void }).pwn = ran;
    render(page("u1"));
    await load(
      payload({
        ok: true,
        contentHtml:
          '<p>Lead<script>pwn()</script></p><img src="x" alt="Chart" onerror="pwn()"><p onclick="pwn()">Tap</p><a href="javascript:pwn()">Link</a>',
      }),
    );
    fireEvent.click(screen.getByText("Tap"));
    fireEvent.click(screen.getByText("Link"));
    expect(document.querySelector(".article-body")?.textContent).toBe("LeadChartTapLink");
    expect(ran).not.toHaveBeenCalled();
  });

  it("lists seven other headlines when the shown story is among the eight", async () => {
    render(page("u1"));
    await load(payload({ ok: true, contentHtml: "" }), headlines(8));
    const more = screen.getByText("More market news").closest(".panel");
    const titles = [...(more?.querySelectorAll(".headline-title") ?? [])].map((n) => n.textContent);
    expect(titles).toEqual([
      "Story 0",
      "Story 2",
      "Story 3",
      "Story 4",
      "Story 5",
      "Story 6",
      "Story 7",
    ]);
    fireEvent.click(screen.getByText("Story 3"));
    fireEvent.click(screen.getByText("All →"));
    expect(calls).toEqual({ back: 1, opened: ["u3"] });
  });
});
