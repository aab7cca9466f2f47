import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChartRange } from "../../core/api";
import type { ChartPoint, NewsItem, Quote, QuoteSummary } from "../../core/records";
import { AuthContext } from "../../core/session";
import { fakeSession } from "../testing/fakeSession";
import { setHostForTests } from "../../core/host";
import { TestHost } from "../../core/testHost";

// Each service call answers only when the test says so, which lets answers arrive late and out
// of order.
const service = vi.hoisted(() => {
  type Pending = { args: unknown[]; resolve: (value: unknown) => void; reject: (e: Error) => void };
  const pending = new Map<string, Pending[]>();
  const call =
    (name: string) =>
    (...args: unknown[]) =>
      new Promise((resolve, reject) => {
        const list = pending.get(name) ?? [];
        list.push({ args, resolve, reject });
        pending.set(name, list);
      });
  return { pending, call };
});

vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  fetchQuoteAnswer: vi.fn(service.call("fetchQuote")),
  fetchSummary: vi.fn(service.call("fetchSummary")),
  fetchNews: vi.fn(service.call("fetchNews")),
  fetchChartAnswer: vi.fn(service.call("fetchChart")),
  fetchQuoteBatch: vi.fn(service.call("fetchQuoteBatch")),
  fetchWatchlists: vi.fn(service.call("fetchWatchlists")),
  addToSyncedList: vi.fn(service.call("addToSyncedList")),
  removeFromSyncedList: vi.fn(service.call("removeFromSyncedList")),
}));

vi.mock("lightweight-charts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("lightweight-charts")>()),
  createChart: (await import("../testing/fakeChart")).createFakeChart,
}));

const { QuotePage } = await import("./QuotePage");
const { charts, resetCharts } = await import("../testing/fakeChart");
/** Every list the page's chart was fed, in order. */
const drawn = {
  get data() {
    return charts.flatMap((chart) => chart.fed);
  },
};

function calls(name: string) {
  return service.pending.get(name) ?? [];
}

async function answer(name: string, index: number, value: unknown) {
  const call = calls(name)[index];
  if (!call) throw new Error(`no call ${index} of ${name}`);
  await act(async () => call.resolve(value));
}

async function answerData(
  index: number,
  quote?: Quote,
  summary?: QuoteSummary,
  news: NewsItem[] = [],
) {
  await answer("fetchQuote", index, quote);
  await answer("fetchSummary", index, summary);
  await answer("fetchNews", index, news);
}

function page(symbol: string, session = fakeSession(), onOpen = vi.fn()) {
  return (
    <AuthContext.Provider value={session}>
      <QuotePage symbol={symbol} onOpenNewsArticle={onOpen} />
    </AuthContext.Provider>
  );
}

function cellValue(caption: string): string {
  const cell = screen.getAllByText(caption, { selector: ".quote-stat-cell .label" })[0];
  return cell?.parentElement?.querySelector(".quote-stat-cell-value")?.textContent ?? "";
}

function listValue(panel: string, caption: string): string {
  const header = screen.getByText(panel, {
    selector: ".panel-header-label, .panel-header-label *",
  });
  const body = header.closest(".panel") as HTMLElement;
  const label = within(body).getByText(caption, { selector: "dt" });
  return label.nextElementSibling?.textContent ?? "";
}

const points = (...closes: number[]): ChartPoint[] => closes.map((c, i) => ({ t: 1000 + i, c }));

let host: TestHost;
beforeEach(() => {
  service.pending.clear();
  resetCharts();
  host = new TestHost();
  setHostForTests(host);
});
afterEach(() => {
  cleanup();
  setHostForTests(null);
});

describe("money rule", () => {
  it.each([
    [
      "a euro quote in euros",
      "SAP.DE",
      "EUR",
      { price: "€150.26", ranges: ["€148.00", "€152.00", "€120.00", "€180.00"] },
      ["€149.50", "€140.00", "€2.20", "€170.00", "€130.00 – €200.00"],
    ],
    [
      "a pence quote in pence, as London quotes it",
      "SHEL.L",
      "GBp",
      { price: "150.26p", ranges: ["148.00p", "152.00p", "120.00p", "180.00p"] },
      ["149.50p", "140.00p", "2.20p", "170.00p", "130.00p – 200.00p"],
    ],
  ])("writes every money figure of %s", async (_name, symbol, currency, big, figures) => {
    render(page(symbol));
    await answerData(
      0,
      {
        symbol,
        currency,
        regularMarketPrice: 150.256,
        regularMarketOpen: 149.5,
        regularMarketDayLow: 148,
        regularMarketDayHigh: 152,
        fiftyTwoWeekLow: 120,
        fiftyTwoWeekHigh: 180,
        marketCap: 2.5e11,
      },
      {
        summaryDetail: { fiftyDayAverage: { raw: 140 }, dividendRate: 2.2 },
        financialData: {
          numberOfAnalystOpinions: 12,
          targetMeanPrice: 170,
          targetLowPrice: 130,
          targetHighPrice: 200,
        },
      },
    );
    expect(document.querySelector(".quote-price")?.textContent).toBe(big.price);
    const ranges = [...document.querySelectorAll(".range-bar-value")].map((e) => e.textContent);
    expect(ranges).toEqual(big.ranges);
    expect([
      cellValue("Open"),
      cellValue("50d MA"),
      listValue("Dividends & ownership", "Div rate"),
      listValue("Analyst ratings", "Target"),
      listValue("Analyst ratings", "Range"),
    ]).toEqual(figures);
    expect(listValue("Trading", "Open")).toBe(figures[0]);
    // Amounts are written without a currency.
    expect(cellValue("Mkt cap")).toBe("250B");
    expect(listValue("Analyst ratings", "Upside")).toBe("+13.1%");
    // The header's currency is the quote's.
    expect(document.querySelector(".quote-header-label")?.textContent).toContain(currency);
  });

  it("shows a failed quote and summary as dashes, USD, no coverage and an empty profile", async () => {
    render(page("ZZZZ"));
    await answerData(0, undefined, undefined, []);
    expect(document.querySelector(".quote-price")?.textContent).toBe("—");
    expect(document.querySelector(".quote-header-label")?.textContent).toBe("—·—·USD");
    expect(screen.getByText("No analyst coverage.")).toBeTruthy();
    expect(screen.getByText("No news for this ticker.")).toBeTruthy();
    expect(listValue("Profile", "Sector")).toBe("—");
    expect(listValue("Profile", "Currency")).toBe("—");
    expect(screen.queryByText("Site ↗")).toBeNull();
    expect(document.querySelector(".quote-business-summary")).toBeNull();
  });
});

describe("statistics", () => {
  it("writes percent rows with a sign, colours only the profitability ratios", async () => {
    render(page("AAPL"));
    await answerData(
      0,
      { symbol: "AAPL", dividendYield: 0.0044, marketCap: 0 },
      {
        financialData: { grossMargins: { raw: 0.4431 }, revenueGrowth: -0.02 },
        summaryDetail: { fiveYearAvgDividendYield: 0.6, marketCap: 3e12, exDividendDate: null },
      },
    );
    expect(listValue("Profitability", "Gross margin")).toBe("+44.3%");
    expect(listValue("Profitability", "Op. margin")).toBe("—");
    expect(listValue("Dividends & ownership", "Div yield")).toBe("+0.44%");
    expect(listValue("Dividends & ownership", "5yr avg yield")).toBe("0.60%");
    expect(listValue("Dividends & ownership", "Ex-div date")).toBe("—");
    expect(listValue("Valuation", "Market cap")).toBe("0");
    const colour = (panel: string, caption: string) => {
      const body = screen.getByText(panel).closest(".panel") as HTMLElement;
      const dd = within(body).getByText(caption, { selector: "dt" }).nextElementSibling;
      return (dd?.firstElementChild as HTMLElement).style.color;
    };
    expect(colour("Profitability", "Gross margin")).toBe("var(--gain)");
    expect(colour("Profitability", "Rev growth")).toBe("var(--loss)");
    expect(colour("Dividends & ownership", "Div yield")).toBe("");
  });
});

describe("analyst ratings", () => {
  it("shows the count, consensus and breakdown with its captions", async () => {
    render(page("AAPL"));
    await answerData(
      0,
      { symbol: "AAPL", regularMarketPrice: 190 },
      {
        financialData: {
          numberOfAnalystOpinions: 42,
          recommendationMean: 2.5,
          targetMeanPrice: 210,
        },
        recommendationTrend: { trend: [{ strongBuy: 10, buy: { raw: 5 } }] },
      },
    );
    expect(screen.getByText("n=42")).toBeTruthy();
    expect(listValue("Analyst ratings", "Consensus")).toBe("Hold");
    expect(listValue("Analyst ratings", "Upside")).toBe("+10.5%");
    const upside = screen.getByText("+10.5%");
    expect(upside.style.color).toBe("var(--gain)");
    const segments = [...document.querySelectorAll<HTMLElement>(".quote-breakdown-segment")];
    expect(segments.map((s) => s.title)).toEqual(["10", "5"]);
    expect(parseFloat(segments[0]?.style.width ?? "")).toBeCloseTo(200 / 3, 6);
    expect(parseFloat(segments[1]?.style.width ?? "")).toBeCloseTo(100 / 3, 6);
    const captions = [...document.querySelectorAll(".quote-breakdown-captions > span")];
    expect(captions.map((c) => c.textContent)).toEqual([
      "S.Buy 10",
      "Buy 5",
      "Hold 0",
      "Sell 0",
      "S.Sell 0",
    ]);
  });

  it("treats an analyst count of zero as no coverage", async () => {
    render(page("AAPL"));
    await answerData(0, { symbol: "AAPL" }, { financialData: { numberOfAnalystOpinions: 0 } });
    expect(screen.getByText("No analyst coverage.")).toBeTruthy();
    expect(screen.queryByText(/^n=/)).toBeNull();
    expect(document.querySelector(".quote-breakdown")).toBeNull();
  });
});

describe("profile", () => {
  it.each([
    ["a web address is linked", "https://www.apple.com", "https://www.apple.com/"],
    ["a script address is not", "javascript:alert(document.cookie)", null],
    ["no address, no link", "", null],
  ])("%s", async (_, website, href) => {
    render(page("AAPL"));
    await answerData(0, { symbol: "AAPL" }, { assetProfile: { website, sector: "Technology" } });
    const link = screen.queryByText("Site ↗") as HTMLAnchorElement | null;
    expect(link?.getAttribute("href") ?? null).toBe(href);
    if (link) {
      expect(link.target).toBe("_blank");
      expect(link.rel.split(" ").sort()).toEqual(["noopener", "noreferrer"]);
    }
  });

  it("shows an empty sector as a dash and leaves it out of the header", async () => {
    render(page("AAPL"));
    await answerData(
      0,
      { symbol: "AAPL", exchange: "NMS", marketState: "REGULAR", currency: "USD" },
      {
        assetProfile: {
          sector: "",
          industry: "Consumer Electronics",
          longBusinessSummary: "Makes phones.",
        },
      },
    );
    expect(listValue("Profile", "Sector")).toBe("—");
    expect(listValue("Profile", "Industry")).toBe("Consumer Electronics");
    expect(document.querySelector(".quote-header-sector")).toBeNull();
    expect(document.querySelector(".quote-header-label")?.textContent).toBe("NMS·REGULAR·USD");
    expect(document.querySelector(".quote-business-summary")?.textContent).toBe("Makes phones.");
  });
});

describe("headlines", () => {
  it("lists the ten headlines asked for, in order, and opens the pressed one", async () => {
    const onOpen = vi.fn();
    render(page("AAPL", fakeSession(), onOpen));
    expect(calls("fetchNews")[0]?.args).toEqual(["AAPL", 10]);
    await answerData(0, { symbol: "AAPL" }, undefined, [
      { uuid: "a", title: "First", publisher: "Reuters" },
      { uuid: "b", title: "Second" },
      { uuid: "c", title: null, publisher: "AP" },
    ]);
    const rows = [...document.querySelectorAll(".headline-row")];
    const part = (name: string) =>
      rows.map((r) => r.querySelector(`.headline-${name}`)?.textContent);
    expect(part("title")).toEqual(["First", "Second", "—"]);
    expect(part("publisher")).toEqual(["Reuters", "—", "AP"]);
    fireEvent.click(screen.getByText("Second"));
    expect(onOpen).toHaveBeenCalledWith("b");
    expect(screen.getByText("AAPL news")).toBeTruthy();
  });
});

describe("loads", () => {
  it("applies the data only when all three have answered, and keeps the old data until then", async () => {
    const { rerender } = render(page("AAPL"));
    await answerData(0, { symbol: "AAPL", regularMarketPrice: 190 });
    rerender(page("MSFT"));
    await answer("fetchQuote", 1, { symbol: "MSFT", regularMarketPrice: 410 });
    await answer("fetchSummary", 1, undefined);
    expect(document.querySelector(".quote-price")?.textContent).toBe("$190.00");
    await answer("fetchNews", 1, []);
    expect(document.querySelector(".quote-price")?.textContent).toBe("$410.00");
  });

  it("drops a data answer for the previous symbol", async () => {
    const { rerender } = render(page("AAPL"));
    rerender(page("MSFT"));
    await answerData(1, { symbol: "MSFT", regularMarketPrice: 410 });
    await answerData(0, { symbol: "AAPL", regularMarketPrice: 190 });
    expect(document.querySelector(".quote-price")?.textContent).toBe("$410.00");
  });

  it("keeps the chosen range for a new symbol and drops the late chart of the old one", async () => {
    const { rerender } = render(page("AAPL"));
    expect(calls("fetchChart")[0]?.args).toEqual(["AAPL", "1mo"]);
    await answer("fetchChart", 0, points(1, 2));
    fireEvent.click(screen.getByText("5y"));
    expect(calls("fetchChart")[1]?.args).toEqual(["AAPL", "5y"]);
    rerender(page("MSFT"));
    expect(calls("fetchChart")[2]?.args).toEqual(["MSFT", "5y"]);
    expect(calls("fetchQuote")).toHaveLength(2);
    await answer("fetchChart", 2, points(7, 8, 9));
    await answer("fetchChart", 1, points(3, 4, 5, 6));
    expect(drawn.data.map((d) => d.length)).toEqual([0, 2, 3]);
    expect(screen.getByText("5y").getAttribute("aria-pressed")).toBe("true");
  });

  it("reloads only the chart when the range changes", async () => {
    render(page("AAPL"));
    const ranges: ChartRange[] = ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"];
    expect([...document.querySelectorAll(".quote-range")].map((b) => b.textContent)).toEqual(
      ranges,
    );
    fireEvent.click(screen.getByText("1d"));
    expect(calls("fetchChart").map((c) => c.args[1])).toEqual(["1mo", "1d"]);
    expect(calls("fetchQuote")).toHaveLength(1);
    expect(calls("fetchWatchlists")).toHaveLength(0);
  });
});

const price = () => document.querySelector(".quote-price");
const mark = () => document.querySelector(".quote-main .stale-mark")?.textContent ?? null;
const toggle = () => document.querySelector(".quote-watchlist-toggle") as HTMLButtonElement;
const firstList = (...symbols: string[]) => [
  { id: 1, name: "My watchlist", items: symbols.map((symbol) => ({ symbol })) },
];

describe("a new symbol's loads", () => {
  it("say which symbol loads, mark the previous figures as its own, and keep the toggle off", async () => {
    const session = fakeSession({ email: "a@example.com" });
    const { rerender } = render(page("SAP.DE", session));
    await answer("fetchWatchlists", 0, firstList("SAP.DE"));
    await answerData(0, { symbol: "SAP.DE", regularMarketPrice: 248.38, currency: "EUR" });
    await answer("fetchChart", 0, points(1, 2));
    expect(toggle().textContent).toBe("− Watchlist");
    expect(mark()).toBeNull();

    rerender(page("MSFT", session));
    expect(document.querySelector(".quote-symbol")?.textContent).toBe("MSFT");
    expect(screen.getByText("Loading MSFT…")).toBeTruthy();
    expect(price()?.textContent).toBe("€248.38");
    expect(price()?.classList.contains("stale-figures")).toBe(true);
    expect(mark()).toMatch(/^SAP\.DE·as of \d\d:\d\d$/);
    expect(document.querySelector(".quote-chart-body")?.classList).toContain("stale-figures");
    expect(screen.getByText("SAP.DE news")).toBeTruthy();
    expect(toggle().disabled).toBe(true);
    expect(toggle().textContent).toBe("Watchlist");
    fireEvent.click(toggle());
    expect(calls("removeFromSyncedList")).toHaveLength(0);
    expect(calls("addToSyncedList")).toHaveLength(0);

    await answer("fetchWatchlists", 1, firstList("SAP.DE"));
    await act(async () => undefined);
    expect(toggle().disabled).toBe(false);
    fireEvent.click(toggle());
    await act(async () => undefined);
    expect(calls("addToSyncedList").map((call) => call.args)).toEqual([[1, "MSFT"]]);
    await answerData(1, { symbol: "MSFT", regularMarketPrice: 410, currency: "USD" });
    expect(screen.queryByText("Loading MSFT…")).toBeNull();
    expect(price()?.textContent).toBe("$410.00");
    expect(price()?.classList.contains("stale-figures")).toBe(false);
    expect(mark()).toBeNull();
    expect(screen.getByText("MSFT news")).toBeTruthy();
    // The chart's own answer lifts its mark.
    expect(document.querySelector(".quote-chart-body")?.classList).toContain("stale-figures");
    await answer("fetchChart", 1, points(3, 4));
    expect(document.querySelector(".quote-chart-body")?.classList).not.toContain("stale-figures");
  });

  it("show a symbol the service does not know as such, with no figures", async () => {
    const { rerender } = render(page("AAPL"));
    await answerData(0, { symbol: "AAPL", regularMarketPrice: 190 });
    rerender(page("NOSUCH"));
    await answerData(1, null as never);
    await answer("fetchChart", 1, undefined);
    expect(screen.getByText("No quote for NOSUCH")).toBeTruthy();
    const text = document.querySelector(".quote-page")?.textContent ?? "";
    expect(text).not.toMatch(/USD|\$|—|AAPL/);
    for (const part of [".quote-price", ".range-bar", ".price-chart", ".quote-stat-grid"])
      expect(document.querySelector(part), part).toBeNull();
    expect(toggle().textContent).toBe("+ Watchlist");
  });
});

describe("refresh", () => {
  // The settings' default interval: 30 s.
  const INTERVAL = 30_000;
  const tick = async () => {
    await act(async () => {
      vi.advanceTimersByTime(INTERVAL);
    });
  };
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(2026, 11, 31, 18, 33, 20));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function loaded() {
    const view = render(page("AAPL"));
    await answerData(0, { symbol: "AAPL", regularMarketPrice: 190 });
    fireEvent.click(screen.getByText("1d"));
    await answer("fetchChart", 1, [
      { t: 0, c: 189 },
      { t: 300, c: 190 },
      { t: 420, c: 190 },
    ]);
    return view;
  }

  it("asks one batch for the price at the user's interval while shown, keeping the last chart point current", async () => {
    const { unmount } = await loaded();
    await tick();
    expect(calls("fetchQuoteBatch").map((call) => call.args)).toEqual([[["AAPL"]]]);
    await answer("fetchQuoteBatch", 0, [
      { symbol: "AAPL", regularMarketPrice: 192.5, regularMarketTime: 480 },
    ]);
    expect(price()?.textContent).toBe("$192.50");
    expect(drawn.data.at(-1)).toEqual([
      { time: 0, value: 189 },
      { time: 300, value: 190 },
      { time: 480, value: 192.5 },
    ]);
    expect(calls("fetchQuote")).toHaveLength(1);
    expect(calls("fetchChart")).toHaveLength(2);
    unmount();
    await tick();
    expect(calls("fetchQuoteBatch")).toHaveLength(1);
  });

  it("keeps the figures of a failed refresh, marked with their time, until an answer comes", async () => {
    await loaded();
    vi.setSystemTime(new Date(2026, 11, 31, 18, 40));
    await tick();
    await answer("fetchQuoteBatch", 0, undefined);
    expect(price()?.textContent).toBe("$190.00");
    expect(price()?.classList.contains("stale-figures")).toBe(true);
    expect(mark()).toBe("as of 18:33");
    expect(document.querySelector(".quote-chart-body")?.classList).toContain("stale-figures");
    expect(screen.queryByText(/Loading/)).toBeNull();

    await tick();
    await answer("fetchQuoteBatch", 1, [{ symbol: "AAPL", regularMarketPrice: 191 }]);
    expect(price()?.textContent).toBe("$191.00");
    expect(mark()).toBeNull();
    expect(document.querySelector(".quote-chart-body")?.classList).not.toContain("stale-figures");
    expect(calls("fetchQuote")).toHaveLength(1);
  });

  it("loads the page again once a refresh is answered after its own load failed", async () => {
    render(page("AAPL"));
    await answerData(0, undefined);
    await answer("fetchChart", 0, undefined);
    expect(screen.getByText("Loading AAPL…")).toBeTruthy();
    await tick();
    await answer("fetchQuoteBatch", 0, undefined);
    expect(calls("fetchQuote")).toHaveLength(1);
    await tick();
    await answer("fetchQuoteBatch", 1, [{ symbol: "AAPL", regularMarketPrice: 191 }]);
    expect(calls("fetchQuote")).toHaveLength(2);
    await answerData(1, { symbol: "AAPL", regularMarketPrice: 191 });
    expect(price()?.textContent).toBe("$191.00");
    await tick();
    await answer("fetchQuoteBatch", 2, [{ symbol: "AAPL", regularMarketPrice: 192 }]);
    // The chart's load failed too: it is asked again, and only it.
    expect(calls("fetchChart")).toHaveLength(2);
    expect(calls("fetchQuote")).toHaveLength(2);
  });

  it("asks only the batch for an unknown symbol until the feed lists it", async () => {
    render(page("NEWCO"));
    await answerData(0, null as never);
    await tick();
    await answer("fetchQuoteBatch", 0, []);
    expect(calls("fetchQuote")).toHaveLength(1);
    await tick();
    await answer("fetchQuoteBatch", 1, [{ symbol: "NEWCO", regularMarketPrice: 12 }]);
    expect(calls("fetchQuote")).toHaveLength(2);
  });
});
