import { cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChartPoint } from "../core/records";

vi.mock("lightweight-charts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("lightweight-charts")>()),
  createChart: (await import("./testing/fakeChart")).createFakeChart,
}));

// The test document has no layout: the test says when a box changed size.
const observers = vi.hoisted(() => {
  const live = new Set<{ callback: () => void; targets: Element[] }>();
  class Recorder {
    readonly entry: { callback: () => void; targets: Element[] };
    constructor(callback: () => void) {
      this.entry = { callback, targets: [] };
      live.add(this.entry);
    }
    observe(target: Element) {
      this.entry.targets.push(target);
    }
    disconnect() {
      live.delete(this.entry);
    }
  }
  return { live, Recorder };
});
vi.stubGlobal("ResizeObserver", observers.Recorder);

const { PriceChart, CHART_OPTIONS, LINE_OPTIONS } = await import("./PriceChart");
const { charts, liveSeries, resetCharts } = await import("./testing/fakeChart");
const { applyAppearance } = await import("./appearance");
const { COMPARE_COLOURS } = await import("./chartData");
const PINK = COMPARE_COLOURS[0]!;

const last = () => charts.at(-1)!;
const setDataCalls = () => last().calls.filter((call) => /^(setData|fitContent)/.test(call));

// Preact disposes of a removed component after the next paint: each test waits until its charts
// are gone, so that no late call lands in the next test's record.
afterEach(async () => {
  cleanup();
  await waitFor(() => expect(charts.every((chart) => chart.removed)).toBe(true));
});
beforeEach(() => resetCharts());

describe("PriceChart", () => {
  it("creates one chart and line series with the theme's settings", () => {
    render(<PriceChart points={[]} />);
    expect(charts).toHaveLength(1);
    expect(last().options).toEqual(CHART_OPTIONS);
    expect(CHART_OPTIONS).toMatchObject({
      autoSize: true,
      layout: { background: { color: "#09090b" }, textColor: "#a1a1aa", fontSize: 11 },
      grid: { vertLines: { color: "#18181b" }, horzLines: { color: "#18181b" } },
      rightPriceScale: { visible: true, borderColor: "#27272a" },
      timeScale: { borderColor: "#27272a", timeVisible: true, secondsVisible: false },
    });
    expect(LINE_OPTIONS).toEqual({ color: "#34d399", lineWidth: 2, priceLineVisible: false });
    expect(liveSeries()).toHaveLength(1);
    expect(liveSeries()[0]).toMatchObject({ type: "Line", pane: 0, options: LINE_OPTIONS });
    expect(last().priceScaleMode).toBe(0);
    // The empty list it starts with is fed like any other.
    expect(setDataCalls()).toEqual(["setData:0", "fitContent"]);
  });

  it("names times of day on the axis only for bars shorter than a day", () => {
    const day = 86_400;
    const daily = [0, 1, 2, 3].map((n) => ({ t: n * day, c: 10 + n }));
    const fiveMinutes = [0, 1, 2, 3].map((n) => ({ t: n * 300, c: 10 + n }));
    const { rerender } = render(<PriceChart points={daily} />);
    expect(last().timeVisible).toBe(false);
    rerender(<PriceChart points={fiveMinutes} />);
    expect(last().timeVisible).toBe(true);
    rerender(<PriceChart points={daily} />);
    expect(last().timeVisible).toBe(false);
  });

  it("feeds only points with a finite time and close, in the order received, unsorted and with repeats", () => {
    const points = [
      { t: 300, c: 12 },
      { t: 100, c: null },
      { t: 100, c: 10 },
      { t: 200, c: Number.NaN },
      { t: 100, c: 11 },
      { t: 400, c: Number.POSITIVE_INFINITY },
      { t: 500 },
      { t: 600, c: "13" as never },
      { t: null as never, c: 14 },
      { t: "700" as never, c: 15 },
    ] satisfies ChartPoint[];
    render(<PriceChart points={points} />);
    expect(liveSeries()[0]!.data).toEqual([
      { time: 300, value: 12 },
      { time: 100, value: 10 },
      { time: 100, value: 11 },
    ]);
  });

  it("keeps the same chart across loads, refits after each, and disposes of it on removal", async () => {
    const { rerender, unmount } = render(<PriceChart points={[{ t: 1, c: 1 }]} />);
    rerender(
      <PriceChart
        points={[
          { t: 1, c: 1 },
          { t: 2, c: 2 },
        ]}
      />,
    );
    rerender(<PriceChart points={[{ t: 1, c: null }]} />);
    expect(charts).toHaveLength(1);
    expect(setDataCalls()).toEqual([
      "setData:1",
      "fitContent",
      "setData:2",
      "fitContent",
      "setData:0",
      "fitContent",
    ]);
    unmount();
    await waitFor(() => expect(last().removed).toBe(true));
  });

  it("refits the time scale when its box changes width, and stops watching on removal", async () => {
    const { container, unmount } = render(<PriceChart points={[{ t: 1, c: 1 }]} />);
    const box = container.firstChild as HTMLElement;
    const resize = (width: number) => {
      Object.defineProperty(box, "clientWidth", { configurable: true, value: width });
      for (const observer of observers.live)
        if (observer.targets.includes(box)) observer.callback();
    };
    last().calls.length = 0;
    resize(900);
    resize(900);
    resize(1500);
    expect(last().calls).toEqual(["fitContent", "fitContent"]);
    unmount();
    await waitFor(() => expect(last().removed).toBe(true));
    expect(observers.live.size).toBe(0);
  });
});

// Five bars: up, down, a bar without high and low, an impossible range, and one without open.
const bars: ChartPoint[] = [
  { t: 10, o: 10, h: 12, l: 9, c: 11, v: 100 },
  { t: 20, o: 11, h: 11.5, l: 9.5, c: 10, v: 200 },
  { t: 30, o: 10, c: 10.5, v: 50 },
  { t: 40, o: 10, h: 9, l: 11, c: 10, v: 70 },
  { t: 50, h: 13, l: 10, c: 12, v: 80 },
];

const ofType = (type: string) => liveSeries().filter((series) => series.type === type);

describe("PriceChart kinds and studies", () => {
  it("draws candles in the gain and loss colours, from the valid bars only, with volume in a pane of its own", () => {
    render(<PriceChart points={bars} kind="candles" volume />);
    const [candles] = ofType("Candlestick");
    expect(candles!.options).toMatchObject({
      upColor: "#22c55e",
      downColor: "#f43f5e",
      wickUpColor: "#22c55e",
      wickDownColor: "#f43f5e",
    });
    expect(candles!.data).toEqual([
      { time: 10, open: 10, high: 12, low: 9, close: 11 },
      { time: 20, open: 11, high: 11.5, low: 9.5, close: 10 },
      { time: 30, open: 10, high: 10.5, low: 10, close: 10.5 },
      { time: 50, open: 12, high: 13, low: 10, close: 12 },
    ]);
    const [volume] = ofType("Histogram");
    expect(volume!.pane).toBe(1);
    const up = "rgba(34, 197, 94, 0.6)";
    const down = "rgba(244, 63, 94, 0.6)";
    // The bar without an open is judged against the close before it.
    expect(volume!.data).toEqual([
      { time: 10, value: 100, color: up },
      { time: 20, value: 200, color: down },
      { time: 30, value: 50, color: up },
      { time: 40, value: 70, color: up },
      { time: 50, value: 80, color: up },
    ]);
  });

  it("switches kinds, volume and averages on the same chart, replacing only what changed", () => {
    const closes: ChartPoint[] = Array.from({ length: 25 }, (_, i) => ({ t: i + 1, c: i + 1 }));
    const { rerender } = render(<PriceChart points={closes} />);
    rerender(<PriceChart points={closes} kind="bars" volume overlays={["sma20"]} />);
    expect(charts).toHaveLength(1);
    expect(liveSeries().map((series) => series.type)).toEqual(["Bar", "Histogram", "Line"]);
    const sma = liveSeries()[2]!;
    expect(sma.options).toMatchObject({ color: "#facc15", lineWidth: 2 });
    // The average of closes 1…20 is 10.5, and each later one a step up.
    expect(sma.data.slice(0, 2)).toEqual([
      { time: 20, value: 10.5 },
      { time: 21, value: 11.5 },
    ]);
    last().calls.length = 0;
    rerender(<PriceChart points={closes} kind="area" overlays={["sma20", "ema20"]} />);
    expect(liveSeries().map((series) => series.type)).toEqual(["Line", "Area", "Line"]);
    // The kept average is not fed again; the new kind and the new average are.
    expect(last().calls.filter((call) => call.startsWith("setData"))).toEqual([
      "setData:25",
      "setData:6",
    ]);
    rerender(<PriceChart points={closes} kind="area" overlays={["ema20"]} log />);
    expect(last().priceScaleMode).toBe(1);
  });

  it("compares as percent from each series' first point, within the main series' span", () => {
    const main: ChartPoint[] = [
      { t: 10, c: 50 },
      { t: 20, c: 55 },
      { t: 30, c: 45 },
    ];
    const other: ChartPoint[] = [
      { t: 5, c: 1 },
      { t: 10, c: 200 },
      { t: 20, c: 250 },
      { t: 30, c: 300 },
      { t: 40, c: 999 },
    ];
    const compare = [{ symbol: "^GSPC", colour: PINK, points: other }];
    const { rerender } = render(<PriceChart points={main} compare={compare} />);
    const [line, compared] = liveSeries();
    expect(line!.data).toEqual([
      { time: 10, value: 100 },
      { time: 20, value: 110 },
      { time: 30, value: 90 },
    ]);
    expect(compared!.data).toEqual([
      { time: 10, value: 100 },
      { time: 20, value: 125 },
      { time: 30, value: 150 },
    ]);
    const format = line!.options.priceFormat as { formatter: (value: number) => string };
    expect(format.formatter(125)).toBe("+25.00%");
    rerender(<PriceChart points={main} compare={[]} />);
    expect(liveSeries()).toHaveLength(1);
    expect(liveSeries()[0]!.options.priceFormat).toMatchObject({ type: "price" });
  });

  it("draws nothing for a compared symbol without data", () => {
    const compare = [{ symbol: "EMPTY", colour: PINK, points: [] }];
    render(<PriceChart points={bars} compare={compare} />);
    expect(liveSeries()[1]!.data).toEqual([]);
  });
});

describe("PriceChart crosshair", () => {
  it("reports the bar under the pointer and each compared series' percent", () => {
    const onHover = vi.fn();
    const compare = [
      {
        symbol: "^GSPC",
        colour: PINK,
        points: [
          { t: 10, c: 100 },
          { t: 20, c: 110 },
        ],
      },
    ];
    render(<PriceChart points={bars} compare={compare} onHover={onHover} />);
    last().move(20);
    expect(onHover).toHaveBeenLastCalledWith({
      time: 20,
      point: bars[1],
      percent: expect.closeTo(-9.0909, 3),
      compare: [{ symbol: "^GSPC", colour: PINK, percent: expect.closeTo(10, 9) }],
    });
    last().move(undefined);
    expect(onHover).toHaveBeenLastCalledWith(undefined);
  });

  it("moves bar by bar with the arrow keys while focused, and lets go on Escape and blur", () => {
    const onHover = vi.fn();
    const { container } = render(<PriceChart points={bars} kind="candles" onHover={onHover} />);
    const box = container.firstChild as HTMLElement;
    expect(box.tabIndex).toBe(0);
    const key = (name: string) => fireEvent.keyDown(box, { key: name });
    const at = () => onHover.mock.lastCall?.[0]?.time;
    key("ArrowLeft");
    expect(at()).toBe(50);
    key("ArrowLeft");
    key("ArrowLeft");
    expect(at()).toBe(30);
    expect(last().crosshair).toEqual({ price: 10.5, time: 30 });
    key("ArrowRight");
    expect(at()).toBe(40);
    key("Home");
    key("ArrowLeft");
    expect(at()).toBe(10);
    key("End");
    key("ArrowRight");
    expect(at()).toBe(50);
    key("Escape");
    expect(onHover).toHaveBeenLastCalledWith(undefined);
    expect(last().crosshair).toBeUndefined();
    last().move(20);
    key("ArrowRight");
    expect(at()).toBe(30);
    fireEvent.blur(box);
    expect(onHover).toHaveBeenLastCalledWith(undefined);
  });
});

describe("PriceChart looks", () => {
  const LIGHT = {
    "chart-bg": "#ffffff",
    "chart-line": "#059669",
    gain: "#15803d",
    loss: "#be123c",
    "chart-sma20": "#a16207",
    "chart-compare-1": "#db2777",
  };
  const root = document.documentElement.style;
  afterEach(() => {
    for (const name of Object.keys(LIGHT)) root.removeProperty(`--${name}`);
    applyAppearance("dark", false);
  });

  it("takes the look's tokens when made and repaints in the new ones when the look changes", async () => {
    applyAppearance("dark", false);
    render(<PriceChart points={bars} kind="candles" volume />);
    const [candles] = ofType("Candlestick");
    const [volume] = ofType("Histogram");
    expect(candles!.options).toMatchObject({ upColor: "#22c55e", downColor: "#f43f5e" });

    for (const [name, value] of Object.entries(LIGHT)) root.setProperty(`--${name}`, value);
    applyAppearance("light", false);
    await waitFor(() =>
      expect(last().applied).toContainEqual(
        expect.objectContaining({
          layout: expect.objectContaining({ background: { type: "solid", color: "#ffffff" } }),
        }),
      ),
    );
    expect(candles!.options).toMatchObject({
      upColor: "#15803d",
      downColor: "#be123c",
      wickUpColor: "#15803d",
      wickDownColor: "#be123c",
    });
    expect(volume!.data[0]).toMatchObject({ color: "rgba(21, 128, 61, 0.6)" });
    // The candles' data are not fed again for a new colour.
    expect(candles!.data).toHaveLength(4);
    expect(liveSeries()).toHaveLength(2);
  });

  it("draws averages and compared symbols in the look's tokens, again when the look changes", async () => {
    applyAppearance("dark", false);
    const compare = [{ symbol: "^GSPC", colour: PINK, points: bars }];
    render(<PriceChart points={bars} overlays={["sma20"]} compare={compare} />);
    const colours = () => ofType("Line").map((series) => series.options.color);
    expect(colours()).toEqual(["#34d399", "#facc15", "#f472b6"]);
    for (const [name, value] of Object.entries(LIGHT)) root.setProperty(`--${name}`, value);
    applyAppearance("light", false);
    await waitFor(() => expect(colours()).toEqual(["#059669", "#a16207", "#db2777"]));
    expect(liveSeries()).toHaveLength(3);
  });

  it("draws the line and the area in the look's line colour", () => {
    root.setProperty("--chart-line", "#059669");
    render(<PriceChart points={bars} kind="area" />);
    expect(ofType("Area")[0]!.options).toMatchObject({
      lineColor: "#059669",
      topColor: "rgba(5, 150, 105, 0.35)",
    });
    cleanup();
    render(<PriceChart points={bars} />);
    expect(ofType("Line")[0]!.options).toMatchObject({ color: "#059669", lineWidth: 2 });
  });
});
