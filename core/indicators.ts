// Moving averages of a chart's closes. Points without a usable close are gaps: they take no
// part in any window and carry no value, so an average never mixes in a missing price.
import { closeOf } from "./bars";
import type { ChartPoint } from "./records";

export interface SeriesValue {
  t: number;
  value: number;
}

function closes(points: readonly ChartPoint[]): SeriesValue[] {
  const out: SeriesValue[] = [];
  for (const point of points) {
    const value = closeOf(point);
    if (value !== undefined) out.push({ t: point.t, value });
  }
  return out;
}

function validPeriod(period: number): boolean {
  return Number.isInteger(period) && period > 0;
}

/**
 * The simple moving average of the last `period` closes at each point that has that many closes
 * up to it; none at all when the points hold fewer.
 */
export function sma(points: readonly ChartPoint[], period: number): SeriesValue[] {
  if (!validPeriod(period)) return [];
  const values = closes(points);
  const out: SeriesValue[] = [];
  let sum = 0;
  for (let i = 0; i < values.length; i++) {
    sum += values[i].value;
    if (i >= period) sum -= values[i - period].value;
    if (i >= period - 1) out.push({ t: values[i].t, value: sum / period });
  }
  return out;
}

/**
 * The exponential moving average with the weight 2 / (period + 1), started from the simple
 * average of the first `period` closes, as charting tools usually start it.
 */
export function ema(points: readonly ChartPoint[], period: number): SeriesValue[] {
  if (!validPeriod(period)) return [];
  const values = closes(points);
  if (values.length < period) return [];
  const weight = 2 / (period + 1);
  let average = 0;
  for (let i = 0; i < period; i++) average += values[i].value;
  average /= period;
  const out: SeriesValue[] = [{ t: values[period - 1].t, value: average }];
  for (let i = period; i < values.length; i++) {
    average += weight * (values[i].value - average);
    out.push({ t: values[i].t, value: average });
  }
  return out;
}
