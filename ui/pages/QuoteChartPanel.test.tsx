import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChartPoint } from "../../core/records";
import { setHostForTests } from "../../core/host";
import { SETTINGS_KEY } from "../../core/store";
import { TestHost } from "../../core/testHost";

const charts = vi.hoisted(() => ({
  answers: new Map<string, (points: ChartPoint[] | undefined) => void>(),
}));
vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  fetchChartAnswer: vi.fn(
    (symbol: string, range: string) =>
      new Promise((resolve) => charts.answers.set(`${symbol}|${range}`, resolve)),
  ),
  searchSymbols: vi.fn(async () => []),
}));
vi.mock("lightweight-charts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("lightweight-charts")>()),
  createChart: (await import("../testing/fakeChart")).createFakeChart,
}));

const { QuoteChartPanel, barFigures, barTimeText } = await import("./QuoteChartPanel");
const { intraday } = await import("../chartData");
const fake = await import("../testing/fakeChart");

const DAY = 86_400;
const bars: ChartPoint[] = [
  { t: 1_767_139_200, o: 1250.5, h: 1262, l: 1248.25, c: 1260, v: 1_520_000 },
  { t: 1_767_139_200 + DAY, o: 1260, h: 1255, l: 1270, c: 1258 },
  { t: 1_767_139_200 + 2 * DAY, c: 1261 },
];

let host: TestHost;
beforeEach(() => {
  host = new TestHost();
  setHostForTests(host);
  fake.resetCharts();
  charts.answers.clear();
});
afterEach(() => {
  cleanup();
  setHostForTests(null);
});

function panel(currency: string | null = "GBp", points = bars) {
  return (
    <QuoteChartPanel
      symbol="SHEL.L"
      range="1y"
      points={points}
      currency={currency ?? undefined}
      figures={{ previous: undefined, asOf: undefined, dimmed: false }}
      dimmedClass="quote-chart-body"
      onRange={() => undefined}
    />
  );
}

const chart = () => fake.charts.at(-1)!;
const readout = () => document.querySelector(".chart-readout")?.textContent ?? null;

describe("barFigures", () => {
  it.each([
    [
      "a whole bar",
      bars[0],
      { open: 1250.5, high: 1262, low: 1248.25, close: 1260, volume: 1_520_000 },
    ],
    ["an impossible range keeps only the close", bars[1], { close: 1258 }],
    ["a bar of a close alone", bars[2], { close: 1261 }],
    ["a negative volume is none", { t: 1, c: 2, v: -5 }, { close: 2 }],
    ["no bar", undefined, {}],
  ])("%s", (_, point, expected) => {
    const figures = barFigures(point);
    expect(Object.fromEntries(Object.entries(figures).filter(([, v]) => v !== undefined))).toEqual(
      expected,
    );
  });

  it("names a bar by the day, or by the day and time of day for intraday bars, in UTC", () => {
    expect(barTimeText(1_767_139_200, false)).toBe("Dec 31, 2025");
    expect(barTimeText(1_767_139_200 + 14.5 * 3600, true)).toBe("Dec 31, 14:30");
  });

  const HOUR = 3_600;
  const at = (...gaps: number[]) =>
    gaps.reduce<ChartPoint[]>(
      (points, gap) => [...points, { t: points.at(-1)!.t + gap, c: 1 }],
      [{ t: 1_767_139_200, c: 1 }],
    );
  it.each([
    ["five-minute bars", true, at(300, 300, 300)],
    ["90-minute bars over a night", true, at(5_400, 63_000, 5_400)],
    ["daily bars", false, at(DAY, 3 * DAY, DAY)],
    ["daily bars across the spring clock change", false, at(DAY, DAY - HOUR, DAY)],
    ["daily bars across a three-hour shift of the close", false, at(DAY, DAY - 3 * HOUR, DAY)],
    ["daily bars whose last point is the latest quote", false, at(DAY, DAY, 300)],
    ["one bar", false, at()],
  ])("%s: intraday %s", (_, expected, points) => {
    expect(intraday(points)).toBe(expected);
  });
});

describe("QuoteChartPanel", () => {
  it("reads the bar under the crosshair in the header, in pence, and gives the line back after", async () => {
    render(panel());
    expect(screen.getByText("Price")).toBeTruthy();
    act(() => chart().move(bars[0]!.t));
    expect(readout()).toBe("Dec 31, 2025O1,250.50pH1,262.00pL1,248.25pC1,260.00pV1.52M");
    // The controls step aside for the readout while it shows.
    expect(document.querySelector(".quote-chart-reading")).not.toBeNull();
    act(() => chart().move(bars[1]!.t));
    expect(readout()).toBe("Jan 1, 2026O—H—L—C1,258.00pV—");
    act(() => chart().move(undefined));
    expect(readout()).toBeNull();
    expect(screen.getByText("Price")).toBeTruthy();
  });

  it("writes the digits alone while the quote of the chart's symbol is not known", () => {
    render(panel(null));
    act(() => chart().move(bars[0]!.t));
    expect(readout()).toContain("C1,260.00V");
  });

  it("remembers the kind, with volume on for candles, and the averages", () => {
    render(panel());
    fireEvent.click(screen.getByRole("button", { description: "Chart kind and studies" }));
    fireEvent.click(screen.getByRole("radio", { name: "Candles" }));
    fireEvent.click(screen.getByRole("button", { name: /SMA 50/ }));
    expect(JSON.parse(host.store.get(SETTINGS_KEY)!).chart).toEqual({
      kind: "candles",
      volume: true,
      overlays: ["sma50"],
      log: false,
    });
    expect(fake.liveSeries().map((series) => series.type)).toEqual([
      "Candlestick",
      "Histogram",
      "Line",
    ]);
    cleanup();
    render(panel());
    expect(
      screen.getByRole("button", { description: "Chart kind and studies" }).textContent,
    ).toMatch(/^Candles/);
  });

  it("compares up to three symbols, says which have no data, and returns to prices when they go", async () => {
    render(panel());
    const open = () => fireEvent.click(screen.getByRole("button", { description: "Compare" }));
    open();
    const box = within(screen.getByRole("group", { name: "Compare" }));
    fireEvent.click(box.getByRole("button", { name: "S&P 500" }));
    fireEvent.click(box.getByRole("button", { name: "Nasdaq" }));
    fireEvent.click(box.getByRole("button", { name: "Dow Jones" }));
    expect(box.getByText(/Up to 3 symbols/)).toBeTruthy();
    await act(async () => {
      charts.answers.get("^GSPC|1y")!([
        { t: bars[0]!.t, c: 5000 },
        { t: bars[2]!.t, c: 5100 },
      ]);
      charts.answers.get("^IXIC|1y")!([]);
      charts.answers.get("^DJI|1y")!(undefined);
    });
    const legend = within(screen.getByRole("list", { name: "Legend" }));
    expect(legend.getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "SHEL.L",
      "^GSPC×",
      "^IXICno chart data×",
      "^DJIchart unavailable×",
    ]);
    const [, gspc, ixic] = fake.liveSeries();
    expect(gspc!.data).toEqual([
      { time: bars[0]!.t, value: 100 },
      { time: bars[2]!.t, value: 102 },
    ]);
    expect(ixic!.data).toEqual([]);
    act(() => chart().move(bars[2]!.t));
    expect(
      [...document.querySelectorAll(".chart-readout-series")].map((node) => node.textContent),
    ).toEqual(["SHEL.L +0.08%", "^GSPC +2.00%", "^IXIC —", "^DJI —"]);
    act(() => chart().move(undefined));
    for (const symbol of ["^GSPC", "^IXIC", "^DJI"])
      fireEvent.click(legend.getByRole("button", { name: `Remove ${symbol} from the comparison` }));
    expect(screen.queryByRole("list", { name: "Legend" })).toBeNull();
    expect(fake.liveSeries()).toHaveLength(1);
    expect(fake.liveSeries()[0]!.options.priceFormat).toMatchObject({ type: "price" });
  });
});
