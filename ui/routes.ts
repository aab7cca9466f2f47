export const ROUTES = [
  "home",
  "quote",
  "news",
  "newsArticle",
  "watchlist",
  "portfolio",
  "alerts",
  "settings",
  "download",
  "signin",
  "register",
] as const;

export type Route = (typeof ROUTES)[number];

export type NavEntry = { route: Route; label: string; hint: string };

export const mainNavEntries: readonly NavEntry[] = [
  { route: "home", label: "Markets", hint: "Indices · sectors · movers" },
  { route: "news", label: "News", hint: "Headlines + watchlist" },
  { route: "watchlist", label: "Watchlist", hint: "Live prices" },
  { route: "portfolio", label: "Portfolio", hint: "Holdings + P/L" },
  { route: "alerts", label: "Alerts", hint: "Price triggers" },
];

export const moreNavEntries: readonly NavEntry[] = [
  { route: "download", label: "Get the app", hint: "Share installer" },
  { route: "settings", label: "Settings", hint: "API + refresh" },
];
