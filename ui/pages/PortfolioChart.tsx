import { useEffect, useRef } from "preact/hooks";
import {
  createChart,
  LineSeries,
  LineStyle,
  type IChartApi,
  type ISeriesApi,
  type UTCTimestamp,
} from "lightweight-charts";
import { CHART_OPTIONS, LINE_OPTIONS } from "../PriceChart";
import type { HistoryPoint } from "./ledgerValues";
import "../PriceChart.css";

export const COST_COLOUR = "#a78bfa";

interface Handle {
  chart: IChartApi;
  value: ISeriesApi<"Line">;
  cost: ISeriesApi<"Line">;
}

/** The portfolio's value over time in the price chart's look, with its open cost beside it. */
export function PortfolioChart({ points }: { points: readonly HistoryPoint[] }) {
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<Handle | null>(null);

  useEffect(() => {
    const container = box.current;
    if (!container) return;
    const chart = createChart(container, {
      ...CHART_OPTIONS,
      timeScale: { ...CHART_OPTIONS.timeScale, timeVisible: false },
    });
    handle.current = {
      chart,
      cost: chart.addSeries(LineSeries, {
        ...LINE_OPTIONS,
        color: COST_COLOUR,
        lineWidth: 1,
        lineStyle: LineStyle.Dashed,
      }),
      value: chart.addSeries(LineSeries, LINE_OPTIONS),
    };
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
    current.value.setData(points.map((p) => ({ time: p.t as UTCTimestamp, value: p.value })));
    current.cost.setData(points.map((p) => ({ time: p.t as UTCTimestamp, value: p.cost })));
    current.chart.timeScale().fitContent();
  }, [points]);

  return <div class="price-chart portfolio-chart" ref={box} />;
}
