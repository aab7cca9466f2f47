import { useEffect, useRef } from "preact/hooks";
import {
  ColorType,
  createChart,
  LineSeries,
  type DeepPartial,
  type IChartApi,
  type ISeriesApi,
  type LineData,
  type LineSeriesOptions,
  type TimeChartOptions,
  type UTCTimestamp,
} from "lightweight-charts";
import { LOCALE } from "../core/format";
import type { ChartPoint } from "../core/records";
import "./PriceChart.css";

export const CHART_OPTIONS: DeepPartial<TimeChartOptions> = {
  autoSize: true,
  // The library's default is the engine's language, which WebKitGTK takes from the process
  // locale: under LANG=C it is "C", which Intl rejects, and every paint throws before drawing.
  localization: { locale: LOCALE },
  layout: {
    background: { type: ColorType.Solid, color: "#09090b" },
    textColor: "#a1a1aa",
    fontSize: 11,
  },
  grid: {
    vertLines: { color: "#18181b" },
    horzLines: { color: "#18181b" },
  },
  rightPriceScale: { visible: true, borderColor: "#27272a" },
  timeScale: { borderColor: "#27272a", timeVisible: true, secondsVisible: false },
  // A static line: the wheel and drags belong to the page, which scrolls past the chart.
  handleScroll: false,
  handleScale: false,
};

export const LINE_OPTIONS: DeepPartial<LineSeriesOptions> = {
  color: "#34d399",
  lineWidth: 2,
  priceLineVisible: false,
};

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// The service sends points oldest first; they are handed on as received, neither sorted nor
// de-duplicated, so that what is drawn is exactly what the service answered. A point without a
// usable time is skipped like one without a close: the charting component throws on it.
export function chartLineData(points: readonly ChartPoint[]): LineData<UTCTimestamp>[] {
  const data: LineData<UTCTimestamp>[] = [];
  for (const point of points) {
    if (finite(point.c) && finite(point.t)) {
      data.push({ time: point.t as UTCTimestamp, value: point.c });
    }
  }
  return data;
}

interface ChartHandle {
  chart: IChartApi;
  series: ISeriesApi<"Line">;
}

export function PriceChart({ points }: { points: readonly ChartPoint[] }) {
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<ChartHandle | null>(null);

  useEffect(() => {
    const container = box.current;
    if (!container) return;
    const chart = createChart(container, CHART_OPTIONS);
    handle.current = { chart, series: chart.addSeries(LineSeries, LINE_OPTIONS) };
    // The component follows its box but keeps the spacing of its points, so a wider box would
    // leave the line in its old width. A fit is applied at the next paint, whichever of the two
    // observers hears of the new size first. The plain content box is observed: WebKitGTK has no
    // device-pixel box.
    let width = container.clientWidth;
    const resized = new ResizeObserver(() => {
      if (container.clientWidth === width) return;
      width = container.clientWidth;
      chart.timeScale().fitContent();
    });
    resized.observe(container);
    return () => {
      resized.disconnect();
      handle.current = null;
      chart.remove();
    };
  }, []);

  useEffect(() => {
    const current = handle.current;
    if (!current) return;
    current.series.setData(chartLineData(points));
    current.chart.timeScale().fitContent();
  }, [points]);

  return <div class="price-chart" ref={box} />;
}
