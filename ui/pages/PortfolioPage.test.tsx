import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import { ApiError } from "../../core/api";
import type { ChartPoint, Quote } from "../../core/records";
import { AuthContext } from "../../core/session";
import { PageRefreshContext } from "../pageRefresh";
import { fakeSession, type FakeSession } from "../testing/fakeSession";
import { PendingCalls, settle } from "../testing/pending";
import { GAIN } from "../widgets/delta";
import * as ledger from "../../core/ledger";
import type { NewTransaction, Portfolio, Position, Transaction } from "../../core/ledger";
import { HISTORY_FAILED, PortfolioPage, WINDOW_FROM } from "./PortfolioPage";

vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  fetchQuoteBatch: vi.fn(),
  fetchChartAnswer: vi.fn(),
  fetchQuote: vi.fn(async () => ({ symbol: "AAPL", currency: "USD" })),
  hasQuote: vi.fn(async () => true),
}));

vi.mock("../../core/ledger", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/ledger")>()),
  fetchPortfolios: vi.fn(),
  fetchPositions: vi.fn(),
  fetchTransactions: vi.fn(),
  deleteTransaction: vi.fn(),
  addTransaction: vi.fn(),
}));

// The page's ledger load asks for the positions and the transactions at once; a test answers
// both with the positions it gives, each the one buy of the holding it stands for.
let holdings: PendingCalls<[number | undefined], Position[]>;
let transactions: PendingCalls<[number | undefined], Transaction[]>;
let quotes: PendingCalls<[readonly string[]], Quote[] | undefined>;
let adds: PendingCalls<[number, NewTransaction], Transaction>;
let removals: PendingCalls<[number], void>;
let picked: string[];
let signIns: number;

beforeEach(() => {
  holdings = new PendingCalls();
  transactions = new PendingCalls();
  quotes = new PendingCalls();
  adds = new PendingCalls();
  removals = new PendingCalls();
  vi.mocked(ledger.fetchPortfolios)
    .mockReset()
    .mockResolvedValue([{ id: 1, name: "Main" }]);
  vi.mocked(ledger.fetchPositions).mockReset().mockImplementation(holdings.handler);
  vi.mocked(ledger.fetchTransactions).mockReset().mockImplementation(transactions.handler);
  vi.mocked(api.fetchQuoteBatch).mockReset().mockImplementation(quotes.handler);
  vi.mocked(api.fetchChartAnswer).mockReset().mockResolvedValue([]);
  vi.mocked(ledger.addTransaction).mockReset().mockImplementation(adds.handler);
  vi.mocked(ledger.deleteTransaction).mockReset().mockImplementation(removals.handler);
  picked = [];
  signIns = 0;
});

afterEach(() => {
  act(() => cleanup());
  vi.unstubAllGlobals();
});

const ALICE = { email: "alice@example.com" };
const ids = new WeakMap<Position, number>();
const holding = (id: number, symbol: string, shares: number, costBasis: number): Position => {
  const position = {
    symbol,
    currency: "USD",
    quantity: shares,
    averageCost: costBasis,
    cost: shares * costBasis,
    realised: 0,
    dividends: 0,
    fees: 0,
  };
  ids.set(position, id);
  return position;
};

const buyOf = (position: Position): Transaction => ({
  id: ids.get(position) ?? 0,
  portfolioId: 1,
  type: "buy",
  date: "2024-01-02",
  symbol: position.symbol,
  quantity: position.quantity,
  price: position.averageCost,
  fee: 0,
  amount: 0,
  ratio: 0,
  currency: position.currency,
});

/** Answers the `call`th ledger load (the latest without one) with these positions. */
async function answerLedger(list: Position[], call?: number) {
  await settle();
  await (call === undefined ? transactions.last() : transactions.calls[call]).answer(
    list.map(buyOf),
  );
  await (call === undefined ? holdings.last() : holdings.calls[call]).answer(list);
}

function show(session: FakeSession = fakeSession(ALICE)) {
  render(
    <AuthContext.Provider value={session}>
      <PortfolioPage onPickSymbol={(s) => picked.push(s)} onSignIn={() => signIns++} />
    </AuthContext.Provider>,
  );
  return session;
}

function card(label: string): HTMLElement {
  const header = screen.getByText(label, { selector: ".panel-header-label" });
  return header.closest(".summary-card")?.querySelector(".summary-card-value") as HTMLElement;
}

function rows(): string[][] {
  return [...document.querySelectorAll("tbody tr")].map((row) =>
    [...row.querySelectorAll("td")].map((cell) => cell.textContent ?? ""),
  );
}

function holdingsPanelText(): string {
  const header = screen.getByText("Holdings", { selector: ".panel-header-label" });
  return header.closest(".panel")?.textContent ?? "";
}

async function load(list: Position[], reply: Quote[] | undefined, call = 0) {
  await answerLedger(list, call);
  await quotes.last().answer(reply);
}

/** Fills the form with a buy of 2 AAPL at 100 and sends it. */
async function addBuyOfTwoAapl() {
  fireEvent.input(screen.getByPlaceholderText("AAPL"), { target: { value: "aapl" } });
  fireEvent.input(screen.getByPlaceholderText("0"), { target: { value: "2" } });
  fireEvent.input(screen.getAllByPlaceholderText("0.00")[0], { target: { value: "100" } });
  fireEvent.click(screen.getByRole("button", { name: "Add holding" }));
  await settle();
  await settle();
}

describe("signed out", () => {
  it("shows only the sign-in panel and sends nothing", () => {
    show(fakeSession(undefined));
    expect(screen.getByText("Sign in to track holdings across devices.")).toBeTruthy();
    expect(document.querySelectorAll(".panel")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(signIns).toBe(1);
    expect(ledger.fetchPortfolios).not.toHaveBeenCalled();
  });
});

describe("valuation", () => {
  it("values a dollar holding as the examples say: $1,100.00, P/L $100.00 in gain, +10.00%", async () => {
    show();
    await load(
      [holding(1, "AAPL", 10, 100)],
      [{ symbol: "AAPL", regularMarketPrice: 110, currency: "USD" }],
    );
    expect(rows()).toEqual([
      ["AAPL", "10", "$100.00", "$110.00", "$1,100.00", "$100.00", "+10.00%", "100.0%", "✕"],
    ]);
    const pl = document.querySelectorAll("tbody td")[5].firstElementChild as HTMLElement;
    expect(pl.style.color).toBe(GAIN);
    expect(card("Market value").textContent).toBe("$1,100.00");
    expect(card("Cost basis").textContent).toBe("$1,000.00");
    expect(card("Unrealized P/L").textContent).toBe("+100.00(+10.00%)");
  });

  it("writes each row in its own currency and the totals in dollars at the pair rates", async () => {
    show();
    await load(
      [
        holding(1, "SAP.DE", 10, 200),
        holding(2, "VOD.L", 10000, 70),
        holding(3, "0700.HK", 10, 600),
      ],
      [
        { symbol: "SAP.DE", regularMarketPrice: 210, currency: "EUR" },
        { symbol: "VOD.L", regularMarketPrice: 72.5, currency: "GBp" },
        { symbol: "0700.HK", regularMarketPrice: 610, currency: "HKD" },
        { symbol: "EURUSD=X", regularMarketPrice: 1.2, currency: "USD" },
        { symbol: "GBPUSD=X", regularMarketPrice: 1.25, currency: "USD" },
      ],
    );
    const [sap, vod, hk] = rows().map((cells) => cells.map((c) => c.replace(/\u00a0/g, " ")));
    expect(sap).toEqual([
      "SAP.DE",
      "10",
      "€200.00",
      "€210.00",
      "€2,100.00",
      "€100.00",
      "+5.00%",
      "21.8%",
      "✕",
    ]);
    expect(vod).toEqual([
      "VOD.L",
      "10,000",
      "70.00p",
      "72.50p",
      "£7,250.00",
      "£250.00",
      "+3.57%",
      "78.2%",
      "✕",
    ]);
    expect(hk.slice(2, 8)).toEqual([
      "HK$600.00",
      "HK$610.00",
      "HK$6,100.00",
      "HK$100.00",
      "+1.67%",
      "—",
    ]);
    const marked = [...document.querySelectorAll("tbody tr")].map((row) =>
      row.getAttribute("title"),
    );
    expect(marked).toEqual([null, null, "no FX rate"]);
    expect(holdingsPanelText()).toContain("Left out of the totals: 0700.HK (no FX rate).");
    // 2,100 × 1.2 + 7,250 × 1.25; the Hong Kong holding has no rate and counts 0.
    expect(card("Market value").textContent).toBe("$11,582.50");
    expect(card("Cost basis").textContent).toBe("$11,150.00");
  });

  it("shows a holding without a price as unknown, in no currency, and leaves it out of the totals", async () => {
    show();
    await load(
      [holding(1, "AAPL", 10, 100), holding(2, "SHEL.L", 100, 2700)],
      [{ symbol: "AAPL", regularMarketPrice: 110, currency: "USD" }],
    );
    expect(rows().map((r) => r.slice(2, 8))).toEqual([
      ["$100.00", "$110.00", "$1,100.00", "$100.00", "+10.00%", "100.0%"],
      ["2,700.00", "—", "—", "—", "—", "—"],
    ]);
    const marked = [...document.querySelectorAll("tbody tr")].map((row) =>
      row.getAttribute("title"),
    );
    expect(marked).toEqual([null, "no price"]);
    expect(card("Market value").textContent).toBe("$1,100.00");
    expect(card("Cost basis").textContent).toBe("$1,000.00");
    expect(card("Unrealized P/L").textContent).toBe("+100.00(+10.00%)");
    expect(card("Positions").textContent).toBe("21/0");
    expect(holdingsPanelText()).toContain("Left out of the totals: SHEL.L (no price).");
  });

  it("shows every total as unknown when the quote request fails", async () => {
    show();
    await load([holding(1, "AAPL", 10, 100), holding(2, "MSFT", 1, 0)], undefined);
    expect(rows().map((r) => r.slice(2, 8))).toEqual([
      ["100.00", "—", "—", "—", "—", "—"],
      ["0.00", "—", "—", "—", "—", "—"],
    ]);
    for (const label of ["Market value", "Cost basis", "Unrealized P/L"])
      expect(card(label).textContent, label).toBe("—");
    expect(card("Positions").textContent).toBe("20/0");
    expect(holdingsPanelText()).toContain(
      "Left out of the totals: AAPL (no price), MSFT (no price).",
    );
  });

  it("asks for a repeated symbol once, with the rate pairs, in the same one request", async () => {
    show();
    await answerLedger([holding(1, "MSFT", 1, 1), holding(2, "MSFT", 2, 1)]);
    expect(quotes.calls).toHaveLength(1);
    const asked = quotes.last().args[0];
    expect(asked.filter((s) => s === "MSFT")).toHaveLength(1);
    expect(asked).toContain("EURUSD=X");
    await quotes.last().answer([{ symbol: "MSFT", regularMarketPrice: 3 }]);
    expect(rows().map((r) => r[3])).toEqual(["$3.00", "$3.00"]);
  });

  it("sends no quote request without holdings", async () => {
    show();
    await answerLedger([]);
    expect(quotes.calls).toHaveLength(0);
    expect(screen.getByText("No holdings yet.")).toBeTruthy();
  });
});

describe("loading and failures", () => {
  it("shows Loading… until the prices arrive, valuing new holdings with the previous prices meanwhile", async () => {
    show();
    expect(holdingsPanelText()).toContain("Loading…");
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    expect(card("Market value").textContent).toBe("$150.00");

    fireEvent.click(screen.getByTitle("Remove"));
    expect(removals.last().args).toEqual([1]);
    await removals.last().answer(undefined);
    expect(holdingsPanelText()).toContain("Loading…");
    await answerLedger([holding(2, "AAPL", 2, 100)], 1);
    expect(holdingsPanelText()).toContain("Loading…");
    expect(card("Market value").textContent).toBe("$300.00");
    await quotes.last().answer([{ symbol: "AAPL", regularMarketPrice: 160 }]);
    expect(card("Market value").textContent).toBe("$320.00");
    expect(holdingsPanelText()).not.toContain("Loading…");
  });

  it("offers the form only with the portfolios, and keeps what was typed and said as the rest comes", async () => {
    const portfolios = new PendingCalls<[], Portfolio[]>();
    vi.mocked(ledger.fetchPortfolios).mockImplementation(portfolios.handler);
    show();
    expect(holdingsPanelText()).toContain("Loading…");
    expect(holdingsPanelText()).not.toContain("No holdings yet.");
    expect(screen.queryByPlaceholderText("AAPL")).toBeNull();

    await portfolios.last().answer([{ id: 1, name: "Main" }]);
    await holdings.last().answer([]);
    const symbol = screen.getByPlaceholderText("AAPL") as HTMLInputElement;
    fireEvent.input(symbol, { target: { value: "Y".repeat(33) } });
    fireEvent.input(screen.getByPlaceholderText("0"), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "Add holding" }));
    await settle();
    const refusal = "A symbol has at most 32 characters.";
    expect(screen.getByText(refusal)).toBeTruthy();

    await transactions.last().answer([]);
    expect(screen.getByText("No transactions yet.")).toBeTruthy();
    expect(holdingsPanelText()).toContain("No holdings yet.");
    expect(screen.getByPlaceholderText("AAPL")).toBe(symbol);
    expect(symbol.value).toBe("Y".repeat(33));
    expect(screen.getByText(refusal)).toBeTruthy();
  });

  it("draws the transactions once the holdings are drawn and the list is near the view, and keeps them through a reload", async () => {
    // The engine's word on what is near the view, given when the test says.
    const observers: IntersectionObserverCallback[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: IntersectionObserverCallback) {
          observers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    const comeNear = () =>
      act(() => {
        for (const callback of observers)
          callback(
            [{ isIntersecting: true } as IntersectionObserverEntry],
            {} as IntersectionObserver,
          );
      });
    show();
    await answerLedger([holding(1, "AAPL", 1, 100), holding(2, "MSFT", 1, 50)]);
    expect(holdingsPanelText()).toContain("Loading…");
    comeNear();
    expect(observers).toHaveLength(0);
    expect(document.querySelectorAll(".ledger-row")).toHaveLength(0);
    await quotes.last().answer([]);
    await settle();
    expect(document.querySelectorAll(".ledger-row")).toHaveLength(0);
    comeNear();
    expect(document.querySelectorAll(".ledger-row")).toHaveLength(2);

    fireEvent.input(screen.getByLabelText("Filter by symbol"), { target: { value: "AAPL" } });
    await addBuyOfTwoAapl();
    await adds.last().answer(buyOf(holding(9, "AAPL", 2, 100)));
    expect(holdingsPanelText()).toContain("Loading…");
    expect(document.querySelectorAll(".ledger-row")).toHaveLength(1);
  });

  it("shows a failed load's message and keeps the cards; a removal's failure likewise", async () => {
    show();
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    fireEvent.click(screen.getByTitle("Remove"));
    await removals.last().fail(new ApiError("404 Not Found — No such holding"));
    expect(holdingsPanelText()).toContain("404 Not Found — No such holding");
    expect(card("Market value").textContent).toBe("$150.00");
  });

  it.each([
    [
      "the service's message",
      new ApiError("401 Unauthorized — Sign in again"),
      "401 Unauthorized — Sign in again",
    ],
    ["the fallback without one", new api.TransportError(), "Failed to load portfolio"],
  ])("a failed holdings load shows %s", async (_name, error, text) => {
    show();
    await settle();
    await holdings.last().fail(error);
    expect(holdingsPanelText()).toContain(text);
    expect(quotes.calls).toHaveLength(0);
  });

  it("drops a load that answers after a sign-out, and shows the next account nothing of the last", async () => {
    const session = show();
    await session.setUser(undefined);
    expect(screen.getByText("Sign in to track holdings across devices.")).toBeTruthy();
    await settle();
    await holdings.calls[0].answer([holding(1, "AAPL", 1, 100)]);
    expect(quotes.calls).toHaveLength(0);

    await session.setUser({ email: "bob@example.com" });
    expect(holdings.calls).toHaveLength(2);
    // The new account's holdings have not come: nothing of its totals is known yet.
    expect(card("Positions").textContent).toBe("—");
    await load([holding(7, "MSFT", 1, 10)], [{ symbol: "MSFT", regularMarketPrice: 20 }], 1);
    expect(rows().map((r) => r[0])).toEqual(["MSFT"]);
  });

  it("loads the holdings once when the start-up check confirms the same account", async () => {
    const session = show();
    await session.setUser({ ...ALICE, name: "Alice" });
    await load([holding(1, "AAPL", 1, 100)], []);
    expect(holdings.calls).toHaveLength(1);
    expect(rows().map((r) => r[0])).toEqual(["AAPL"]);
  });

  it("drops a removal that answers after a sign-out", async () => {
    const session = show();
    await load([holding(1, "AAPL", 1, 100)], []);
    fireEvent.click(screen.getByTitle("Remove"));
    await session.setUser(undefined);
    await removals.last().answer(undefined);
    expect(holdings.calls).toHaveLength(1);
  });
});

describe("refresh and failed loads", () => {
  const REFRESH_MS = 30_000;
  const wait = (ms: number) =>
    act(async () => {
      vi.advanceTimersByTime(ms);
    });
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks for the prices again at each refresh, in one request, with no Loading…", async () => {
    show();
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    await wait(REFRESH_MS - 1);
    expect(quotes.calls).toHaveLength(1);
    await wait(1);
    expect(quotes.calls).toHaveLength(2);
    expect(quotes.last().args).toEqual(quotes.calls[0].args);
    expect(holdings.calls).toHaveLength(1);
    expect(holdingsPanelText()).not.toContain("Loading…");
    expect(card("Market value").textContent).toBe("$150.00");
    await quotes.last().answer([{ symbol: "AAPL", regularMarketPrice: 151 }]);
    expect(card("Market value").textContent).toBe("$151.00");
  });

  it("keeps the last values through a failed refresh, dimmed and marked with their time", async () => {
    vi.setSystemTime(new Date(2026, 11, 31, 18, 33));
    show();
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    await wait(REFRESH_MS);
    await quotes.last().answer(undefined);
    expect(card("Market value").textContent).toBe("$150.00");
    expect(card("Market value").classList.contains("stale-figures")).toBe(true);
    expect(rows()[0][3]).toBe("$150.00");
    expect(document.querySelector(".data-table")?.classList.contains("stale-figures")).toBe(true);
    expect([...document.querySelectorAll(".stale-mark")].map((n) => n.textContent)).toEqual([
      "as of 18:33",
      "as of 18:33",
    ]);
    await wait(REFRESH_MS);
    await quotes.last().answer([{ symbol: "AAPL", regularMarketPrice: 152 }]);
    expect(card("Market value").textContent).toBe("$152.00");
    expect(document.querySelector(".stale-mark, .stale-figures")).toBeNull();
  });

  it("shows no totals of 0 when the holdings never came, and loads them again until they do", async () => {
    show();
    await settle();
    await holdings.last().fail(new api.TransportError());
    for (const label of ["Market value", "Cost basis", "Unrealized P/L", "Positions"])
      expect(card(label).textContent, label).toBe("—");
    expect(holdingsPanelText()).toContain("Failed to load portfolio");
    expect(document.querySelector(".portfolio-count")?.textContent).toBe("—");
    await wait(REFRESH_MS);
    expect(holdings.calls).toHaveLength(2);
    // The retry leaves the failure standing until it is answered.
    expect(holdingsPanelText()).toContain("Failed to load portfolio");
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }], 1);
    expect(card("Market value").textContent).toBe("$150.00");
    expect(holdingsPanelText()).not.toContain("Failed");
  });

  it("says when the closes of the value chart failed, and asks for them again at each refresh", async () => {
    vi.mocked(api.fetchChartAnswer).mockResolvedValue(undefined);
    show();
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    await settle();
    await settle();
    expect(screen.getByText(HISTORY_FAILED)).toBeTruthy();
    const asked = vi.mocked(api.fetchChartAnswer).mock.calls.length;
    vi.mocked(api.fetchChartAnswer).mockResolvedValue([]);
    await wait(REFRESH_MS);
    for (let turn = 0; turn < 5; turn++) await settle();
    expect(vi.mocked(api.fetchChartAnswer).mock.calls.length).toBeGreaterThan(asked);
    expect(screen.queryByText(HISTORY_FAILED)).toBeNull();
    expect(screen.getByText("No history yet.")).toBeTruthy();
  });

  it("asks for at most sixteen closes at once, and for none that the chart no longer wants", async () => {
    const charts = new PendingCalls<[string, string], ChartPoint[] | undefined>();
    vi.mocked(api.fetchChartAnswer).mockImplementation(charts.handler);
    show();
    const symbols = Array.from({ length: 20 }, (_, i) => `S${String(i)}`);
    await load(
      symbols.map((symbol, i) => holding(i + 1, symbol, 1, 10)),
      [],
    );
    await settle();
    expect(charts.calls.map((call) => call.args[0])).toEqual(symbols.slice(0, 16));
    await charts.calls[0].answer([]);
    expect(charts.calls).toHaveLength(17);

    act(() => cleanup());
    for (const call of charts.calls.slice(1)) await call.answer([]);
    expect(charts.calls).toHaveLength(17);
  });

  it("asks again in place when the user refreshes, keeping its values marked when that fails", async () => {
    vi.setSystemTime(new Date(2026, 11, 31, 18, 33));
    const loaders = new Set<object>();
    const page = (generation: number) => (
      <PageRefreshContext.Provider value={{ generation, loaders }}>
        <AuthContext.Provider value={fakeSession(ALICE)}>
          <PortfolioPage onPickSymbol={() => undefined} onSignIn={() => undefined} />
        </AuthContext.Provider>
      </PageRefreshContext.Provider>
    );
    const { rerender } = render(page(0));
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 150 }]);
    await settle();
    await settle();
    // The page counts as refreshing in place, so the shell does not make it afresh.
    expect(loaders.size).toBeGreaterThan(0);

    vi.mocked(ledger.fetchPortfolios).mockRejectedValueOnce(new api.TransportError());
    vi.setSystemTime(new Date(2026, 11, 31, 18, 40));
    rerender(page(1));
    await settle();
    expect(ledger.fetchPortfolios).toHaveBeenCalledTimes(2);
    expect(card("Market value").textContent).toBe("$150.00");
    expect(card("Market value").classList.contains("stale-figures")).toBe(true);
    expect(rows()[0][3]).toBe("$150.00");
    expect(holdingsPanelText()).not.toContain("Failed");
    expect(holdingsPanelText()).not.toContain("Loading…");
    // The header, the holdings and the value chart, whose ledger could not be read.
    expect([...document.querySelectorAll(".stale-mark")].map((n) => n.textContent)).toEqual([
      "as of 18:33",
      "as of 18:33",
      "as of 18:33",
    ]);

    rerender(page(2));
    await load([holding(1, "AAPL", 1, 100)], [{ symbol: "AAPL", regularMarketPrice: 152 }], 1);
    expect(card("Market value").textContent).toBe("$152.00");
    expect(document.querySelector(".stale-mark, .stale-figures")).toBeNull();
  });

  it("stops refreshing once closed", async () => {
    show();
    await load([holding(1, "AAPL", 1, 100)], []);
    act(() => cleanup());
    await wait(10 * REFRESH_MS);
    expect(quotes.calls).toHaveLength(1);
  });
});

describe("the table", () => {
  it("opens a symbol's quote page from its row", async () => {
    show();
    await load([holding(1, "AAPL", 1, 1)], []);
    fireEvent.click(within(document.querySelector("tbody") as HTMLElement).getByText("AAPL"));
    expect(picked).toEqual(["AAPL"]);
  });

  it("adds a buy to the portfolio shown and reloads it", async () => {
    show();
    await answerLedger([]);
    await addBuyOfTwoAapl();
    const [portfolio, sent] = adds.last().args;
    expect(portfolio).toBe(1);
    expect(sent).toMatchObject({ type: "buy", symbol: "AAPL", quantity: 2, price: 100 });
    expect(sent.currency).toBe("USD");
    await adds.last().answer(buyOf(holding(9, "AAPL", 2, 100)));
    expect(holdings.calls).toHaveLength(2);
    expect(holdingsPanelText()).toContain("Loading…");
  });
});

describe("a long list of holdings", () => {
  const ROW = 33;
  const TABLE_TOP = 100;
  let scrolled = 0;
  beforeEach(() => {
    scrolled = 0;
    // The view is the window (nothing here scrolls by itself): the body sits TABLE_TOP below the
    // top of the page, and every row is ROW high.
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (
      this: Element,
    ) {
      const top = this.tagName === "TBODY" ? TABLE_TOP - scrolled : 0;
      const height = this.classList.contains("data-table-row") ? ROW : 0;
      return {
        top,
        bottom: top + height,
        height,
        left: 0,
        right: 0,
        width: 0,
        x: 0,
        y: top,
      } as DOMRect;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  const drawn = () =>
    [...document.querySelectorAll(".data-table-row")].map((row) => [
      row.getAttribute("aria-rowindex"),
      row.querySelector(".portfolio-symbol")?.textContent,
    ]);
  const spacers = () =>
    [...document.querySelectorAll<HTMLElement>(".portfolio-spacer td")].map(
      (cell) => cell.style.height,
    );
  const many = (count: number) =>
    Array.from({ length: count }, (_, i) => holding(i + 1, `S${String(i)}`, 1, 10));

  it("draws the rows in view and a margin, in a table of every row, and follows the scroll", async () => {
    show();
    await load(many(250), []);
    expect(document.querySelector("table")?.getAttribute("aria-rowcount")).toBe("251");
    // The first draw fills the window at the theme's 32 px a row, which holds the
    // (768 - 100) / 33 rows in view: the same rows stay, the spacer takes the measured height.
    const filling = Math.ceil(innerHeight / 32);
    const firstRows = Array.from({ length: filling }, (_, i) => [String(i + 2), `S${String(i)}`]);
    expect(drawn()).toEqual(firstRows);
    expect(spacers()).toEqual([`${String((250 - filling) * ROW)}px`]);

    // A scroll that the rows drawn still cover draws no others.
    scrolled = 3 * ROW;
    act(() => {
      document.dispatchEvent(new Event("scroll"));
    });
    expect(drawn()).toEqual(firstRows);

    scrolled = 200 * ROW;
    act(() => {
      document.dispatchEvent(new Event("scroll"));
    });
    const first = Math.floor((scrolled - TABLE_TOP) / ROW) - 20;
    expect(drawn()[0]).toEqual([String(first + 2), `S${String(first)}`]);
    const last = Math.ceil((innerHeight + scrolled - TABLE_TOP) / ROW) + 20;
    expect(drawn().at(-1)).toEqual([String(last + 1), `S${String(last - 1)}`]);
    expect(spacers()).toEqual([`${String(first * ROW)}px`, `${String((250 - last) * ROW)}px`]);
  });

  it(`draws a list of ${String(WINDOW_FROM)} whole`, async () => {
    show();
    await load(many(WINDOW_FROM), []);
    expect(drawn()).toHaveLength(WINDOW_FROM);
    expect(spacers()).toEqual([]);
  });
});
