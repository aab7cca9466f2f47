// The quote page's chart widget fed with a fresh series per run. A run's work is building the
// points, rendering the widget with them (its setData) and the chart's drawing in the next frame.
import { frameWorkMs } from "./frameWork";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ChartPoint } from "../../core/records";
import { createChart, LineSeries, type UTCTimestamp } from "lightweight-charts";
import { CHART_OPTIONS, LINE_OPTIONS, PriceChart } from "../../ui/PriceChart";

export interface FeedTiming {
  workMs: number;
  drawMs: number;
  wallMs: number;
}

export interface ChartRuns {
  feed: FeedTiming[];
  bare: FeedTiming[];
  build: number[];
}

export interface ChartBench {
  feed(count: number, seed: number): Promise<FeedTiming>;
  /** The reference: building the same points only. */
  build(count: number, seed: number): number;
  /** The reference: the same points drawn by the charting library alone, without the widget. */
  bare(count: number, seed: number): Promise<FeedTiming>;
  /** Warm-up feeds, then `runs` rounds of the widget, the bare library and building alone. */
  measure(count: number, warmup: number, runs: number): Promise<ChartRuns>;
}

declare global {
  interface Window {
    chartBench?: ChartBench;
  }
}

const FIRST_TIME = 1_700_000_000;
const MINUTE = 60;

function makePoints(count: number, seed: number): ChartPoint[] {
  const points: ChartPoint[] = [];
  let close = 100 + seed;
  for (let i = 0; i < count; i++) {
    close += Math.sin(i * 0.37 + seed) * 0.8;
    points.push({ t: FIRST_TIME + i * MINUTE, c: close });
  }
  return points;
}

// Frame callbacks run in the order they were asked for, so this one runs after the chart's own
// drawing, which its setData asked for first.
function nextFrame(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => done()));
}

const root = document.getElementById("root");
const bareRoot = document.getElementById("bare-root");
if (root && bareRoot) {
  const bareChart = createChart(bareRoot, CHART_OPTIONS);
  const bareSeries = bareChart.addSeries(LineSeries, LINE_OPTIONS);
  window.chartBench = {
    async feed(count, seed) {
      const start = performance.now();
      const points = makePoints(count, seed);
      await act(() => render(<PriceChart points={points} />, root));
      const fed = performance.now();
      const framesBefore = frameWorkMs();
      await nextFrame();
      const drawMs = frameWorkMs() - framesBefore;
      return { workMs: fed - start + drawMs, drawMs, wallMs: performance.now() - start };
    },
    async measure(count, warmup, runs) {
      const bench = window.chartBench as ChartBench;
      const result: ChartRuns = { feed: [], bare: [], build: [] };
      for (let i = 0; i < warmup; i++) {
        await bench.feed(count, i);
        await bench.bare(count, i);
      }
      for (let i = 0; i < runs; i++) {
        result.feed.push(await bench.feed(count, warmup + i));
        result.bare.push(await bench.bare(count, warmup + i));
        result.build.push(bench.build(count, warmup + i));
      }
      return result;
    },
    async bare(count, seed) {
      const start = performance.now();
      const data = makePoints(count, seed).map((point) => ({
        time: point.t as UTCTimestamp,
        value: point.c as number,
      }));
      bareSeries.setData(data);
      bareChart.timeScale().fitContent();
      const fed = performance.now();
      const framesBefore = frameWorkMs();
      await nextFrame();
      const drawMs = frameWorkMs() - framesBefore;
      return { workMs: fed - start + drawMs, drawMs, wallMs: performance.now() - start };
    },
    build(count, seed) {
      const start = performance.now();
      if (makePoints(count, seed).length !== count) throw new Error("points were lost");
      return performance.now() - start;
    },
  };
}

// An engine without a driver (the bare WebKitGTK window) runs the rounds itself and posts them.
const auto = new URLSearchParams(location.search);
if (window.chartBench && auto.has("points")) {
  const read = (name: string) => Number(auto.get(name));
  void window.chartBench
    .measure(read("points"), read("warmup"), read("runs"))
    .then((runs) => fetch("/report", { method: "POST", body: JSON.stringify(runs) }));
}
