// A stand-in for the market feed on a loopback port, for tests of the service's upstream relay.
// It replays the recorded replies in fixtures/upstream/ (other symbols get the AAPL recording
// with their own symbol and prices), plays the feed's session handshake (cookie page, consent
// form, crumb) and can be told to refuse, to answer slowly or to send the consent redirect:
//
//   POST /__fake/mode   {"status": 429, "path": "/v7", "delayMs": 0, "consent": false,
//                        "expireCrumb": false, "retryAfter": 0, "hangUp": false,
//                        "missing": ["MSFT"], "chartSymbol": "MSFT", "endless": false,
//                        "chartPoints": 0, "consentOrigin": ""}
//                       (each field optional; "path" limits status/delay/hangUp/endless;
//                       "retryAfter" seconds go with a refusal as its Retry-After; "hangUp" closes
//                       the connection unanswered; "missing" symbols, or every one for true, are
//                       left out of quote answers and answered 404 as charts and summaries;
//                       "chartSymbol" is the instrument every chart answer names; "endless"
//                       answers 200 with a JSON array that never ends; "chartPoints" makes every
//                       chart that long; "consentOrigin" sends the consent redirect to another
//                       origin)
//   POST /__fake/reset  forgets modes and counts
//   GET  /__fake/stats  {"requests": {path: count}, "crumbsIssued": n, "quoteSymbols": [[…]],
//                        "arrivals": [ms, …], "publisher": origin}
//                       ("arrivals": when each request of either port came, in milliseconds on
//                       one monotonic clock)
//
// A second port, the publisher, serves the same pages: the stories' links lead there, as they
// lead away from the feed to the publishers' own hosts.
//
// Run as a program it prints "fake upstream listening on http://127.0.0.1:PORT".
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "fixtures", "upstream");
const pages = join(here, "fixtures", "articles");

function recorded(name) {
  return JSON.parse(readFileSync(join(fixtures, name), "utf8")).response;
}

function hashOf(text) {
  let h = 2166136261;
  for (const c of text) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
  return h;
}

const QUOTE_FIXTURES = {
  AAPL: "quote-AAPL.json",
  "BTC-USD": "quote-BTC-USD.json",
  "OCDO.L": "quote-OCDO.L.json",
};
const SEARCH_FIXTURES = { AAPL: "search-AAPL.json", "OCDO.L": "search-OCDO.L.json" };
const POINTS = { "1d": 78, "5d": 130, "1mo": 300, "6mo": 126, "1y": 252, "5y": 261, max: 480 };
const STEP = {
  "1d": 300,
  "5d": 900,
  "1mo": 1800,
  "6mo": 86400,
  "1y": 86400,
  "5y": 604800,
  max: 2592000,
};

function isUnknown(symbol) {
  return /^NO-?SUCH/.test(symbol) || !/^[\^A-Z0-9.=-]{1,20}$/.test(symbol);
}

// Symbols the feed has data for but leaves out for now, as it does on a bad day.
function isMissing(mode, symbol) {
  return mode.missing === true || (Array.isArray(mode.missing) && mode.missing.includes(symbol));
}

function quoteOf(symbol) {
  const file = QUOTE_FIXTURES[symbol];
  if (file) return recorded(file).bodyJson.quoteResponse.result[0];
  const q = structuredClone(recorded("quote-AAPL.json").bodyJson.quoteResponse.result[0]);
  const price = 10 + (hashOf(symbol) % 50000) / 100;
  Object.assign(q, {
    symbol,
    shortName: `${symbol} Holdings`,
    longName: `${symbol} Holdings Incorporated`,
    displayName: symbol,
    regularMarketPrice: price,
    regularMarketPreviousClose: Math.round(price * 98) / 100,
    regularMarketChange: Math.round(price * 2) / 100,
    regularMarketOpen: price,
    regularMarketDayLow: Math.round(price * 97) / 100,
    regularMarketDayHigh: Math.round(price * 103) / 100,
  });
  return q;
}

function chartOf(symbol, range, points) {
  if (symbol === "LUCYW") return recorded("chart-LUCYW-null-currency.json").bodyJson;
  const reply = structuredClone(recorded("chart-AAPL.json").bodyJson);
  const result = reply.chart.result[0];
  const count = points || (POINTS[range] ?? 100);
  const step = STEP[range] ?? 86400;
  const end = Math.floor(Date.now() / 1000 / step) * step;
  const base = quoteOf(symbol).regularMarketPrice;
  result.meta.symbol = symbol;
  result.meta.range = range;
  result.timestamp = [];
  const [open, high, low, close, volume] = [[], [], [], [], []];
  for (let i = 0; i < count; i++) {
    result.timestamp.push(end - (count - 1 - i) * step);
    // Unrounded, as the feed sends them; one sample without a close, as the feed has them.
    const c = base * (1 + Math.sin(i / 7) / 50) + 0.000000123;
    const o = base * (1 + Math.sin((i - 1) / 7) / 50) + 0.000000123;
    close.push(i === 3 ? null : c);
    open.push(i === 3 ? null : o);
    high.push(i === 3 ? null : Math.max(o, c) * 1.002);
    low.push(i === 3 ? null : Math.min(o, c) * 0.998);
    volume.push(i === 3 ? null : 1000 + i);
  }
  result.indicators = {
    quote: [{ open, high, low, close, volume }],
    adjclose: [{ adjclose: close }],
  };
  if (points) {
    // As compact as a valid chart gets: one close per time, in cents.
    for (let i = 0; i < count; i++)
      if (close[i] !== null) close[i] = Math.round(close[i] * 100) / 100;
    result.indicators = { quote: [{ close }] };
  }
  return reply;
}

function summaryOf(symbol, modules) {
  const all = {
    price: {
      ...recorded("quoteSummary-price-AAPL.json").bodyJson.quoteSummary.result[0].price,
      symbol,
      currency: quoteOf(symbol).currency,
    },
    summaryDetail: {
      ...recorded("quoteSummary-summaryDetail-AAPL.json").bodyJson.quoteSummary.result[0]
        .summaryDetail,
      currency: quoteOf(symbol).currency,
    },
    financialData: {
      maxAge: 86400,
      currentPrice: 333.69,
      targetHighPrice: 400,
      targetLowPrice: 250,
      targetMeanPrice: 350.5,
      recommendationMean: 2.1,
      numberOfAnalystOpinions: 41,
      totalRevenue: 416161005568,
      ebitda: 144748003328,
      grossMargins: 0.46905,
      operatingMargins: 0.31646,
      profitMargins: 0.26915,
      returnOnAssets: 0.24,
      returnOnEquity: 1.5,
      revenueGrowth: 0.096,
      earningsGrowth: 0.121,
      financialCurrency: "USD",
      x: "anything",
    },
    assetProfile: {
      sector: "Technology",
      industry: "Consumer Electronics",
      fullTimeEmployees: 166000,
      website: "https://www.apple.com",
      longBusinessSummary: `${symbol} designs and sells devices.`,
      companyOfficers: [{ name: "A. Person", title: "CEO" }],
    },
    defaultKeyStatistics: {
      enterpriseValue: 4900000000000,
      pegRatio: 2.5,
      priceToBook: 45.3,
      enterpriseToRevenue: 11.8,
      enterpriseToEbitda: 33.9,
      profitMargins: 0.26915,
      trailingEps: 8.81,
      forwardEps: 9.58,
      floatShares: 14500000000,
      sharesOutstanding: 14594180000,
      heldPercentInsiders: 0.017,
      heldPercentInstitutions: 0.63,
      shortPercentOfFloat: 0.008,
      shortRatio: 2.1,
      beta: 1.085,
      lastFiscalYearEnd: 1790726400,
    },
    recommendationTrend: {
      trend: [{ period: "0m", strongBuy: 7, buy: 21, hold: 12, sell: 1, strongSell: 0 }],
    },
  };
  const result = {};
  for (const m of modules) if (all[m]) result[m] = all[m];
  return { quoteSummary: { result: [result], error: null } };
}

// Stories whose links lead to the test pages on the publisher's port, for the article reader; two
// lead to the feed's own origin instead, which no article may reach.
function storiesOf(origin, feed) {
  const story = (uuid, link, title) => ({
    uuid,
    title,
    publisher: "Example Wire",
    link,
    providerPublishTime: 1779891780,
    type: "STORY",
  });
  const other = origin.replace("127.0.0.1", "localhost");
  return [
    story("page-boilerplate", `${origin}/articles/news-with-boilerplate.html`, "Chipmakers rally"),
    story("page-none", `${origin}/articles/no-article.html`, "Markets overview"),
    story("page-latin1", `${origin}/articles/non-utf8.html`, "La Bourse de Paris"),
    story("page-huge", `${origin}/articles/huge`, "A very long page"),
    story("page-slow", `${origin}/articles/slow`, "A page that never finishes"),
    story("page-missing", `${origin}/articles/missing`, "Gone"),
    story("page-pdf", `${origin}/articles/report.pdf`, "A report"),
    story(
      "page-redirected",
      `${origin}/articles/redirect?to=${encodeURIComponent(`${origin}/articles/news-with-boilerplate.html`)}`,
      "Moved",
    ),
    story(
      "page-private",
      `${other}/articles/news-with-boilerplate.html`,
      "Another host on this machine",
    ),
    story(
      "page-redirect-private",
      `${origin}/articles/redirect?to=${encodeURIComponent(`${other}/articles/news-with-boilerplate.html`)}`,
      "Moved inside",
    ),
    story("page-file", "file:///etc/passwd", "Not the web"),
    story("page-feed-origin", `${feed}/articles/news-with-boilerplate.html?at=feed`, "On the feed"),
    story(
      "page-redirect-feed",
      `${origin}/articles/redirect?to=${encodeURIComponent(`${feed}/articles/news-with-boilerplate.html?at=feed`)}`,
      "Moved onto the feed",
    ),
  ];
}

function newsOf(query, origin, feed) {
  if (query === "articles") return storiesOf(origin, feed);
  const file = SEARCH_FIXTURES[query.toUpperCase()] ?? "search-AAPL.json";
  // The recorded links lead to the real publishers; here they lead to a test page.
  return recorded(file).bodyJson.news.map((item, i) => ({
    ...item,
    link: `${origin}/articles/news-with-boilerplate.html?story=${i}`,
  }));
}

function searchOf(query, origin, feed, quotesCount, newsCount) {
  const file = SEARCH_FIXTURES[query.toUpperCase()];
  const reply = structuredClone(recorded(file ?? "search-AAPL.json").bodyJson);
  if (!file) {
    const symbol = query.trim().toUpperCase();
    reply.quotes = [
      {
        exchange: "NMS",
        shortname: `${symbol} Holdings`,
        quoteType: "EQUITY",
        symbol,
        index: "quotes",
        score: 20000,
        typeDisp: "Equity",
        longname: `${symbol} Holdings Incorporated`,
        isYahooFinance: true,
      },
      reply.quotes[reply.quotes.length - 1],
    ];
  }
  reply.quotes = reply.quotes.slice(0, quotesCount);
  reply.news = newsOf(query, origin, feed).slice(0, newsCount);
  return reply;
}

function cookiesOf(req) {
  const out = {};
  for (const part of (req.headers.cookie ?? "").split(";")) {
    const eq = part.indexOf("=");
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => resolve(body));
  });
}

export function startFakeUpstream() {
  const state = {
    requests: {},
    crumbsIssued: 0,
    crumb: null,
    quoteSymbols: [],
    arrivals: [],
    mode: {},
  };
  const sockets = new Set();
  let origin = "";
  let publisher = "";

  const send = (res, status, body, type = "application/json", headers = {}) => {
    if (res.destroyed) return;
    const text = typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    res.writeHead(status, { "content-type": type, ...headers });
    res.end(text);
  };

  const routes = async (req, res, url) => {
    const path = url.pathname;
    const q = url.searchParams;
    const cookies = cookiesOf(req);
    if (path.startsWith("/quote/")) {
      if (state.mode.consent && !cookies.GUCS) {
        const done = encodeURIComponent(`${origin}${path}`);
        const at = state.mode.consentOrigin || origin;
        return send(res, 307, "", "text/html", {
          location: `${at}/consent?brandType=nonEu&gcrumb=Xvxf4hA&done=${done}`,
        });
      }
      return send(res, 200, "<html><body>quote page</body></html>", "text/html", {
        "set-cookie": "A3=d=fake&S=1; Path=/; HttpOnly",
      });
    }
    if (path === "/consent" && req.method === "GET") {
      const done = q.get("done") ?? `${origin}/`;
      return send(
        res,
        200,
        `<html><body><form method="post" action="/consent">
        <input type="hidden" name="csrfToken" value="tok-123"><input type="hidden" name="done" value="${done}">
        <button type="submit" name="reject" value="reject">Reject all</button>
        <button type="submit" name="agree" value="agree">Accept all</button></form></body></html>`,
        "text/html",
      );
    }
    if (path === "/consent" && req.method === "POST") {
      const form = new URLSearchParams(await readBody(req));
      if (
        form.get("csrfToken") !== "tok-123" ||
        form.get("agree") !== "agree" ||
        form.has("reject")
      ) {
        return send(res, 400, "bad consent", "text/plain");
      }
      return send(res, 302, "", "text/html", {
        location: form.get("done"),
        "set-cookie": "GUCS=1; Path=/",
      });
    }
    if (path === "/v1/test/getcrumb") {
      if (!cookies.A3) return send(res, 401, "", "text/plain");
      if (!state.crumb) state.crumb = `crumb${++state.crumbsIssued}`;
      return send(res, 200, state.crumb, "text/plain;charset=utf-8");
    }
    const needsCrumb =
      path === "/v7/finance/quote" ||
      path.startsWith("/v10/") ||
      path.startsWith("/v1/finance/screener");
    if (needsCrumb && (!cookies.A3 || !state.crumb || q.get("crumb") !== state.crumb)) {
      return send(res, 401, {
        finance: { result: null, error: { code: "Unauthorized", description: "Invalid Crumb" } },
      });
    }
    if (path === "/v7/finance/quote") {
      const symbols = (q.get("symbols") ?? "").split(",").filter(Boolean);
      state.quoteSymbols.push(symbols);
      const result = symbols
        .filter((s) => !isUnknown(s.toUpperCase()) && !isMissing(state.mode, s.toUpperCase()))
        .map((s) => quoteOf(s.toUpperCase()));
      return send(res, 200, { quoteResponse: { result, error: null } });
    }
    if (path.startsWith("/v8/finance/chart/")) {
      const symbol = decodeURIComponent(path.slice("/v8/finance/chart/".length)).toUpperCase();
      if (isUnknown(symbol) || isMissing(state.mode, symbol))
        return send(res, 404, {
          chart: {
            result: null,
            error: { code: "Not Found", description: "No data found, symbol may be delisted" },
          },
        });
      const chart = chartOf(symbol, q.get("range") ?? "1y", state.mode.chartPoints);
      if (state.mode.chartSymbol) chart.chart.result[0].meta.symbol = state.mode.chartSymbol;
      return send(res, 200, chart);
    }
    if (path.startsWith("/v10/finance/quoteSummary/")) {
      const symbol = decodeURIComponent(
        path.slice("/v10/finance/quoteSummary/".length),
      ).toUpperCase();
      if (isUnknown(symbol) || isMissing(state.mode, symbol))
        return send(res, 404, {
          quoteSummary: {
            result: null,
            error: { code: "Not Found", description: `Quote not found for symbol: ${symbol}` },
          },
        });
      return send(res, 200, summaryOf(symbol, (q.get("modules") ?? "").split(",")));
    }
    if (path === "/v1/finance/search") {
      return send(
        res,
        200,
        searchOf(
          q.get("q") ?? "",
          publisher,
          origin,
          Number(q.get("quotesCount") ?? 6),
          Number(q.get("newsCount") ?? 4),
        ),
      );
    }
    if (path === "/v1/finance/screener/predefined/saved") {
      const id = q.get("scrIds");
      if (!["day_gainers", "day_losers", "most_actives"].includes(id))
        return send(res, 400, { finance: { result: null, error: { code: "Bad Request" } } });
      return send(res, 200, recorded(`screener-${id}.json`).bodyJson);
    }
    if (path === "/articles/huge") {
      // The story first, then far more page than the relay reads.
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.write(
        readFileSync(join(pages, "news-with-boilerplate.html"), "utf8").replace(
          "</body></html>",
          "",
        ),
      );
      const filler = `<div class="promo"><a href="/x">${"more ".repeat(200)}</a></div>\n`;
      for (let i = 0; i < 8000 && !res.destroyed; i++) {
        if (!res.write(filler)) await new Promise((resolve) => res.once("drain", resolve));
      }
      return res.end("</body></html>");
    }
    if (path === "/articles/slow") {
      res.writeHead(200, { "content-type": "text/html" });
      res.write("<html><body><p>The first words of a page that never ends");
      return; // never finished; the relay's time bound must end it
    }
    if (path === "/articles/redirect")
      return send(res, 302, "", "text/html", { location: q.get("to") });
    if (path === "/articles/report.pdf") return send(res, 200, "%PDF-1.4", "application/pdf");
    if (path.startsWith("/articles/") && path.endsWith(".html")) {
      const name = path.slice("/articles/".length);
      if (!/^[a-z0-9-]+\.html$/.test(name)) return send(res, 404, "no", "text/plain");
      try {
        // Served without a charset: the Latin-1 page says its own in a meta tag.
        return send(res, 200, readFileSync(join(pages, name)), "text/html");
      } catch {
        return send(res, 404, "no", "text/plain");
      }
    }
    return send(res, 404, "<html><body>Not found</body></html>", "text/html");
  };

  const handle = async (req, res) => {
    const url = new URL(req.url, origin);
    if (url.pathname.startsWith("/__fake/")) {
      if (url.pathname === "/__fake/stats")
        return send(res, 200, {
          requests: state.requests,
          crumbsIssued: state.crumbsIssued,
          quoteSymbols: state.quoteSymbols,
          arrivals: state.arrivals,
          publisher,
        });
      if (url.pathname === "/__fake/reset") {
        Object.assign(state, {
          requests: {},
          crumbsIssued: 0,
          crumb: null,
          quoteSymbols: [],
          arrivals: [],
          mode: {},
        });
        return send(res, 200, {});
      }
      if (url.pathname === "/__fake/mode") {
        const mode = JSON.parse((await readBody(req)) || "{}");
        if (mode.expireCrumb) state.crumb = null;
        delete mode.expireCrumb;
        state.mode = mode;
        return send(res, 200, {});
      }
      return send(res, 404, {});
    }
    state.requests[url.pathname] = (state.requests[url.pathname] ?? 0) + 1;
    state.arrivals.push(performance.now());
    const mode = state.mode;
    const applies = !mode.path || url.pathname.startsWith(mode.path);
    if (applies && mode.delayMs) await new Promise((resolve) => setTimeout(resolve, mode.delayMs));
    if (applies && mode.hangUp) return req.socket.destroy();
    if (applies && mode.endless) {
      // Small objects without end, up to a bound so that a reader that never stops still does.
      res.writeHead(200, { "content-type": "application/json" });
      res.write('{"quoteResponse":{"result":[');
      const chunk = "{},".repeat(20000);
      for (let sent = 0; sent < 256 << 20 && !res.destroyed; sent += chunk.length) {
        if (!res.write(chunk)) await new Promise((resolve) => res.once("drain", resolve));
      }
      return res.end("{}]}}");
    }
    if (applies && mode.status) {
      const asked = mode.retryAfter ? { "retry-after": String(mode.retryAfter) } : {};
      if (mode.status === 429) {
        const r = recorded("getCrumb-getcrumb.json");
        return send(res, 429, r.bodyText, r.headers["content-type"], asked);
      }
      return send(
        res,
        mode.status,
        "<html><body>upstream trouble: secret internals</body></html>",
        "text/html",
        asked,
      );
    }
    try {
      await routes(req, res, url);
    } catch (e) {
      send(res, 500, String(e), "text/plain");
    }
  };
  const servers = [createServer(handle), createServer(handle)];
  for (const server of servers) {
    server.on("connection", (socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
  }
  const listen = (server) =>
    new Promise((resolve) =>
      server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`)),
    );

  return Promise.all(servers.map(listen)).then(([feed, pages]) => {
    origin = feed;
    publisher = pages;
    return {
      origin,
      publisher,
      close: () =>
        Promise.all(
          servers.map(
            (server) =>
              new Promise((done) => {
                for (const s of sockets) s.destroy();
                server.close(() => done());
              }),
          ),
        ).then(() => undefined),
    };
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fake = await startFakeUpstream();
  console.log(`fake upstream listening on ${fake.origin}`);
}
