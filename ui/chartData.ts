// What the price chart draws, as plain data: the main series in its kind, the volume bars, the
// moving averages and the compared symbols, each as the charting component takes them. While
// symbols are compared, every series of the price pane is an index of its first point (100 at
// that point), which the axis and the readout write as the percent change from it: unlike a
// percent, an index stays positive, so the log scale still applies.
import { candleOf, closeOf, volumeOf } from "../core/bars";
import { ema, sma, type SeriesValue } from "../core/indicators";
import type { ChartPoint } from "../core/records";

export type ChartKind = "line" | "candles" | "bars" | "area";
export const CHART_KINDS: readonly ChartKind[] = ["line", "candles", "bars", "area"];
export const KIND_LABELS: Readonly<Record<ChartKind, string>> = {
  line: "Line",
  candles: "Candles",
  bars: "Bars",
  area: "Area",
};

/**
 * A colour the chart draws a series in: the theme's token that holds it in the look in force, and
 * its value in the dark look, for where no stylesheet gives the token. The legend beside the chart
 * takes the token itself, so that both follow a change of look alike.
 */
export interface ChartColour {
  readonly token: string;
  readonly dark: string;
}

/** The colour as a style takes it. */
export function cssColour({ token, dark }: ChartColour): string {
  return `var(--${token}, ${dark})`;
}

export type OverlayKey = "sma20" | "sma50" | "sma200" | "ema20";
export const OVERLAYS: readonly {
  key: OverlayKey;
  label: string;
  colour: ChartColour;
  average: typeof sma;
  period: number;
}[] = [
  {
    key: "sma20",
    label: "SMA 20",
    colour: { token: "chart-sma20", dark: "#facc15" },
    average: sma,
    period: 20,
  },
  {
    key: "sma50",
    label: "SMA 50",
    colour: { token: "chart-sma50", dark: "#38bdf8" },
    average: sma,
    period: 50,
  },
  {
    key: "sma200",
    label: "SMA 200",
    colour: { token: "chart-sma200", dark: "#c084fc" },
    average: sma,
    period: 200,
  },
  {
    key: "ema20",
    label: "EMA 20",
    colour: { token: "chart-ema20", dark: "#fb923c" },
    average: ema,
    period: 20,
  },
];

export const MAIN_COLOUR: ChartColour = { token: "chart-line", dark: "#34d399" };
/** The colours of the compared symbols, in the order they are added. */
export const COMPARE_COLOURS: readonly ChartColour[] = [
  { token: "chart-compare-1", dark: "#f472b6" },
  { token: "chart-compare-2", dark: "#e2e8f0" },
  { token: "chart-compare-3", dark: "#818cf8" },
];
export const MAX_COMPARE = COMPARE_COLOURS.length;

export interface Value {
  time: number;
  value: number;
}
export interface Bar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}
export interface Column {
  time: number;
  value: number;
  color: string;
}

/** Maps a price to what the price pane draws: itself, or its index of a base. */
export type Scale = (value: number) => number;
export const asPrice: Scale = (value) => value;

export function indexOf(base: number): Scale {
  return (value) => (value * 100) / base;
}

/** The percent change an index of 100 stands for. */
export function indexPercent(index: number): number {
  return index - 100;
}

function finiteTime(point: ChartPoint): boolean {
  return typeof point.t === "number" && Number.isFinite(point.t);
}

/** The first close of the points, the base of their index; none when it is not above zero. */
export function indexBase(points: readonly ChartPoint[]): number | undefined {
  for (const point of points) {
    const close = finiteTime(point) ? closeOf(point) : undefined;
    if (close !== undefined) return close > 0 ? close : undefined;
  }
  return undefined;
}

export function lineData(points: readonly ChartPoint[], scale: Scale = asPrice): Value[] {
  const out: Value[] = [];
  for (const point of points) {
    const close = closeOf(point);
    if (close !== undefined && finiteTime(point)) out.push({ time: point.t, value: scale(close) });
  }
  return out;
}

export function barData(points: readonly ChartPoint[], scale: Scale = asPrice): Bar[] {
  const out: Bar[] = [];
  for (const point of points) {
    const candle = finiteTime(point) ? candleOf(point) : undefined;
    if (candle === undefined) continue;
    out.push({
      time: candle.t,
      open: scale(candle.open),
      high: scale(candle.high),
      low: scale(candle.low),
      close: scale(candle.close),
    });
  }
  return out;
}

/**
 * Whether a bar went up: its close against its open, or against the close before it when the bar
 * has no open; a bar that cannot tell counts as up.
 */
export function barRose(point: ChartPoint, previousClose: number | undefined): boolean {
  const close = closeOf(point);
  if (close === undefined) return true;
  const open = typeof point.o === "number" && Number.isFinite(point.o) ? point.o : previousClose;
  return open === undefined || close >= open;
}

export function volumeData(
  points: readonly ChartPoint[],
  colours: { up: string; down: string },
): Column[] {
  const out: Column[] = [];
  let previous: number | undefined;
  for (const point of points) {
    const volume = volumeOf(point);
    if (volume !== undefined && finiteTime(point)) {
      const color = barRose(point, previous) ? colours.up : colours.down;
      out.push({ time: point.t, value: volume, color });
    }
    previous = closeOf(point) ?? previous;
  }
  return out;
}

export function overlayData(
  points: readonly ChartPoint[],
  key: OverlayKey,
  scale: Scale = asPrice,
): Value[] {
  const overlay = OVERLAYS.find((candidate) => candidate.key === key);
  if (!overlay) return [];
  const usable = points.filter(finiteTime);
  return overlay
    .average(usable, overlay.period)
    .map(({ t, value }: SeriesValue) => ({ time: t, value: scale(value) }));
}

/**
 * A compared symbol's points within the main series' time span, so that both start together and
 * the compared one does not stretch the time axis; all of them when the main series has none.
 */
export function withinSpan(
  points: readonly ChartPoint[],
  main: readonly ChartPoint[],
): readonly ChartPoint[] {
  const times = main.filter((point) => finiteTime(point) && closeOf(point) !== undefined);
  if (times.length === 0) return points;
  let first = Infinity;
  let last = -Infinity;
  for (const point of times) {
    first = Math.min(first, point.t);
    last = Math.max(last, point.t);
  }
  return points.filter((point) => finiteTime(point) && point.t >= first && point.t <= last);
}

/** The compared symbol's closes as an index of its first one in the span; none without a base. */
export function compareData(points: readonly ChartPoint[], main: readonly ChartPoint[]): Value[] {
  const span = withinSpan(points, main);
  const base = indexBase(span);
  return base === undefined ? [] : lineData(span, indexOf(base));
}

// Under half a day: daily bars stamped at the session's close in local time come 23 or 21 hours
// apart where the clocks change, while the longest intraday bar is 90 minutes.
const INTRADAY_GAP_S = 43_200;

/**
 * Whether the points' bars are shorter than a day, so that a bar is named by its time too. The
 * last point is left out: the page keeps it current with the latest quote, minutes after the
 * daily bar before it.
 */
export function intraday(points: readonly ChartPoint[]): boolean {
  for (let i = 1; i < points.length - 1; i++) {
    const gap = points[i]!.t - points[i - 1]!.t;
    if (Number.isFinite(gap) && gap > 0 && gap < INTRADAY_GAP_S) return true;
  }
  return false;
}

/** The colour with the given opacity, for a #rgb or #rrggbb colour; others stay as they are. */
export function withAlpha(colour: string, alpha: number): string {
  const hex = colour.trim();
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(hex);
  const long = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  const parts = short ? short.slice(1).map((d) => d + d) : long ? long.slice(1) : undefined;
  if (!parts) return colour;
  const [r, g, b] = parts.map((part) => parseInt(part, 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/** A time-ordered lookup of values by time, built once on first use. */
export class ByTime<T> {
  private map: Map<number, T> | undefined;
  constructor(
    private readonly items: readonly T[],
    private readonly timeOf: (item: T) => number,
  ) {}
  get(time: number): T | undefined {
    if (this.map === undefined) {
      this.map = new Map();
      for (const item of this.items) this.map.set(this.timeOf(item), item);
    }
    return this.map.get(time);
  }
}
