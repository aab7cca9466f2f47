// Which of a chart's points can be drawn as bars, and how. A feed's bars are not always whole:
// open, high or low may be missing, and now and then a range is impossible. A candle is drawn
// only from values that agree with each other; the line of closes keeps every point it can.
import type { ChartPoint, Maybe } from "./records";

export interface Candle {
  t: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

function finite(value: Maybe<number>): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The point's close, when it is a number the line can draw. */
export function closeOf(point: ChartPoint): number | undefined {
  return finite(point.c) ? point.c : undefined;
}

/**
 * The candle a point draws, or undefined when it draws none. A missing open is the close; a
 * missing high or low is the larger or smaller of open and close, so a bar without either is
 * drawn flat at its close. A high under the low, or an open or close outside the range, is left
 * out of the candles (the line still draws the close).
 */
export function candleOf(point: ChartPoint): Candle | undefined {
  const close = closeOf(point);
  if (close === undefined) return undefined;
  const open = finite(point.o) ? point.o : close;
  const high = finite(point.h) ? point.h : Math.max(open, close);
  const low = finite(point.l) ? point.l : Math.min(open, close);
  if (high < low || open > high || open < low || close > high || close < low) return undefined;
  return { t: point.t, open, high, low, close };
}

/** The point's volume, when it is a count that can be drawn. */
export function volumeOf(point: ChartPoint): number | undefined {
  return finite(point.v) && point.v >= 0 ? point.v : undefined;
}
