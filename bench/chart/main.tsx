// The quote page's chart widget fed with a fresh series per run. A run's work is building the
// points, rendering the widget with them (its setData) and the chart's drawing in the next frame.
import { frameWorkMs } from "./frameWork";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ChartPoint } from "../../core/records";
import {
  CandlestickSeries,
  createChart,
  HistogramSeries,
  LineSeries,
  type UTCTimestamp,
} from "lightweight-charts";
import { CHART_OPTIONS, LINE_OPTIONS, PriceChart } from "../../ui/PriceChart";
import { OVERLAYS, type OverlayKey } from "../../ui/chartData";

export interface FeedTiming {
  workMs: number;
  drawMs: number;
  wallMs: number;
}

export interface ChartRuns {
  feed: FeedTiming[];
  bare: FeedTiming[];
  build: number[];
  /** Candles with volume and two averages: the widget, and the library alone doing the same. */
  candles: { feed: FeedTiming[]; bare: FeedTiming[] };
}

export interface ChartBench {
  feed(count: number, seed: number): Promise<FeedTiming>;
  /** The reference: building the same points only. */
  build(count: number, seed: number): number;
  /** The reference: the same points drawn by the charting library alone, without the widget. */
  bare(count: number, seed: number): Promise<FeedTiming>;
  /** Candles with volume and two moving averages through the widget. */
  feedCandles(count: number, seed: number): Promise<FeedTiming>;
  /** The reference: the same candles, volume and averages drawn by the library alone. */
  bareCandles(count: number, seed: number): Promise<FeedTiming>;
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

// Bars as a feed gives them: each opens near the last close, with a range round both and a
// volume that follows the session's swings.
function makeBars(count: number, seed: number): ChartPoint[] {
  const points: ChartPoint[] = [];
  let close = 100 + seed;
  for (let i = 0; i < count; i++) {
    const open = close + Math.sin(i * 0.91 + seed) * 0.2;
    close = open + Math.sin(i * 0.37 + seed) * 0.8;
    const reach = 0.3 + Math.abs(Math.sin(i * 1.7)) * 0.5;
    points.push({
      t: FIRST_TIME + i * MINUTE,
      o: open,
      h: Math.max(open, close) + reach,
      l: Math.min(open, close) - reach,
      c: close,
      v: Math.round(1_000_000 * (1.2 + Math.sin(i * 0.05 + seed))),
    });
  }
  return points;
}

const CANDLE_OVERLAYS: OverlayKey[] = ["sma20", "sma50"];

// The reference's own averages: a running sum over the window, as any charting page writes it.
function bareAverage(closes: number[], times: number[], period: number) {
  const out: { time: UTCTimestamp; value: number }[] = [];
  let sum = 0;
  for (let i = 0; i < closes.length; i++) {
    sum += closes[i]!;
    if (i >= period) sum -= closes[i - period]!;
    if (i >= period - 1) out.push({ time: times[i] as UTCTimestamp, value: sum / period });
  }
  return out;
}

// Frame callbacks run in the order they were asked for, so this one runs after the chart's own
// drawing, which its setData asked for first.
function nextFrame(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => done()));
}

async function timed(start: number): Promise<FeedTiming> {
  const fed = performance.now();
  const framesBefore = frameWorkMs();
  await nextFrame();
  const drawMs = frameWorkMs() - framesBefore;
  return { workMs: fed - start + drawMs, drawMs, wallMs: performance.now() - start };
}

const root = document.getElementById("root");
const bareRoot = document.getElementById("bare-root");
const candleRoot = document.getElementById("candle-root");
const candleBareRoot = document.getElementById("candle-bare-root");
if (root && bareRoot && candleRoot && candleBareRoot) {
  const bareChart = createChart(bareRoot, CHART_OPTIONS);
  const bareSeries = bareChart.addSeries(LineSeries, LINE_OPTIONS);
  const gain = "#22c55e";
  const loss = "#f43f5e";
  const candleChart = createChart(candleBareRoot, CHART_OPTIONS);
  const candleSeries = candleChart.addSeries(CandlestickSeries, {
    upColor: gain,
    downColor: loss,
    borderUpColor: gain,
    borderDownColor: loss,
    wickUpColor: gain,
    wickDownColor: loss,
    priceLineVisible: false,
  });
  const volumeSeries = candleChart.addSeries(
    HistogramSeries,
    { priceFormat: { type: "volume" }, priceLineVisible: false, lastValueVisible: false },
    1,
  );
  candleChart.panes()[0]?.setStretchFactor(3);
  candleChart.panes()[1]?.setStretchFactor(1);
  const averageSeries = CANDLE_OVERLAYS.map((key) =>
    candleChart.addSeries(LineSeries, {
      color: OVERLAYS.find((overlay) => overlay.key === key)?.colour,
      lineWidth: 2,
      priceLineVisible: false,
      lastValueVisible: false,
      crosshairMarkerVisible: false,
    }),
  );
  const periods = CANDLE_OVERLAYS.map(
    (key) => OVERLAYS.find((overlay) => overlay.key === key)?.period ?? 1,
  );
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
    async feedCandles(count, seed) {
      const start = performance.now();
      const points = makeBars(count, seed);
      await act(() =>
        render(
          <PriceChart points={points} kind="candles" volume overlays={CANDLE_OVERLAYS} />,
          candleRoot,
        ),
      );
      return timed(start);
    },
    async bareCandles(count, seed) {
      const start = performance.now();
      const points = makeBars(count, seed);
      const times: number[] = [];
      const closes: number[] = [];
      const candles = [];
      const volumes = [];
      for (const point of points) {
        const time = point.t as UTCTimestamp;
        const [open, high, low, close] = [point.o!, point.h!, point.l!, point.c!];
        times.push(time);
        closes.push(close);
        candles.push({ time, open, high, low, close });
        volumes.push({ time, value: point.v!, color: close >= open ? gain : loss });
      }
      candleSeries.setData(candles);
      volumeSeries.setData(volumes);
      averageSeries.forEach((series, i) => series.setData(bareAverage(closes, times, periods[i]!)));
      candleChart.timeScale().fitContent();
      return timed(start);
    },
    async measure(count, warmup, runs) {
      const bench = window.chartBench as ChartBench;
      const result: ChartRuns = { feed: [], bare: [], build: [], candles: { feed: [], bare: [] } };
      for (let i = 0; i < warmup; i++) {
        await bench.feed(count, i);
        await bench.bare(count, i);
        await bench.feedCandles(count, i);
        await bench.bareCandles(count, i);
      }
      for (let i = 0; i < runs; i++) {
        result.feed.push(await bench.feed(count, warmup + i));
        result.bare.push(await bench.bare(count, warmup + i));
        result.build.push(bench.build(count, warmup + i));
        // Alternating, so that a slower stretch of the machine weighs on both alike.
        if (i % 2 === 0) {
          result.candles.feed.push(await bench.feedCandles(count, warmup + i));
          result.candles.bare.push(await bench.bareCandles(count, warmup + i));
        } else {
          result.candles.bare.push(await bench.bareCandles(count, warmup + i));
          result.candles.feed.push(await bench.feedCandles(count, warmup + i));
        }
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
