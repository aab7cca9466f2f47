// A stand-in for the charting component, which draws on a canvas the test document cannot: it
// keeps what the widget asked of it, series by series, and lets a test move the crosshair.
import type { MouseEventParams, Time } from "lightweight-charts";

export interface FakeSeries {
  type: string;
  options: Record<string, unknown>;
  pane: number;
  data: unknown[];
  removed: boolean;
}

export interface FakeChart {
  /** The options it was made with. */
  options: Record<string, unknown>;
  /** Each set of options applied since, in order. */
  applied: Record<string, unknown>[];
  series: FakeSeries[];
  /** Every list fed to any series, in order. */
  fed: unknown[][];
  calls: string[];
  priceScaleMode: number | undefined;
  /** Whether the time axis names times of day, as last set on the chart. */
  timeVisible: boolean | undefined;
  crosshair: { price: number; time: unknown } | undefined;
  move(time: number | undefined): void;
  removed: boolean;
}

export const charts: FakeChart[] = [];

/** The series of the last chart that are still on it. */
export function liveSeries(chart = charts.at(-1)): FakeSeries[] {
  return (chart?.series ?? []).filter((series) => !series.removed);
}

export function resetCharts(): void {
  charts.length = 0;
}

export function createFakeChart(_container: unknown, options: Record<string, unknown>): unknown {
  let handler: ((param: MouseEventParams<Time>) => void) | undefined;
  const record: FakeChart = {
    options,
    applied: [],
    series: [],
    fed: [],
    calls: [],
    priceScaleMode: undefined,
    timeVisible: undefined,
    crosshair: undefined,
    removed: false,
    move(time) {
      handler?.({
        time: time as Time | undefined,
        point: time === undefined ? undefined : { x: 1, y: 1 },
      } as MouseEventParams<Time>);
    },
  };
  charts.push(record);
  const api = {
    addSeries(definition: { type: string }, options: Record<string, unknown> = {}, pane = 0) {
      const series: FakeSeries = {
        type: definition.type,
        options,
        pane,
        data: [],
        removed: false,
      };
      record.series.push(series);
      record.calls.push(`add:${definition.type}:${pane}`);
      const seriesApi = {
        setData(data: unknown[]) {
          series.data = data;
          record.fed.push(data);
          record.calls.push(`setData:${data.length}`);
        },
        applyOptions(options: Record<string, unknown>) {
          series.options = { ...series.options, ...options };
        },
      };
      apis.set(seriesApi, series);
      return seriesApi;
    },
    removeSeries(seriesApi: object) {
      const series = apis.get(seriesApi);
      if (series) series.removed = true;
      record.calls.push(`remove:${series?.type}`);
    },
    timeScale: () => ({ fitContent: () => record.calls.push("fitContent") }),
    priceScale: () => ({
      applyOptions(options: { mode?: number }) {
        record.priceScaleMode = options.mode;
      },
    }),
    panes: () => [{ setStretchFactor() {} }, { setStretchFactor() {} }],
    applyOptions(options: { timeScale?: { timeVisible?: boolean } }) {
      record.applied.push(options);
      if (options.timeScale?.timeVisible !== undefined) {
        record.timeVisible = options.timeScale.timeVisible;
      }
    },
    subscribeCrosshairMove(listener: (param: MouseEventParams<Time>) => void) {
      handler = listener;
    },
    unsubscribeCrosshairMove() {
      handler = undefined;
    },
    setCrosshairPosition(price: number, time: unknown) {
      record.crosshair = { price, time };
    },
    clearCrosshairPosition() {
      record.crosshair = undefined;
    },
    remove() {
      record.removed = true;
      record.calls.push("remove");
    },
  };
  const apis = new Map<object, FakeSeries>();
  return api;
}
