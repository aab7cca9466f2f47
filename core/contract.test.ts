// The service client against the real service binary on a loopback port, through the
// plain-browser host: proves that client and service speak the same protocol.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  ApiError,
  addHolding,
  addWatchlistItem,
  fetchArticle,
  fetchChart,
  fetchCurrentUser,
  fetchHoldings,
  fetchMovers,
  fetchNews,
  fetchMarketSource,
  fetchQuote,
  fetchQuoteAnswer,
  fetchQuotes,
  fetchSummary,
  fetchSyncedAlerts,
  fetchWatchlistItems,
  registerAccount,
  removeHolding,
  removeWatchlistItem,
  requestToken,
  searchSymbols,
} from "./api";
import { type Alert, conditionText, createAlert, deleteAlert, loadAlerts } from "./alerts";
import {
  addTransaction,
  createPortfolio,
  deletePortfolio,
  deleteTransaction,
  fetchPortfolios,
  fetchPositions,
  fetchTransactions,
  importTransactions,
  newImportId,
  renamePortfolio,
  replaceTransaction,
  type NewTransaction,
  type Position,
} from "./ledger";
import { checkRows, ownFormatMapping, readCsv, writeLedgerCsv } from "./ledgerCsv";
import { alertSyncFailedAt, syncAlerts } from "./alertSync";
import { startFakeUpstream, type FakeUpstream } from "../service/tests/fake_upstream.mjs";
import { setHostForTests } from "./host";
import { rawNumber } from "./records";
import { normaliseSymbol } from "./symbol";

const explicit = process.env.TARNVALE_SERVICE;
const binary = explicit ?? resolve(__dirname, "../build/test/tarnvale-service");
// The Makefile always names the binary; a bare `vitest` run without a built service skips.
const available = explicit !== undefined || existsSync(binary);

type Market = "simulated" | "upstream";

let service: ChildProcess | undefined;
let feed: FakeUpstream | undefined;
let folder = "";
let origin = "";

// The upstream relay answers from a loopback stand-in for the market feed that replays
// recorded replies, so both markets are held to the same contract.
async function startService(market: Market): Promise<string> {
  folder = mkdtempSync(join(tmpdir(), "tarnvale-contract-"));
  const upstream: string[] = [];
  if (market === "upstream") {
    feed = await startFakeUpstream();
    upstream.push("--upstream-base", feed.origin, "--upstream-rate", "200");
  }
  const child = spawn(
    binary,
    [
      ...["--listen", "127.0.0.1:0"],
      ...["--db", `sqlite:${join(folder, "service.db")}`],
      ...["--market", market],
      ...upstream,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  service = child;
  return new Promise((resolveOrigin, reject) => {
    let output = "";
    const onData = (chunk: Buffer) => {
      output += chunk.toString();
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (match) resolveOrigin(match[1]);
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`service exited with ${code}: ${output}`)));
  });
}

function useToken(token: string | undefined): void {
  if (token === undefined) localStorage.removeItem("tarnvale:token");
  else localStorage.setItem("tarnvale:token", token);
}

async function newAccount(label: string): Promise<string> {
  const email = `${label}-${Date.now()}@example.com`;
  const reply = await registerAccount(email, "correct horse 1", label);
  useToken(reply.token);
  return reply.token;
}

describe.skipIf(!available).each<Market>(["simulated", "upstream"])(
  "client against the real service with the %s market",
  (market) => {
    beforeAll(async () => {
      origin = await startService(market);
    }, 20_000);

    afterAll(async () => {
      service?.kill();
      await feed?.close();
      feed = undefined;
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    beforeEach(() => {
      setHostForTests(null);
      localStorage.clear();
      localStorage.setItem("tarnvale:settings", JSON.stringify({ apiBase: `${origin}/` }));
    });

    describe("market reads", () => {
      it("says which market it serves", async () => {
        expect(await fetchMarketSource()).toBe(market);
      });

      it("quotes one symbol, and yields absent for an unknown one", async () => {
        const quote = await fetchQuote("AAPL");
        expect(quote?.symbol).toBe("AAPL");
        expect(typeof quote?.regularMarketPrice).toBe("number");
        expect(await fetchQuote("NO-SUCH-SYMBOL-XYZ")).toBeUndefined();
      });

      it("batches symbols that need encoding, each as requested, unknown ones left out", async () => {
        const quotes = await fetchQuotes(["^GSPC", "CL=F", "msft", "NO-SUCH-SYMBOL-XYZ"]);
        expect(quotes.map((q) => q.symbol).sort()).toEqual(["CL=F", "^GSPC", "msft"].sort());
        for (const quote of quotes) expect(typeof quote.regularMarketPrice).toBe("number");
      });

      it.each(["1d", "5d", "1mo", "6mo", "1y", "5y", "max"] as const)(
        "charts the range %s oldest first, one point per time",
        async (range) => {
          const points = await fetchChart("BRK-B", range);
          expect(points.length).toBeGreaterThan(1);
          for (let i = 1; i < points.length; i++) {
            expect(points[i].t).toBeGreaterThan(points[i - 1].t);
          }
        },
      );

      // Each spelling is read by the rule the client keeps too: the service must find what the
      // client would send, and refuse what the client refuses, whichever market answers.
      it.each([
        ["AAPL", "AAPL"],
        ["  aapl\t", "AAPL"],
        ["Msft", "MSFT"],
        ["brk-b", "BRK-B"],
        ["BRK.B", "BRK.B"],
        ["^gspc", "^GSPC"],
        [" EURUSD=X ", "EURUSD=X"],
        ["A".repeat(33), undefined],
        ["AA\u0001PL", undefined],
        ["AAPL,MSFT", undefined],
      ])("reads the spelling %j as %j", async (spelling, symbol) => {
        expect(normaliseSymbol(spelling)).toBe(symbol);
        const answer = await fetchQuoteAnswer(spelling);
        if (symbol === undefined) expect(answer ?? undefined).toBeUndefined();
        else expect(typeof answer?.regularMarketPrice).toBe("number");
      });

      it("summarises a symbol with numbers readable through rawNumber", async () => {
        const summary = await fetchSummary("AAPL");
        expect(summary).toBeTypeOf("object");
        const cap = rawNumber(summary?.summaryDetail?.marketCap);
        expect(cap === undefined || Number.isFinite(cap)).toBe(true);
        expect(await fetchSummary("NO-SUCH-SYMBOL-XYZ")).toBeUndefined();
      });

      it("searches by typed text", async () => {
        const results = await searchSymbols("nvda");
        expect(results.map((r) => r.symbol)).toContain("NVDA");
      });

      it.each(["day_gainers", "day_losers", "most_actives"] as const)(
        "lists movers of %s",
        async (type) => {
          const movers = await fetchMovers(type, 10);
          expect(movers.length).toBeGreaterThan(0);
          expect(movers.length).toBeLessThanOrEqual(10);
          for (const mover of movers) expect(typeof mover.symbol).toBe("string");
        },
      );

      it("lists news within the limit and reads an article", async () => {
        const news = await fetchNews();
        expect(news.length).toBeGreaterThan(0);
        expect(news.length).toBeLessThanOrEqual(20);
        expect((await fetchNews("AAPL", 4)).length).toBeLessThanOrEqual(4);
        const payload = await fetchArticle(news[0].uuid);
        expect(payload?.item.uuid).toBe(news[0].uuid);
        expect(typeof payload?.article.ok).toBe("boolean");
        expect(await fetchArticle("no-such-story")).toBeUndefined();
      });
    });

    describe("accounts", () => {
      it("registers, signs in and reports the account", async () => {
        const email = `ann-${Date.now()}@example.com`;
        const registered = await registerAccount(email, "correct horse 1", "Ann");
        expect(registered.token).toBeTypeOf("string");
        expect(registered.user).toMatchObject({ email, name: "Ann" });

        const signedIn = await requestToken(email, "correct horse 1");
        expect(signedIn.user.email).toBe(email);
        useToken(signedIn.token);
        expect((await fetchCurrentUser())?.email).toBe(email);

        useToken("not-a-token");
        expect(await fetchCurrentUser()).toBeUndefined();
      });

      it("registers without a name", async () => {
        const reply = await registerAccount(
          `nameless-${Date.now()}@example.com`,
          "correct horse 1",
        );
        expect(reply.user.email).toMatch(/^nameless-/);
      });

      it("answers refusals with a status, its reason phrase and the service's text", async () => {
        const email = `bob-${Date.now()}@example.com`;
        await registerAccount(email, "correct horse 1");
        const failures: [() => Promise<unknown>, RegExp][] = [
          [() => requestToken(email, "wrong password"), /^401 Unauthorized \u2014 \S/],
          [() => registerAccount(email, "correct horse 1"), /^409 Conflict \u2014 \S/],
          [() => fetchHoldings(), /^401 Unauthorized \u2014 \S/],
          [() => fetchWatchlistItems(), /^401 Unauthorized \u2014 \S/],
        ];
        for (const [call, message] of failures) {
          const failure = call();
          await expect(failure).rejects.toBeInstanceOf(ApiError);
          await expect(failure).rejects.toThrow(message);
        }
      });

      it("adds, lists and removes watchlist items", async () => {
        await newAccount("watcher");
        await addWatchlistItem("AAPL");
        await addWatchlistItem("BRK.B");
        expect((await fetchWatchlistItems()).map((item) => item.symbol)).toEqual(
          expect.arrayContaining(["AAPL", "BRK.B"]),
        );
        await removeWatchlistItem("BRK.B");
        const left = (await fetchWatchlistItems()).map((item) => item.symbol);
        expect(left).toContain("AAPL");
        expect(left).not.toContain("BRK.B");
      });

      it("adds, lists and removes holdings", async () => {
        await newAccount("holder");
        await addHolding({
          symbol: "NVDA",
          shares: 2.5,
          costBasis: 101.25,
          purchasedAt: "2024-03-05T00:00:00.000Z",
        });
        const holdings = await fetchHoldings();
        expect(holdings).toHaveLength(1);
        expect(holdings[0]).toMatchObject({ symbol: "NVDA", shares: 2.5, costBasis: 101.25 });
        await removeHolding(holdings[0].id);
        expect(await fetchHoldings()).toEqual([]);
      });

      it("keeps a ledger in two portfolios, and its CSV imported elsewhere gives the same positions", async () => {
        await newAccount("ledger");
        const [main] = await fetchPortfolios();
        expect(main.name).toBe("Main");
        const other = await createPortfolio("Pension");
        const trade = (fields: Partial<NewTransaction>): NewTransaction => ({
          type: "buy",
          date: "2024-01-02",
          symbol: "AAPL",
          currency: "USD",
          ...fields,
        });
        await addTransaction(main.id, trade({ quantity: 10, price: 100, fee: 1, note: 'a, "b"' }));
        await addTransaction(main.id, trade({ date: "2024-02-01", quantity: 30, price: 120 }));
        const sale = await addTransaction(
          main.id,
          trade({ type: "sell", date: "2024-03-01", quantity: 10, price: 130, fee: 1 }),
        );
        await addTransaction(
          main.id,
          trade({ type: "dividend", date: "2024-03-15", quantity: 30, price: 0.25 }),
        );
        await addTransaction(main.id, trade({ type: "split", date: "2024-04-01", ratio: 2 }));
        await addTransaction(main.id, trade({ type: "fee", date: "2024-04-02", amount: 3 }));
        await addTransaction(other.id, trade({ symbol: "MSFT", quantity: 1, price: 300 }));

        // 40 at an average of 115; 10 sold at 130 realise 150; 30 at 115 split 2:1 are 60 at 57.5.
        const expected: Position = {
          symbol: "AAPL",
          currency: "USD",
          quantity: 60,
          averageCost: 57.5,
          cost: 3450,
          realised: 150,
          dividends: 7.5,
          fees: 5,
        };
        expect(await fetchPositions(main.id)).toEqual([expected]);
        expect((await fetchPositions()).map((p) => p.symbol)).toEqual(["AAPL", "MSFT"]);
        await expect(
          addTransaction(
            main.id,
            trade({ type: "sell", date: "2024-05-01", quantity: 61, price: 1 }),
          ),
        ).rejects.toThrow(
          "409 Conflict \u2014 Cannot sell 61 AAPL on 2024-05-01: only 60 held then",
        );

        const csv = writeLedgerCsv(await fetchTransactions(main.id));
        const read = readCsv(csv);
        if ("error" in read) throw new Error(read.error);
        const mapping = ownFormatMapping(read.header);
        if (!mapping) throw new Error("the export is not in the program's format");
        const checked = checkRows(read, mapping);
        expect(checked.bad).toEqual([]);
        const copy = await createPortfolio("Copy");
        const id = newImportId();
        const rows = checked.transactions.map((row) => row.transaction);
        expect(await importTransactions(copy.id, id, rows)).toEqual({
          imported: 6,
          repeated: false,
        });
        expect(await importTransactions(copy.id, id, rows)).toEqual({
          imported: 6,
          repeated: true,
        });
        expect(await fetchPositions(copy.id)).toEqual([expected]);
        expect((await fetchTransactions(copy.id))[0].note).toBe('a, "b"');

        await expect(
          importTransactions(copy.id, newImportId(), [rows[0], { ...rows[1], quantity: -1 }]),
        ).rejects.toThrow("400 Bad Request \u2014 Row 2: quantity must be greater than 0");
        await replaceTransaction(
          sale.id,
          trade({ type: "sell", date: "2024-03-01", quantity: 40, price: 130 }),
        );
        expect((await fetchPositions(main.id))[0].quantity).toBe(0);
        await deleteTransaction(sale.id);
        expect((await fetchPositions(main.id))[0].quantity).toBe(80);
        expect((await renamePortfolio(other.id, "Retirement")).name).toBe("Retirement");
        await deletePortfolio(copy.id);
        expect((await fetchPortfolios()).map((p) => p.name)).toEqual(["Main", "Retirement"]);
      });

      it("carries alerts from one machine to another and back, nothing lost at sign-in", async () => {
        // Each machine is its own store; the account is the service's.
        const email = `alerter-${Date.now()}@example.com`;
        const { token, user } = await registerAccount(email, "correct horse 1", "Alerter");
        const first = new Map<string, string>();
        const second = new Map<string, string>();
        let shown = first;
        const use = (machine: Map<string, string>) => {
          shown.clear();
          for (let i = 0; i < localStorage.length; i++) {
            const key = localStorage.key(i) ?? "";
            shown.set(key, localStorage.getItem(key) ?? "");
          }
          localStorage.clear();
          for (const [key, value] of machine) localStorage.setItem(key, value);
          shown = machine;
        };
        const signIn = () => {
          useToken(token);
          localStorage.setItem("tarnvale:user", JSON.stringify(user));
        };
        const kept = () => loadAlerts().map((alert) => `${alert.symbol} ${conditionText(alert)}`);

        signIn();
        createAlert("aapl", "crossesAbove", 300, 304);
        createAlert("nvda", "moves", 3);
        await syncAlerts();
        expect(alertSyncFailedAt()).toBeUndefined();

        use(second);
        localStorage.setItem("tarnvale:settings", JSON.stringify({ apiBase: `${origin}/` }));
        const [offline] = createAlert("msft", "crossesBelow", 400, 410);
        signIn();
        await syncAlerts();
        expect(kept()).toEqual([
          "MSFT crosses below 400",
          "AAPL crosses above 300",
          "NVDA moves \u00b13 % on the day",
        ]);
        expect(loadAlerts()[0]).toMatchObject({ id: offline.id, side: "above" });
        expect(loadAlerts()[1].side).toBeUndefined();
        deleteAlert(loadAlerts()[2].id);
        await syncAlerts();

        use(first);
        await syncAlerts();
        expect(kept()).toEqual(["AAPL crosses above 300", "MSFT crosses below 400"]);
        expect(loadAlerts()[0].side).toBe("above");
        expect((await fetchSyncedAlerts()).map((alert) => (alert as Alert).symbol)).toEqual([
          "AAPL",
          "MSFT",
        ]);
      });
    });
  },
);
