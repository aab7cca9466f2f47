import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { fetchArticle, fetchNews } from "../../core/api";
import { formatRelativeTime } from "../../core/format";
import { openUrl } from "../../core/host";
import type { ArticleContent, ArticlePayload, NewsItem } from "../../core/records";
import { NewsRow } from "../NewsRow";
import { Panel, PanelFooter, PanelHeader } from "../widgets";
import { safeAddress, sanitizeArticleHtml, showAltOnFailure } from "./articleHtml";
import { MARKET_NEWS_QUERY } from "./NewsPage";
import "./ArticlePage.css";
import { sourceName, useMarketSource } from "../marketSource";

const MORE_NEWS_COUNT = 8;

type ArticleState = {
  payload: ArticlePayload | undefined;
  moreNews: NewsItem[];
  loading: boolean;
  notFound: boolean;
};

const LOADING: ArticleState = { payload: undefined, moreNews: [], loading: true, notFound: false };

function isObject(value: unknown): boolean {
  return typeof value === "object" && value !== null;
}

function openExternal(address: string | null | undefined): void {
  const url = safeAddress(address ?? null);
  if (url !== undefined) void openUrl(url).catch(() => undefined);
}

/** "~12k chars" for the footer, or nothing when the body's length is unknown or zero. */
export function lengthText(article: ArticleContent): string | undefined {
  const length = article.length;
  if (article.ok !== true || typeof length !== "number" || !Number.isFinite(length) || length === 0)
    return undefined;
  return `~${Math.floor(length / 1000 + 0.5)}k chars`;
}

function ArticleBody({ html }: { html: string }) {
  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = body.current;
    if (!node) return;
    const fragment = sanitizeArticleHtml(html);
    showAltOnFailure(fragment);
    node.replaceChildren(fragment);
  }, [html]);
  // Body links leave through the URL opener and never move the window, whatever the engine.
  const onClick = (event: MouseEvent) => {
    const start = event.target instanceof Element ? event.target : null;
    const link = start?.closest("a");
    if (!link || !body.current?.contains(link)) return;
    event.preventDefault();
    openExternal(link.getAttribute("href"));
  };
  return <div ref={body} class="article-body article-text" onClick={onClick} />;
}

function PublisherBox({ item, article }: { item: NewsItem; article: ArticleContent }) {
  const link = item.link ?? "";
  return (
    <div class="article-fallback">
      <p class="article-fallback-text">
        {article.reason === "fetch"
          ? "Couldn't fetch this article server-side."
          : "Couldn't extract a readable article body from this page."}{" "}
        Read it at the publisher:
      </p>
      <a
        class="article-fallback-link num ellipsis"
        href={safeAddress(link) ?? undefined}
        target="_blank"
        rel="noopener noreferrer"
        onClick={(event) => {
          event.preventDefault();
          openExternal(link);
        }}
      >
        {`${link} ↗`}
      </a>
    </div>
  );
}

function StoryPanel({
  payload,
  feed,
  onBackToNews,
}: {
  payload: ArticlePayload;
  feed: string;
  onBackToNews: () => void;
}) {
  const { item, article } = payload;
  const publisher = item.publisher ?? "—";
  const age = formatRelativeTime(item.providerPublishTime);
  const length = lengthText(article);
  return (
    <Panel class="article-story">
      <PanelHeader
        label={
          <span class="article-crumbs">
            <button type="button" class="article-back" onClick={onBackToNews}>
              News
            </button>
            <span class="article-sep">/</span>
            <span class="article-crumb-publisher num">{item.publisher ?? "Article"}</span>
            <span class="article-sep">·</span>
            <span class="article-crumb-age num">{age}</span>
          </span>
        }
        actions={
          <a
            class="article-original"
            href={safeAddress(item.link ?? null) ?? undefined}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(event) => {
              event.preventDefault();
              openExternal(item.link);
            }}
          >
            Open original ↗
          </a>
        }
      />
      <div class="article-content">
        <h1 class="article-title">{item.title ?? "—"}</h1>
        <div class="article-meta">
          <span>{publisher}</span>
          <span class="article-meta-sep">·</span>
          <span class="article-meta-age num">{age}</span>
        </div>
        {article.ok === true ? (
          <ArticleBody html={article.contentHtml ?? ""} />
        ) : (
          <PublisherBox item={item} article={article} />
        )}
      </div>
      <PanelFooter>
        {`Source · ${publisher} · via ${feed}`}
        {length !== undefined && (
          <>
            <span class="article-footer-sep">·</span>
            <span class="article-footer-length num">{length}</span>
          </>
        )}
      </PanelFooter>
    </Panel>
  );
}

export function ArticlePage({
  uuid,
  onBackToNews,
  onOpenArticle,
}: {
  uuid: string;
  onBackToNews: () => void;
  onOpenArticle: (uuid: string) => void;
}) {
  const [state, setState] = useState<ArticleState>(LOADING);
  const feed = sourceName(useMarketSource());

  useEffect(() => {
    let current = true;
    setState((prev) => ({ ...prev, loading: true, notFound: false }));
    void Promise.all([fetchArticle(uuid), fetchNews(MARKET_NEWS_QUERY, MORE_NEWS_COUNT)]).then(
      ([payload, moreNews]) => {
        if (!current) return;
        const usable = isObject(payload) && isObject(payload?.item) && isObject(payload?.article);
        setState({
          payload: usable ? payload : undefined,
          moreNews,
          loading: false,
          notFound: !usable,
        });
      },
    );
    return () => {
      current = false;
    };
  }, [uuid]);

  if (state.loading) {
    return (
      <div class="article-page">
        <Panel>
          <PanelHeader label="Loading article…" />
          <div class="article-loading">Fetching from {feed}…</div>
        </Panel>
      </div>
    );
  }

  if (state.notFound || state.payload === undefined) {
    return (
      <div class="article-page">
        <Panel>
          <PanelHeader
            label={
              <button type="button" class="article-back" onClick={onBackToNews}>
                ← News
              </button>
            }
          />
          <div class="article-not-found">Article not found.</div>
        </Panel>
      </div>
    );
  }

  const shown = state.payload.item.uuid;
  const more = state.moreNews.filter((item) => item.uuid !== shown).slice(0, MORE_NEWS_COUNT);
  return (
    <div class="article-page">
      <StoryPanel payload={state.payload} feed={feed} onBackToNews={onBackToNews} />
      <Panel class="article-more">
        <PanelHeader
          label="More market news"
          actions={
            <button type="button" class="article-all" onClick={onBackToNews}>
              All →
            </button>
          }
        />
        <ul class="news-list">
          {more.map((item, i) => (
            <NewsRow key={`${item.uuid}:${i}`} item={item} onOpen={onOpenArticle} />
          ))}
        </ul>
      </Panel>
    </div>
  );
}
