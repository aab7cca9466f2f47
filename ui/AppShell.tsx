import { symbolKey } from "../core/symbol";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { startAlertEngine, stopAlertEngine } from "../core/alerts";
import { startAlertSync, stopAlertSync, syncAlerts } from "../core/alertSync";
import { onHostOpenQuote, quitProgram } from "../core/host";
import { AuthContext, createSession } from "../core/session";
import { AlertsPage } from "./pages/AlertsPage";
import { ArticlePage } from "./pages/ArticlePage";
import { DownloadPage } from "./pages/DownloadPage";
import { MarketsPage } from "./pages/MarketsPage";
import { NewsPage } from "./pages/NewsPage";
import { SettingsPage } from "./pages/SettingsPage";
import { RegisterPage, SignInPage } from "./pages/SignInPage";
import { WatchlistPage } from "./pages/WatchlistPage";
import { PageRefreshContext } from "./pageRefresh";
import type { Route } from "./routes";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { Sidebar } from "./Sidebar";
import { SymbolSearch } from "./SymbolSearch";
import { isTextEntry, type ShortcutAction, shortcutFor } from "./shortcuts";
import { lazyPage } from "./lazyPage";
import "./AppShell.css";

// The quote page and the portfolio carry the charting library, most of the interface's code (and
// the portfolio its ledger and CSV code besides): they are fetched after the start page's
// requests have left, not before.
const quotePage = lazyPage(() => import("./pages/QuotePage").then((page) => page.QuotePage));
const QuotePage = quotePage.LazyPage;
const portfolioPage = lazyPage(() =>
  import("./pages/PortfolioPage").then((page) => page.PortfolioPage),
);
const PortfolioPage = portfolioPage.LazyPage;
// Long enough for the first answers to have been drawn; the pages are then at hand when picked.
const QUOTE_PAGE_PRELOAD_MS = 2000;

export const INITIAL_SYMBOL = "AAPL";

type Navigation = {
  route: Route;
  symbol: string;
  articleId: string | undefined;
};

type NavigationActions = {
  goTo: (route: Route) => void;
  pickSymbol: (symbol: string) => void;
  openArticle: (uuid: string) => void;
};

function PageArea({ nav, actions }: { nav: Navigation; actions: NavigationActions }) {
  switch (nav.route) {
    case "home":
      return (
        <MarketsPage
          onPickSymbol={actions.pickSymbol}
          onOpenNewsArticle={actions.openArticle}
          onOpenNews={() => actions.goTo("news")}
        />
      );
    case "quote":
      return <QuotePage symbol={nav.symbol} onOpenNewsArticle={actions.openArticle} />;
    case "alerts":
      return <AlertsPage />;
    case "settings":
      return <SettingsPage />;
    case "download":
      return <DownloadPage />;
    case "watchlist":
      return <WatchlistPage onPick={actions.pickSymbol} />;
    case "portfolio":
      return (
        <PortfolioPage onPickSymbol={actions.pickSymbol} onSignIn={() => actions.goTo("signin")} />
      );
    case "signin":
      return (
        <SignInPage
          onSuccess={() => actions.goTo("home")}
          onGoRegister={() => actions.goTo("register")}
        />
      );
    case "register":
      return (
        <RegisterPage
          onSuccess={() => actions.goTo("home")}
          onGoSignIn={() => actions.goTo("signin")}
        />
      );
    case "news":
      return <NewsPage onOpenArticle={actions.openArticle} />;
    case "newsArticle":
      return (
        <ArticlePage
          uuid={nav.articleId ?? ""}
          onBackToNews={() => actions.goTo("news")}
          onOpenArticle={actions.openArticle}
        />
      );
    default:
      return null;
  }
}

export function AppShell() {
  const [session] = useState(createSession);
  const [nav, setNav] = useState<Navigation>({
    route: "home",
    symbol: INITIAL_SYMBOL,
    articleId: undefined,
  });

  // Each setter hands back the same state when nothing changes, so the shown page keeps its state.
  const goTo = useCallback(
    (route: Route) => setNav((prev) => (prev.route === route ? prev : { ...prev, route })),
    [],
  );
  const pickSymbol = useCallback((symbol: string) => {
    const upper = symbolKey(symbol);
    setNav((prev) =>
      prev.route === "quote" && prev.symbol === upper
        ? prev
        : { ...prev, route: "quote", symbol: upper },
    );
  }, []);
  const openArticle = useCallback((uuid: string) => {
    setNav((prev) =>
      prev.route === "newsArticle" && prev.articleId === uuid
        ? prev
        : { ...prev, route: "newsArticle", articleId: uuid },
    );
  }, []);

  // A new page, instrument or article opens at its top, before it is first drawn: the page area
  // keeps its scroll position across its children otherwise.
  const pageArea = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const area = pageArea.current;
    if (!area) return;
    area.scrollTop = 0;
    area.scrollLeft = 0;
  }, [nav.route, nav.symbol, nav.articleId]);

  useEffect(() => onHostOpenQuote(pickSymbol), [pickSymbol]);

  // A refresh asks the shown page's loads again; a page without such loads is made afresh.
  const [refresh, setRefresh] = useState({ generation: 0, remount: 0 });
  const [loaders] = useState(() => new Set<object>());
  const pageRefresh = useMemo(
    () => ({ generation: refresh.generation, loaders }),
    [refresh.generation, loaders],
  );
  const [helpShown, setHelpShown] = useState(false);
  const searchField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const act = (action: ShortcutAction) => {
      switch (action.kind) {
        case "search":
          searchField.current?.focus();
          searchField.current?.select();
          return;
        case "route":
          goTo(action.route);
          return;
        case "refresh":
          setRefresh((prev) =>
            loaders.size > 0
              ? { ...prev, generation: prev.generation + 1 }
              : { ...prev, remount: prev.remount + 1 },
          );
          return;
        case "quit":
          quitProgram();
          return;
        case "help":
          setHelpShown(true);
          return;
      }
    };
    const onKeyDown = (event: KeyboardEvent) => {
      // The dialog is modal: while it is shown only its own keys act.
      if (event.defaultPrevented || helpShown) return;
      const typing = isTextEntry(event.target);
      const action = shortcutFor(event, typing);
      if (action === undefined) {
        // Reloading the document would drop what is being typed, and every page's state with it.
        if (typing && shortcutFor(event, false)?.kind === "refresh") event.preventDefault();
        return;
      }
      // The engine's own meaning of the key (reloading the document, typing the "/") is not wanted.
      event.preventDefault();
      act(action);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [goTo, loaders, helpShown]);

  useEffect(() => {
    const timer = setTimeout(() => {
      void quotePage.preload();
      void portfolioPage.preload();
    }, QUOTE_PAGE_PRELOAD_MS);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    startAlertEngine();
    startAlertSync();
    // A sign-in merges this machine's alerts with the account's at once; a sign-out clears the
    // marks of failed syncs.
    const stopSyncing = session.subscribe(() => void syncAlerts());
    return () => {
      stopAlertEngine();
      stopAlertSync();
      stopSyncing();
      session.discard();
    };
  }, [session]);

  return (
    <AuthContext.Provider value={session}>
      <div class="app-shell">
        <Sidebar route={nav.route} onRoute={goTo} />
        <div class="app-main">
          <header class="app-header">
            <SymbolSearch onPick={pickSymbol} inputRef={searchField} />
            <span class="app-header-route">{nav.route === "quote" ? nav.symbol : nav.route}</span>
          </header>
          <main class="app-page-area" ref={pageArea}>
            <PageRefreshContext.Provider value={pageRefresh}>
              <PageArea
                key={refresh.remount}
                nav={nav}
                actions={{ goTo, pickSymbol, openArticle }}
              />
            </PageRefreshContext.Provider>
          </main>
        </div>
      </div>
      {helpShown && <ShortcutsDialog onClose={() => setHelpShown(false)} />}
    </AuthContext.Provider>
  );
}
