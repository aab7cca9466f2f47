import { cleanup, render, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChartPoint } from "../core/records";

// The charting component draws on a canvas, which the test document cannot; the recorder keeps
// what the widget asked of it.
const chart = vi.hoisted(() => {
  const calls: string[] = [];
  const setData = vi.fn((data: unknown[]) => calls.push(`setData:${data.length}`));
  const fitContent = vi.fn(() => calls.push("fitContent"));
  const remove = vi.fn(() => calls.push("remove"));
  const addSeries = vi.fn(() => ({ setData }));
  const createChart = vi.fn(() => ({ addSeries, remove, timeScale: () => ({ fitContent }) }));
  return { calls, setData, fitContent, remove, addSeries, createChart };
});

vi.mock("lightweight-charts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("lightweight-charts")>()),
  createChart: chart.createChart,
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

// Preact disposes of a removed component after the next paint: each test waits until its charts
// are gone, so that no late call lands in the next test's record.
afterEach(async () => {
  cleanup();
  await waitFor(() =>
    expect(chart.remove).toHaveBeenCalledTimes(chart.createChart.mock.calls.length),
  );
});
beforeEach(() => {
  vi.clearAllMocks();
  chart.calls.length = 0;
});

describe("PriceChart", () => {
  it("creates one chart and line series with the theme's settings", () => {
    const { container } = render(<PriceChart points={[]} />);
    expect(chart.createChart).toHaveBeenCalledTimes(1);
    expect(chart.createChart.mock.calls[0]).toEqual([container.firstChild, CHART_OPTIONS]);
    expect(CHART_OPTIONS).toMatchObject({
      autoSize: true,
      layout: { background: { color: "#09090b" }, textColor: "#a1a1aa", fontSize: 11 },
      grid: { vertLines: { color: "#18181b" }, horzLines: { color: "#18181b" } },
      rightPriceScale: { visible: true, borderColor: "#27272a" },
      timeScale: { borderColor: "#27272a", timeVisible: true, secondsVisible: false },
    });
    expect(chart.addSeries).toHaveBeenCalledWith(expect.anything(), LINE_OPTIONS);
    expect(LINE_OPTIONS).toEqual({ color: "#34d399", lineWidth: 2, priceLineVisible: false });
    // The empty list it starts with is fed like any other.
    expect(chart.calls).toEqual(["setData:0", "fitContent"]);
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
    expect(chart.setData).toHaveBeenLastCalledWith([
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
    expect(chart.createChart).toHaveBeenCalledTimes(1);
    expect(chart.calls).toEqual([
      "setData:1",
      "fitContent",
      "setData:2",
      "fitContent",
      "setData:0",
      "fitContent",
    ]);
    unmount();
    await waitFor(() => expect(chart.remove).toHaveBeenCalledTimes(1));
  });

  it("refits the time scale when its box changes width, and stops watching on removal", async () => {
    const { container, unmount } = render(<PriceChart points={[{ t: 1, c: 1 }]} />);
    const box = container.firstChild as HTMLElement;
    const resize = (width: number) => {
      Object.defineProperty(box, "clientWidth", { configurable: true, value: width });
      for (const observer of observers.live)
        if (observer.targets.includes(box)) observer.callback();
    };
    chart.calls.length = 0;
    resize(900);
    resize(900);
    resize(1500);
    expect(chart.calls).toEqual(["fitContent", "fitContent"]);
    unmount();
    await waitFor(() => expect(chart.remove).toHaveBeenCalledTimes(1));
    expect(observers.live.size).toBe(0);
  });
});
