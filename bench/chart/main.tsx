// The quote page's chart widget fed with a fresh series per run. A run's work is building the
// points, rendering the widget with them (its setData) and the chart's drawing in the next frame.
import { frameWorkMs } from "./frameWork";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ChartPoint } from "../../core/records";
import { PriceChart } from "../../ui/PriceChart";

export interface FeedTiming {
  workMs: number;
  drawMs: number;
  wallMs: number;
}

export interface ChartBench {
  feed(count: number, seed: number): Promise<FeedTiming>;
  /** The reference: building the same points only. */
  build(count: number, seed: number): number;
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
if (root) {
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
    build(count, seed) {
      const start = performance.now();
      if (makePoints(count, seed).length !== count) throw new Error("points were lost");
      return performance.now() - start;
    },
  };
}
