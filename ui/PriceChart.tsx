import { useEffect, useRef } from "preact/hooks";
import {
  AreaSeries,
  BarSeries,
  CandlestickSeries,
  ColorType,
  createChart,
  HistogramSeries,
  LineSeries,
  PriceScaleMode,
  type DeepPartial,
  type IChartApi,
  type ISeriesApi,
  type LineData,
  type LineSeriesOptions,
  type MouseEventParams,
  type PriceFormat,
  type SeriesType,
  type Time,
  type TimeChartOptions,
  type UTCTimestamp,
} from "lightweight-charts";
import { LOCALE, formatSignedPercent } from "../core/format";
import type { ChartPoint } from "../core/records";
import {
  asPrice,
  barData,
  ByTime,
  compareData,
  indexBase,
  indexOf,
  indexPercent,
  intraday,
  lineData,
  MAIN_COLOUR,
  OVERLAYS,
  overlayData,
  volumeData,
  withAlpha,
  type ChartColour,
  type ChartKind,
  type OverlayKey,
  type Scale,
  type Value,
} from "./chartData";
import { type Look, useLook } from "./appearance";
import "./PriceChart.css";

/** Reads a colour token of the look in force by its name, or gives the fallback. */
type Token = (name: string, fallback: string) => string;

// A canvas takes no colour from the stylesheet: the chart is given the theme's tokens, again each
// time the look changes. Without the stylesheet it keeps the dark look's colours.
function rootTokens(): Token {
  const style = getComputedStyle(document.documentElement);
  return (name, fallback) => style.getPropertyValue(`--${name}`).trim() || fallback;
}

const darkTokens: Token = (_name, fallback) => fallback;

const colourOf = (token: Token, { token: name, dark }: ChartColour) => token(name, dark);

/** The chart's own colours (background, text, grid and scale lines) in a look. */
export function chartColours(token: Token): DeepPartial<TimeChartOptions> {
  const border = token("chart-border", "#27272a");
  const grid = token("chart-grid", "#18181b");
  return {
    layout: {
      background: { type: ColorType.Solid, color: token("chart-bg", "#09090b") },
      textColor: token("chart-text", "#a1a1aa"),
      panes: { separatorColor: border },
    },
    grid: { vertLines: { color: grid }, horzLines: { color: grid } },
    rightPriceScale: { borderColor: border },
    timeScale: { borderColor: border },
  };
}

function chartOptions(token: Token): DeepPartial<TimeChartOptions> {
  const colours = chartColours(token);
  return {
    autoSize: true,
    // The library's default is the engine's language, which WebKitGTK takes from the process
    // locale: under LANG=C it is "C", which Intl rejects, and every paint throws before drawing.
    localization: { locale: LOCALE },
    layout: { ...colours.layout, fontSize: 11 },
    grid: colours.grid,
    rightPriceScale: { visible: true, ...colours.rightPriceScale },
    timeScale: { ...colours.timeScale, timeVisible: true, secondsVisible: false },
    // A static line: the wheel and drags belong to the page, which scrolls past the chart.
    handleScroll: false,
    handleScale: false,
  };
}

/** The chart's settings in the dark look. */
export const CHART_OPTIONS: DeepPartial<TimeChartOptions> = chartOptions(darkTokens);

export const LINE_OPTIONS: DeepPartial<LineSeriesOptions> = {
  color: MAIN_COLOUR.dark,
  lineWidth: 2,
  priceLineVisible: false,
};

const PRICE_FORMAT: PriceFormat = { type: "price", precision: 2, minMove: 0.01 };
const PERCENT_FORMAT: PriceFormat = {
  type: "custom",
  minMove: 0.01,
  formatter: (index: number) => formatSignedPercent(indexPercent(index), 2),
};
// The volume pane's share of the chart's height.
const PRICE_STRETCH = 3;
const VOLUME_STRETCH = 1;

/** The points the default line takes: a usable time and close, in the order received. */
export function chartLineData(points: readonly ChartPoint[]): LineData<UTCTimestamp>[] {
  return lineData(points) as LineData<UTCTimestamp>[];
}

export interface CompareLine {
  symbol: string;
  points: readonly ChartPoint[];
  colour: ChartColour;
}

/** What lies under the crosshair: the main series' point at that time and each compared one. */
export interface ChartHover {
  time: number;
  point: ChartPoint | undefined;
  /** The main series' percent change from its first point, while symbols are compared. */
  percent: number | undefined;
  compare: { symbol: string; colour: ChartColour; percent: number | undefined }[];
}

export interface PriceChartProps {
  points: readonly ChartPoint[];
  kind?: ChartKind;
  volume?: boolean;
  overlays?: readonly OverlayKey[];
  log?: boolean;
  compare?: readonly CompareLine[];
  onHover?: (hover: ChartHover | undefined) => void;
}

interface Colours {
  gain: string;
  loss: string;
  line: string;
}

function themeColours(token: Token): Colours {
  return {
    gain: token("gain", "#22c55e"),
    loss: token("loss", "#f43f5e"),
    line: colourOf(token, MAIN_COLOUR),
  };
}

function mainOptions(kind: ChartKind, colours: Colours, priceFormat: PriceFormat) {
  switch (kind) {
    case "candles":
      return {
        upColor: colours.gain,
        downColor: colours.loss,
        borderUpColor: colours.gain,
        borderDownColor: colours.loss,
        wickUpColor: colours.gain,
        wickDownColor: colours.loss,
        priceLineVisible: false,
        priceFormat,
      };
    case "bars":
      return {
        upColor: colours.gain,
        downColor: colours.loss,
        thinBars: false,
        priceLineVisible: false,
        priceFormat,
      };
    case "area":
      return {
        lineColor: colours.line,
        topColor: withAlpha(colours.line, 0.35),
        bottomColor: withAlpha(colours.line, 0.02),
        lineWidth: 2 as const,
        priceLineVisible: false,
        priceFormat,
      };
    case "line":
      return { ...LINE_OPTIONS, color: colours.line, priceFormat };
  }
}

const DEFINITIONS = {
  line: LineSeries,
  area: AreaSeries,
  candles: CandlestickSeries,
  bars: BarSeries,
} as const;

type AnySeries = ISeriesApi<SeriesType>;

/** Each series with the inputs its data were last built from, so that unchanged ones are kept. */
interface Fed {
  series: AnySeries;
  inputs: readonly unknown[];
}

interface ChartHandle {
  chart: IChartApi;
  look: Look;
  token: Token;
  colours: Colours;
  main: { kind: ChartKind; fed: Fed } | undefined;
  volume: Fed | undefined;
  overlays: Map<OverlayKey, Fed>;
  compare: Map<string, Compared>;
  percentMode: boolean;
  // What the readout reads, for the data now drawn.
  points: ByTime<ChartPoint>;
  times: number[];
  scale: Scale;
  compared: { symbol: string; colour: ChartColour; values: ByTime<Value> }[];
  /** The time of the bar the crosshair is on, when it is. */
  at: number | undefined;
}

type Compared = Fed & { colour: ChartColour; values?: Value[] };

function feed(fed: Fed, inputs: readonly unknown[], data: () => unknown[]): boolean {
  if (fed.inputs.length === inputs.length && fed.inputs.every((value, i) => value === inputs[i]))
    return false;
  fed.inputs = inputs;
  fed.series.setData(data() as never);
  return true;
}

function closeTimes(points: readonly ChartPoint[]): number[] {
  return lineData(points).map((value) => value.time);
}

export function PriceChart({
  points,
  kind = "line",
  volume = false,
  overlays = [],
  log = false,
  compare = [],
  onHover,
}: PriceChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<ChartHandle | null>(null);
  const hoverListener = useRef(onHover);
  hoverListener.current = onHover;
  const look = useLook();
  const lookRef = useRef(look);
  lookRef.current = look;

  const describe = (current: ChartHandle, time: number): ChartHover => {
    const point = current.points.get(time);
    const close = point?.c;
    const percent =
      current.percentMode && typeof close === "number" && Number.isFinite(close)
        ? indexPercent(current.scale(close))
        : undefined;
    return {
      time,
      point,
      percent: Number.isFinite(percent) ? percent : undefined,
      compare: current.compared.map(({ symbol, colour, values }) => {
        const value = values.get(time);
        return { symbol, colour, percent: value && indexPercent(value.value) };
      }),
    };
  };

  const report = (current: ChartHandle, time: number | undefined) => {
    current.at = time;
    hoverListener.current?.(time === undefined ? undefined : describe(current, time));
  };

  useEffect(() => {
    const container = box.current;
    if (!container) return;
    const token = rootTokens();
    const chart = createChart(container, chartOptions(token));
    const current: ChartHandle = {
      chart,
      look: lookRef.current,
      token,
      colours: themeColours(token),
      main: undefined,
      volume: undefined,
      overlays: new Map(),
      compare: new Map(),
      percentMode: false,
      points: new ByTime<ChartPoint>([], (point) => point.t),
      times: [],
      scale: asPrice,
      compared: [],
      at: undefined,
    };
    handle.current = current;
    const moved = (param: MouseEventParams<Time>) => {
      const time = typeof param.time === "number" ? param.time : undefined;
      report(current, param.point === undefined ? undefined : time);
    };
    chart.subscribeCrosshairMove(moved);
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
      chart.unsubscribeCrosshairMove(moved);
      handle.current = null;
      chart.remove();
    };
  }, []);

  // Daily and longer bars stand for a whole session, whose close the feed stamps with a time of
  // day that names no moment the user saw: their axis is labelled by the day alone.
  const withTime = intraday(points);
  useEffect(() => {
    handle.current?.chart.applyOptions({ timeScale: { timeVisible: withTime } });
  }, [withTime]);

  // Declared before the effect that feeds the series, which then recolours the volume bars.
  useEffect(() => {
    const current = handle.current;
    if (!current || current.look === look) return;
    current.look = look;
    const token = rootTokens();
    current.token = token;
    current.colours = themeColours(token);
    current.chart.applyOptions(chartColours(token));
    const main = current.main;
    if (main) {
      const priceFormat = current.percentMode ? PERCENT_FORMAT : PRICE_FORMAT;
      main.fed.series.applyOptions(mainOptions(main.kind, current.colours, priceFormat) as never);
    }
    for (const overlay of OVERLAYS)
      current.overlays
        .get(overlay.key)
        ?.series.applyOptions({ color: colourOf(token, overlay.colour) });
    for (const fed of current.compare.values())
      fed.series.applyOptions({ color: colourOf(token, fed.colour) });
    if (current.volume) current.volume.inputs = [];
  }, [look]);

  const overlayKey = OVERLAYS.filter(({ key }) => overlays.includes(key))
    .map(({ key }) => key)
    .join(",");
  useEffect(() => {
    const current = handle.current;
    if (!current) return;
    const { chart, colours, token } = current;
    const comparing = compare.length > 0;
    const base = comparing ? indexBase(points) : undefined;
    const scale: Scale = !comparing ? asPrice : base === undefined ? () => NaN : indexOf(base);
    const priceFormat = comparing ? PERCENT_FORMAT : PRICE_FORMAT;
    const modeChanged = current.percentMode !== comparing;
    let changed = false;

    if (current.main?.kind !== kind) {
      if (current.main) chart.removeSeries(current.main.fed.series);
      const series = chart.addSeries(
        DEFINITIONS[kind] as never,
        mainOptions(kind, colours, priceFormat) as never,
      ) as AnySeries;
      current.main = { kind, fed: { series, inputs: [] } };
    } else if (modeChanged) {
      current.main.fed.series.applyOptions({ priceFormat });
    }
    const bars = kind === "candles" || kind === "bars";
    const drawn = (values: { value?: number; close?: number }[]) =>
      comparing && base === undefined ? [] : values;
    changed =
      feed(current.main.fed, [points, base], () =>
        drawn(bars ? barData(points, scale) : lineData(points, scale)),
      ) || changed;

    if (volume && !current.volume) {
      const series = chart.addSeries(
        HistogramSeries,
        { priceFormat: { type: "volume" }, priceLineVisible: false, lastValueVisible: false },
        1,
      ) as AnySeries;
      current.volume = { series, inputs: [] };
      const panes = chart.panes();
      panes[0]?.setStretchFactor(PRICE_STRETCH);
      panes[1]?.setStretchFactor(VOLUME_STRETCH);
    } else if (!volume && current.volume) {
      chart.removeSeries(current.volume.series);
      current.volume = undefined;
      changed = true;
    }
    if (current.volume) {
      const up = withAlpha(colours.gain, 0.6);
      const down = withAlpha(colours.loss, 0.6);
      changed = feed(current.volume, [points], () => volumeData(points, { up, down })) || changed;
    }

    const wanted = new Set(overlayKey === "" ? [] : (overlayKey.split(",") as OverlayKey[]));
    for (const [key, fed] of current.overlays) {
      if (wanted.has(key)) continue;
      chart.removeSeries(fed.series);
      current.overlays.delete(key);
      changed = true;
    }
    for (const overlay of OVERLAYS) {
      if (!wanted.has(overlay.key)) continue;
      let fed = current.overlays.get(overlay.key);
      if (!fed) {
        const series = chart.addSeries(LineSeries, {
          color: colourOf(token, overlay.colour),
          lineWidth: 2,
          priceLineVisible: false,
          lastValueVisible: false,
          crosshairMarkerVisible: false,
          priceFormat,
        }) as AnySeries;
        fed = { series, inputs: [] };
        current.overlays.set(overlay.key, fed);
      } else if (modeChanged) {
        fed.series.applyOptions({ priceFormat });
      }
      changed =
        feed(fed, [points, base], () => drawn(overlayData(points, overlay.key, scale))) || changed;
    }

    const compared: ChartHandle["compared"] = [];
    const kept = new Set(compare.map((line) => line.symbol));
    for (const [symbol, fed] of current.compare) {
      if (kept.has(symbol)) continue;
      chart.removeSeries(fed.series);
      current.compare.delete(symbol);
      changed = true;
    }
    for (const line of compare) {
      let fed = current.compare.get(line.symbol);
      if (fed && fed.colour.token !== line.colour.token) {
        chart.removeSeries(fed.series);
        fed = undefined;
      }
      if (!fed) {
        const series = chart.addSeries(LineSeries, {
          color: colourOf(token, line.colour),
          lineWidth: 2,
          priceLineVisible: false,
          lastValueVisible: false,
          priceFormat: PERCENT_FORMAT,
        }) as AnySeries;
        fed = { series, inputs: [], colour: line.colour };
        current.compare.set(line.symbol, fed);
      }
      changed =
        feed(fed, [line.points, points], () => {
          fed.values = compareData(line.points, points);
          return fed.values;
        }) || changed;
      compared.push({
        symbol: line.symbol,
        colour: line.colour,
        values: new ByTime(fed.values ?? [], (value) => value.time),
      });
    }

    chart
      .priceScale("right", 0)
      .applyOptions({ mode: log ? PriceScaleMode.Logarithmic : PriceScaleMode.Normal });
    current.percentMode = comparing;
    current.scale = scale;
    current.compared = compared;
    if (changed) {
      current.points = new ByTime(points, (point) => point.t);
      current.times = [];
      chart.timeScale().fitContent();
    }
    if (changed && current.at !== undefined) report(current, current.at);
  }, [points, kind, volume, overlayKey, log, compare, look]);

  const onKeyDown = (event: KeyboardEvent) => {
    const current = handle.current;
    const main = current?.main;
    if (!current || !main) return;
    if (event.key === "Escape" && current.at !== undefined) {
      current.chart.clearCrosshairPosition();
      report(current, undefined);
      return;
    }
    const steps: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1 };
    const step = steps[event.key];
    if (step === undefined && event.key !== "Home" && event.key !== "End") return;
    event.preventDefault();
    if (current.times.length === 0) current.times = closeTimes(points);
    const times = current.times;
    if (times.length === 0) return;
    const at = current.at === undefined ? -1 : times.indexOf(current.at);
    const index =
      event.key === "Home"
        ? 0
        : event.key === "End" || at < 0
          ? times.length - 1
          : Math.min(times.length - 1, Math.max(0, at + (step ?? 0)));
    const time = times[index]!;
    const close = current.points.get(time)?.c;
    const price = typeof close === "number" ? current.scale(close) : NaN;
    if (Number.isFinite(price))
      current.chart.setCrosshairPosition(price, time as UTCTimestamp, main.fed.series);
    report(current, time);
  };

  const onBlur = () => {
    const current = handle.current;
    if (!current || current.at === undefined) return;
    current.chart.clearCrosshairPosition();
    report(current, undefined);
  };

  return (
    <div
      class="price-chart"
      ref={box}
      tabIndex={0}
      role="application"
      aria-roledescription="chart"
      aria-label="Price chart: the arrow keys move from bar to bar"
      onKeyDown={onKeyDown}
      onBlur={onBlur}
    />
  );
}
