import { useEffect, useRef, useState } from "preact/hooks";
import { fetchNews, fetchWatchlistItems } from "../../core/api";
import type { NewsItem } from "../../core/records";
import { useAuth } from "../../core/session";
import { NewsRow } from "../NewsRow";
import { useRefreshAction } from "../pageRefresh";
import { PageHeader, Panel, PanelFooter, PanelHeader } from "../widgets";
import "./NewsPage.css";
import { sourceName, useMarketSource } from "../marketSource";

export const MARKET_NEWS_QUERY = "stock market";
const MARKET_NEWS_COUNT = 20;
const WATCHLIST_SYMBOLS = 6;
const WATCHLIST_NEWS_COUNT = 4;

export type WatchlistNewsGroup = { symbol: string; items: NewsItem[] };

/** Headlines for the first symbols of the account's watchlist, one group per symbol. */
async function loadWatchlistNews(): Promise<WatchlistNewsGroup[]> {
  let symbols: string[];
  try {
    symbols = (await fetchWatchlistItems()).slice(0, WATCHLIST_SYMBOLS).map((item) => item.symbol);
  } catch {
    return [];
  }
  const replies = await Promise.all(
    symbols.map((symbol) => fetchNews(symbol, WATCHLIST_NEWS_COUNT)),
  );
  return symbols.map((symbol, i) => ({ symbol, items: replies[i] }));
}

export function NewsPage({ onOpenArticle }: { onOpenArticle: (uuid: string) => void }) {
  const { user } = useAuth();
  // The account, not its record: the start-up check hands over a fresh record of the same account,
  // which must not load the groups again.
  const account = user?.email;
  const feed = sourceName(useMarketSource());
  const [marketNews, setMarketNews] = useState<NewsItem[]>([]);
  const [watchlistNews, setWatchlistNews] = useState<WatchlistNewsGroup[]>([]);
  const shownFor = useRef({ open: true, account });
  shownFor.current.account = account;

  useEffect(() => {
    let current = true;
    void fetchNews(MARKET_NEWS_QUERY, MARKET_NEWS_COUNT).then((items) => {
      if (current) setMarketNews(items);
    });
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    let current = true;
    if (account === undefined) {
      setWatchlistNews([]);
    } else {
      void loadWatchlistNews().then((groups) => {
        if (current) setWatchlistNews(groups);
      });
    }
    return () => {
      current = false;
    };
  }, [account]);

  useEffect(() => {
    shownFor.current.open = true;
    return () => {
      shownFor.current.open = false;
    };
  }, []);

  // A refresh by the user keeps the headlines shown until new ones come: a failed read answers
  // none, which would otherwise empty the page while the service is away.
  useRefreshAction(() => {
    const asked = shownFor.current.account;
    const still = () => shownFor.current.open && shownFor.current.account === asked;
    void fetchNews(MARKET_NEWS_QUERY, MARKET_NEWS_COUNT).then((items) => {
      if (still() && items.length > 0) setMarketNews(items);
    });
    if (asked === undefined) return;
    void loadWatchlistNews().then((groups) => {
      if (still() && groups.some((group) => group.items.length > 0)) setWatchlistNews(groups);
    });
  });

  return (
    <div class="news-page">
      <PageHeader title="News" subtitle={`${feed} · headlines`} />
      {watchlistNews.length > 0 && (
        <Panel class="news-watchlist">
          <PanelHeader label="From your watchlist" />
          <ul class="news-list">
            {watchlistNews.flatMap((group) =>
              group.items.map((item, i) => (
                <NewsRow
                  key={`${group.symbol}:${item.uuid}:${i}`}
                  item={item}
                  tag={group.symbol}
                  onOpen={onOpenArticle}
                />
              )),
            )}
          </ul>
        </Panel>
      )}
      <Panel class="news-market">
        <PanelHeader
          label="Market news"
          actions={<span class="news-count num">{marketNews.length}</span>}
        />
        <ul class="news-list">
          {marketNews.length === 0 ? (
            <li class="news-empty">No news available.</li>
          ) : (
            marketNews.map((item, i) => (
              <NewsRow key={`${item.uuid}:${i}`} item={item} onOpen={onOpenArticle} />
            ))
          )}
        </ul>
        <PanelFooter>Source · {feed}</PanelFooter>
      </Panel>
    </div>
  );
}
