import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  ApiError,
  TransportError,
  addHolding,
  addWatchlistItem,
  apiRequest,
  fetchArticle,
  fetchChart,
  fetchChartAnswer,
  fetchCurrentUser,
  fetchHoldings,
  fetchMoverList,
  fetchMovers,
  fetchNews,
  fetchQuote,
  fetchQuoteAnswer,
  fetchQuotes,
  fetchSummary,
  fetchWatchlistItems,
  hasQuote,
  registerAccount,
  removeHolding,
  removeWatchlistItem,
  requestToken,
  searchSymbols,
} from "./api";
import { setHostForTests } from "./host";
import { type Answer, type TestHost, installTestHost, jsonReply, pathOf, reply } from "./testHost";

let host: TestHost;
beforeEach(() => {
  host = installTestHost();
  host.answer = () => jsonReply(200, {});
});
afterEach(() => setHostForTests(null));

function parserMessage(text: string): string {
  try {
    JSON.parse(text);
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error("parsed");
}

describe("request URLs", () => {
  it.each<[string, () => Promise<unknown>, string, string]>([
    ["fetchQuote", () => fetchQuote("BRK/B"), "GET", "/api/quote/BRK%2FB"],
    [
      "fetchQuotes",
      () => fetchQuotes(["^GSPC", "CL=F"]),
      "GET",
      "/api/quote/batch?symbols=%5EGSPC,CL%3DF",
    ],
    [
      "fetchQuotes keeps order and repeats",
      () => fetchQuotes(["b", "A", "b"]),
      "GET",
      "/api/quote/batch?symbols=b,A,b",
    ],
    ["fetchChart", () => fetchChart("BRK.B", "1mo"), "GET", "/api/quote/BRK.B/chart?range=1mo"],
    ["fetchSummary", () => fetchSummary("^DJI"), "GET", "/api/quote/%5EDJI/summary"],
    ["searchSymbols untrimmed", () => searchSymbols(" nv"), "GET", "/api/search?q=%20nv"],
    ["searchSymbols non-ASCII", () => searchSymbols("é&"), "GET", "/api/search?q=%C3%A9%26"],
    ["fetchMovers defaults", () => fetchMovers(), "GET", "/api/movers?type=day_gainers&count=10"],
    [
      "fetchMovers",
      () => fetchMovers("most_actives", 5),
      "GET",
      "/api/movers?type=most_actives&count=5",
    ],
    ["fetchNews defaults", () => fetchNews(), "GET", "/api/news?q=stock%20market&limit=20"],
    ["fetchNews", () => fetchNews("NVDA", 4), "GET", "/api/news?q=NVDA&limit=4"],
    ["fetchArticle", () => fetchArticle("a b/c"), "GET", "/api/news/article/a%20b%2Fc"],
    ["requestToken", () => requestToken("a@b.c", "pw"), "POST", "/api/auth/token"],
    ["registerAccount", () => registerAccount("a@b.c", "pw"), "POST", "/api/register"],
    ["fetchCurrentUser", () => fetchCurrentUser(), "GET", "/api/auth/me"],
    ["fetchWatchlistItems", () => fetchWatchlistItems(), "GET", "/api/watchlist/items"],
    ["addWatchlistItem", () => addWatchlistItem("AAPL"), "POST", "/api/watchlist/items"],
    [
      "removeWatchlistItem",
      () => removeWatchlistItem("A&B=C"),
      "DELETE",
      "/api/watchlist/items?symbol=A%26B%3DC",
    ],
    ["fetchHoldings", () => fetchHoldings(), "GET", "/api/portfolio/holdings"],
    ["removeHolding number", () => removeHolding(42), "DELETE", "/api/portfolio/holdings?id=42"],
    [
      "removeHolding text",
      () => removeHolding("x 1"),
      "DELETE",
      "/api/portfolio/holdings?id=x%201",
    ],
  ])("%s", async (_, call, method, path) => {
    await call();
    expect(host.requests).toHaveLength(1);
    expect(host.requests[0].method).toBe(method);
    expect(pathOf(host.requests[0])).toBe(path);
  });

  it.each<[string, () => Promise<unknown>]>([
    ["fetchQuotes of no symbols", () => fetchQuotes([])],
    ["searchSymbols of the empty query", () => searchSymbols("")],
    ["searchSymbols of white space", () => searchSymbols("   \t")],
  ])("%s yields an empty list without a request", async (_, call) => {
    expect(await call()).toEqual([]);
    expect(host.requests).toHaveLength(0);
  });

  it("builds on the origin stored at the moment of the call, one trailing slash removed", async () => {
    host.store.set("tarnvale:settings", '{"apiBase":"http://localhost:3000/"}');
    await fetchMovers();
    expect(host.requests[0].url).toBe("http://localhost:3000/api/movers?type=day_gainers&count=10");
  });
});

describe("headers and bodies", () => {
  it.each<[string, string | undefined, () => Promise<unknown>, [string, string][]]>([
    ["a GET", "tok", () => fetchQuote("AAPL"), []],
    ["a DELETE with a token", "tok", () => removeHolding(1), [["authorization", "Bearer tok"]]],
    ["an account read without a token", undefined, () => fetchHoldings(), []],
    ["an account read with the empty token", "", () => fetchCurrentUser(), []],
    [
      "sign-in, never with the token",
      "tok",
      () => requestToken("a@b.c", "pw"),
      [["content-type", "application/json"]],
    ],
    [
      "an account write",
      "tok",
      () => addWatchlistItem("AAPL"),
      [
        ["content-type", "application/json"],
        ["authorization", "Bearer tok"],
      ],
    ],
  ])("%s", async (_, token, call, headers) => {
    if (token !== undefined) host.store.set("tarnvale:token", token);
    await call();
    expect(host.requests[0].headers).toEqual(headers);
  });

  it.each<[string, () => Promise<unknown>, string | null]>([
    ["a GET has no body", () => fetchHoldings(), null],
    ["a DELETE has no body", () => removeWatchlistItem("AAPL"), null],
    [
      "sign-in",
      () => requestToken("a@b.c", "p\u00e4ss"),
      '{"email":"a@b.c","password":"p\u00e4ss"}',
    ],
    [
      "registration without a name",
      () => registerAccount("a@b.c", "pw"),
      '{"email":"a@b.c","password":"pw"}',
    ],
    [
      "registration with a name",
      () => registerAccount("a@b.c", "pw", "Ann"),
      '{"email":"a@b.c","password":"pw","name":"Ann"}',
    ],
    ["a watchlist symbol", () => addWatchlistItem("BRK-B"), '{"symbol":"BRK-B"}'],
    [
      "a holding as given",
      () =>
        addHolding({
          symbol: "AAPL",
          shares: 1.5,
          costBasis: 0,
          purchasedAt: "2024-03-05T00:00:00.000Z",
        }),
      '{"symbol":"AAPL","shares":1.5,"costBasis":0,"purchasedAt":"2024-03-05T00:00:00.000Z"}',
    ],
  ])("%s", async (_, call, body) => {
    await call();
    expect(host.requests[0].body).toBe(body);
  });

  it("apiRequest treats a null body as no body", async () => {
    await apiRequest("/api/x", { method: "POST", body: null });
    expect(host.requests[0]).toMatchObject({ method: "POST", headers: [], body: null });
  });
});

describe("failures of account operations", () => {
  it.each<[string, Answer, string]>([
    [
      "a status with the service's error text",
      jsonReply(500, { error: "upstream" }),
      "500 Internal Server Error \u2014 upstream",
    ],
    ["a status with a body that is not JSON", reply(401, "<html>"), "401 Unauthorized"],
    ["a status with an empty body", reply(404, ""), "404 Not Found"],
    ["a status without a body", reply(404, null), "404 Not Found"],
    ["an empty error text", jsonReply(409, { error: "" }), "409 Conflict"],
    ["an error field that is not text", jsonReply(400, { error: { code: 1 } }), "400 Bad Request"],
    ["a status below 200", reply(101, null), "101 "],
    ["a redirect status", jsonReply(302, {}), "302 "],
  ])("%s gives an ApiError", async (_, answer, message) => {
    host.answer = () => answer;
    const failure = fetchHoldings();
    await expect(failure).rejects.toBeInstanceOf(ApiError);
    await expect(failure).rejects.toThrow(new ApiError(message));
  });

  it.each<[string, Answer, string]>([
    ["an empty success body", reply(200, ""), ""],
    ["a success body that is not JSON", reply(200, "OK"), "OK"],
    ["a 204 without a body", reply(204, null), ""],
  ])(
    "%s fails with the parser's message, even where the reply is dropped",
    async (_, answer, text) => {
      host.answer = () => answer;
      await expect(addWatchlistItem("AAPL")).rejects.toThrow(new SyntaxError(parserMessage(text)));
    },
  );

  it("a refused or failed host call fails without a message", async () => {
    host.answer = () =>
      new Error("url not allowed on the configured scope: http://svc.test/api/auth/token");
    const failure = requestToken("a@b.c", "pw");
    await expect(failure).rejects.toBeInstanceOf(TransportError);
    await expect(failure).rejects.toHaveProperty("message", "");
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ["fetchWatchlistItems", () => fetchWatchlistItems(), "items"],
    ["fetchHoldings", () => fetchHoldings(), "holdings"],
  ])(
    "%s fails on the JSON null and yields an empty list for a missing field",
    async (_, call, name) => {
      host.answer = () => reply(200, "null");
      await expect(call()).rejects.toThrow();
      host.answer = () => jsonReply(200, { [name]: null });
      expect(await call()).toEqual([]);
      host.answer = () => jsonReply(200, { [name]: [{ symbol: "AAPL", extra: 1 }] });
      expect(await call()).toEqual([{ symbol: "AAPL", extra: 1 }]);
    },
  );

  it("passes the whole reply of sign-in and registration on unchanged", async () => {
    const auth = { token: "t", user: { email: "a@b.c", id: 7 } };
    host.answer = () => jsonReply(200, auth);
    expect(await requestToken("a@b.c", "pw")).toEqual(auth);
    expect(await registerAccount("a@b.c", "pw", "A")).toEqual(auth);
  });
});

describe("reads that tell an unknown symbol from a failed request", () => {
  const unknown = null;
  const failed = undefined;
  it.each<[string, () => Answer, unknown, unknown]>([
    ["a quote", () => jsonReply(200, { quote: { symbol: "AAPL" } }), { symbol: "AAPL" }, "points"],
    ["a 404", () => jsonReply(404, { error: "Unknown symbol: AAPL" }), unknown, failed],
    ["a reply without a quote", () => jsonReply(200, { quote: null }), unknown, []],
    ["a 503", () => jsonReply(503, { error: "down" }), failed, failed],
    ["a refused URL", () => new Error("url not allowed on the configured scope"), failed, failed],
    ["a body that is not JSON", () => reply(200, "<html>"), failed, failed],
  ])("read %s", async (_, answer, quote, chart) => {
    host.answer = answer;
    expect(await fetchQuoteAnswer("AAPL")).toEqual(quote);
    if (chart === "points") return;
    expect(await fetchChartAnswer("AAPL", "1d")).toEqual(chart);
  });
});

describe("reads that tell a failure from an answer", () => {
  it.each<[string, () => Answer, boolean | undefined]>([
    ["a quote with a price", () => jsonReply(200, { quote: { regularMarketPrice: 1 } }), true],
    ["a quote without a price", () => jsonReply(200, { quote: { symbol: "X" } }), false],
    ["no quote field", () => jsonReply(200, {}), false],
    ["a 404", () => jsonReply(404, { error: "Unknown symbol: X" }), false],
    ["a 503", () => jsonReply(503, { error: "down" }), undefined],
    ["a refused URL", () => new Error("url not allowed"), undefined],
    ["a body that is not JSON", () => reply(200, "<html>"), undefined],
  ])("hasQuote after %s gives %s", async (_, answer, known) => {
    host.answer = answer;
    expect(await hasQuote("X")).toBe(known);
  });

  it("fetchMoverList is absent on a failure and the list on an answer", async () => {
    host.answer = () => jsonReply(500, {});
    expect(await fetchMoverList()).toBeUndefined();
    host.answer = () => jsonReply(200, { items: [] });
    expect(await fetchMoverList()).toEqual([]);
  });
});

describe("market reads never fail", () => {
  const reads: [string, () => Promise<unknown>, unknown][] = [
    ["fetchQuote", () => fetchQuote("AAPL"), undefined],
    ["fetchQuotes", () => fetchQuotes(["AAPL"]), []],
    ["fetchChart", () => fetchChart("AAPL", "1d"), []],
    ["fetchSummary", () => fetchSummary("AAPL"), undefined],
    ["searchSymbols", () => searchSymbols("nv"), []],
    ["fetchMovers", () => fetchMovers(), []],
    ["fetchNews", () => fetchNews(), []],
    ["fetchArticle", () => fetchArticle("u1"), undefined],
    ["fetchCurrentUser", () => fetchCurrentUser(), undefined],
  ];
  const failures: [string, () => Answer][] = [
    ["a 404", () => jsonReply(404, { error: "not found" })],
    [
      "a 503 while the market feed is out",
      () => jsonReply(503, { error: "The market feed is unavailable; try again" }),
    ],
    ["a 500 without a body", () => reply(500, null)],
    ["a refused URL", () => new Error("url not allowed on the configured scope")],
    ["a body that is not JSON", () => reply(200, "<html>")],
    ["the JSON null", () => reply(200, "null")],
  ];

  it.each(reads)("%s yields its empty result on every failure", async (_, read, empty) => {
    for (const [, answer] of failures) {
      host.answer = answer;
      expect(await read()).toEqual(empty);
    }
  });

  it.each(reads.filter(([name]) => name !== "fetchArticle"))(
    "%s yields its empty result when the field is missing or null",
    async (_, read, empty) => {
      host.answer = () => jsonReply(200, { other: 1 });
      expect(await read()).toEqual(empty);
      host.answer = () =>
        reply(
          200,
          '{"quote":null,"quotes":null,"points":null,"summary":null,"results":null,"items":null,"user":null}',
        );
      expect(await read()).toEqual(empty);
    },
  );

  it.each<[string, () => Promise<unknown>, unknown]>([
    ["fetchQuote", () => fetchQuote("AAPL"), { quote: { symbol: "AAPL", x: [1] } }],
    ["fetchQuotes", () => fetchQuotes(["AAPL"]), { quotes: [{ symbol: "AAPL" }] }],
    ["fetchChart", () => fetchChart("AAPL", "1d"), { points: [{ t: 1, c: null }] }],
    ["fetchSummary", () => fetchSummary("AAPL"), { summary: { financialData: {} } }],
    ["searchSymbols", () => searchSymbols("nv"), { results: [{ symbol: "NVDA" }] }],
    ["fetchMovers", () => fetchMovers(), { items: [{ symbol: "X" }] }],
    ["fetchNews", () => fetchNews(), { items: [{ uuid: "u" }] }],
    ["fetchCurrentUser", () => fetchCurrentUser(), { user: { email: "a@b.c" } }],
  ])("%s completes with the named field as sent", async (_, read, body) => {
    host.answer = () => jsonReply(200, body);
    expect(await read()).toEqual(Object.values(body as object)[0]);
  });

  it("fetchArticle completes with the whole reply", async () => {
    const payload = { item: { uuid: "u1" }, article: { ok: false, reason: "fetch" } };
    host.answer = () => jsonReply(200, payload);
    expect(await fetchArticle("u1")).toEqual(payload);
  });
});
