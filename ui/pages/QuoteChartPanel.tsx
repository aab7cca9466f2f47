// The quote page's "Price" panel: the range buttons, the chart's kind, volume, averages and log
// scale, the symbols compared with the page's, and the readout of the bar under the crosshair,
// which takes the header line while a bar is read.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { fetchChartAnswer, type ChartRange } from "../../core/api";
import { candleOf } from "../../core/bars";
import {
  loadChartPreferences,
  saveChartPreferences,
  volumeByDefault,
  type ChartPreferences,
} from "../../core/chartPreferences";
import { formatBarePrice, formatPrice } from "../../core/currency";
import { LOCALE, formatCompact, formatSignedPercent } from "../../core/format";
import type { ChartPoint } from "../../core/records";
import {
  CHART_KINDS,
  COMPARE_COLOURS,
  cssColour,
  intraday,
  KIND_LABELS,
  MAIN_COLOUR,
  MAX_COMPARE,
  OVERLAYS,
  type ChartColour,
  type ChartKind,
  type OverlayKey,
} from "../chartData";
import { PriceChart, type ChartHover, type CompareLine } from "../PriceChart";
import { StaleMark } from "../StaleMark";
import { SymbolSearch } from "../SymbolSearch";
import { Panel, PanelHeader } from "../widgets";
import { indexGroup } from "./marketGroups";
import { chartRanges } from "./quoteValues";
import "./QuoteChartPanel.css";

const COMPARE_INDICES = indexGroup.slice(0, 4);
// One empty list for every compared symbol not yet answered, so that the chart sees no change.
const NO_POINTS: readonly ChartPoint[] = [];

const dayFormat = new Intl.DateTimeFormat(LOCALE, {
  timeZone: "UTC",
  month: "short",
  day: "numeric",
  year: "numeric",
});
const timeFormat = new Intl.DateTimeFormat(LOCALE, {
  timeZone: "UTC",
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

/** A bar's time as the time axis names it (in UTC, as the axis draws it). */
export function barTimeText(time: number, withTime: boolean): string {
  const date = new Date(time * 1000);
  return withTime ? timeFormat.format(date) : dayFormat.format(date);
}

/**
 * The figures of a bar as the readout shows them: open, high and low only where the feed gave
 * them and the bar's range is possible; the close and volume wherever they are usable.
 */
export function barFigures(point: ChartPoint | undefined): {
  open?: number;
  high?: number;
  low?: number;
  close?: number;
  volume?: number;
} {
  if (!point) return {};
  const usable = (value: unknown) =>
    typeof value === "number" && Number.isFinite(value) ? value : undefined;
  const close = usable(point.c);
  const volume = usable(point.v);
  const whole = candleOf(point) !== undefined;
  return {
    open: whole ? usable(point.o) : undefined,
    high: whole ? usable(point.h) : undefined,
    low: whole ? usable(point.l) : undefined,
    close,
    volume: volume !== undefined && volume >= 0 ? volume : undefined,
  };
}

interface Compared {
  symbol: string;
  colour: ChartColour;
}

/** A compared symbol's chart for a range: its points, or undefined when the read failed. */
type CompareAnswer = { points: readonly ChartPoint[] | undefined };

function Readout({
  hover,
  symbol,
  currency,
  withTime,
}: {
  hover: ChartHover;
  symbol: string;
  currency: string | undefined;
  withTime: boolean;
}) {
  const bar = barFigures(hover.point);
  const price = (value: number | undefined) =>
    currency === undefined ? formatBarePrice(value) : formatPrice(value, currency);
  const field = (key: string, text: string) => (
    <span class="chart-readout-field" data-field={key}>
      <span class="chart-readout-key">{key}</span>
      <span class="chart-readout-value">{text}</span>
    </span>
  );
  return (
    <span class="chart-readout num" data-time={hover.time} role="status">
      <span class="chart-readout-time">{barTimeText(hover.time, withTime)}</span>
      {field("O", price(bar.open))}
      {field("H", price(bar.high))}
      {field("L", price(bar.low))}
      {field("C", price(bar.close))}
      {field("V", formatCompact(bar.volume))}
      {hover.compare.length > 0 && (
        <span
          class="chart-readout-series"
          style={{ color: cssColour(MAIN_COLOUR) }}
          data-symbol={symbol}
        >
          {symbol} {formatSignedPercent(hover.percent, 2)}
        </span>
      )}
      {hover.compare.map((line) => (
        <span
          key={line.symbol}
          class="chart-readout-series"
          style={{ color: cssColour(line.colour) }}
          data-symbol={line.symbol}
        >
          {line.symbol} {formatSignedPercent(line.percent, 2)}
        </span>
      ))}
    </span>
  );
}

/** A button and the box it opens under itself; Escape, a press outside or leaving it closes it. */
function Popover({
  label,
  text,
  class: extra,
  children,
}: {
  label: string;
  text: ComponentChildren;
  class: string;
  children: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLSpanElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (event: Event) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  return (
    <span
      class={`chart-popover ${extra}`}
      ref={root}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || !open || event.defaultPrevented) return;
        event.preventDefault();
        setOpen(false);
        trigger.current?.focus();
      }}
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (next !== null && !root.current?.contains(next)) setOpen(false);
      }}
    >
      <button
        type="button"
        ref={trigger}
        class="chart-control"
        aria-haspopup="true"
        aria-expanded={open}
        // The name is what the button shows (the kind, the count compared), as speech input
        // calls it; what it is for is its description.
        title={label}
        onClick={() => setOpen(!open)}
      >
        {text}
      </button>
      {open && (
        <div class="chart-popover-box" role="group" aria-label={label}>
          {children}
        </div>
      )}
    </span>
  );
}

function Toggle({
  pressed,
  onPress,
  colour,
  children,
  disabled,
}: {
  pressed: boolean;
  onPress: () => void;
  colour?: string;
  children: ComponentChildren;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      class="chart-option"
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onPress}
    >
      {colour && <span class="chart-swatch" style={{ background: colour }} aria-hidden="true" />}
      {children}
    </button>
  );
}

function ChartMenu({
  preferences,
  onChange,
}: {
  preferences: ChartPreferences;
  onChange: (next: ChartPreferences) => void;
}) {
  const setKind = (kind: ChartKind) =>
    onChange({ ...preferences, kind, volume: volumeByDefault(kind) });
  const toggleOverlay = (key: OverlayKey) =>
    onChange({
      ...preferences,
      overlays: preferences.overlays.includes(key)
        ? preferences.overlays.filter((other) => other !== key)
        : [...preferences.overlays, key],
    });
  return (
    <Popover
      label="Chart kind and studies"
      class="chart-menu"
      text={
        <>
          {KIND_LABELS[preferences.kind]}
          {preferences.log && <span class="chart-control-note">Log</span>}
          <span class="chart-control-arrow" aria-hidden="true">
            {" ▾"}
          </span>
        </>
      }
    >
      <div class="chart-popover-caption">Kind</div>
      <div class="chart-popover-row" role="radiogroup" aria-label="Kind">
        {CHART_KINDS.map((kind) => (
          <button
            key={kind}
            type="button"
            role="radio"
            class="chart-option"
            aria-checked={preferences.kind === kind}
            onClick={() => setKind(kind)}
          >
            {KIND_LABELS[kind]}
          </button>
        ))}
      </div>
      <div class="chart-popover-row">
        <Toggle
          pressed={preferences.volume}
          onPress={() => onChange({ ...preferences, volume: !preferences.volume })}
        >
          Volume
        </Toggle>
        <Toggle
          pressed={preferences.log}
          onPress={() => onChange({ ...preferences, log: !preferences.log })}
        >
          Log scale
        </Toggle>
      </div>
      <div class="chart-popover-caption">Moving averages</div>
      <div class="chart-popover-row">
        {OVERLAYS.map((overlay) => (
          <Toggle
            key={overlay.key}
            pressed={preferences.overlays.includes(overlay.key)}
            onPress={() => toggleOverlay(overlay.key)}
            colour={cssColour(overlay.colour)}
          >
            {overlay.label}
          </Toggle>
        ))}
      </div>
    </Popover>
  );
}

function CompareMenu({
  symbol,
  compared,
  onAdd,
  onRemove,
}: {
  symbol: string;
  compared: readonly Compared[];
  onAdd: (symbol: string) => void;
  onRemove: (symbol: string) => void;
}) {
  const full = compared.length >= MAX_COMPARE;
  return (
    <Popover
      label="Compare"
      class="chart-compare"
      text={compared.length > 0 ? `Compare ${compared.length}` : "Compare"}
    >
      {full ? (
        <div class="chart-popover-note">
          Up to {MAX_COMPARE} symbols: remove one to add another.
        </div>
      ) : (
        <>
          <SymbolSearch onPick={onAdd} label="Compare with symbol or company" />
          <div class="chart-popover-caption">Indices</div>
          <div class="chart-popover-row">
            {COMPARE_INDICES.map((index) => (
              <button
                key={index.symbol}
                type="button"
                class="chart-option"
                disabled={
                  index.symbol === symbol || compared.some((c) => c.symbol === index.symbol)
                }
                onClick={() => onAdd(index.symbol)}
              >
                {index.label}
              </button>
            ))}
          </div>
        </>
      )}
      {compared.length > 0 && (
        <ul class="chart-compare-list">
          {compared.map((line) => (
            <li key={line.symbol}>
              <span
                class="chart-swatch"
                style={{ background: cssColour(line.colour) }}
                aria-hidden="true"
              />
              <span class="num">{line.symbol}</span>
              <button
                type="button"
                class="chart-remove"
                aria-label={`Remove ${line.symbol} from the comparison`}
                onClick={() => onRemove(line.symbol)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </Popover>
  );
}

function Legend({
  symbol,
  compared,
  answers,
  overlays,
  onRemove,
}: {
  symbol: string;
  compared: readonly Compared[];
  answers: ReadonlyMap<string, CompareAnswer>;
  overlays: readonly OverlayKey[];
  onRemove: (symbol: string) => void;
}) {
  const shownOverlays = OVERLAYS.filter((overlay) => overlays.includes(overlay.key));
  if (compared.length === 0 && shownOverlays.length === 0) return null;
  return (
    <ul class="chart-legend" aria-label="Legend">
      {compared.length > 0 && (
        <li
          class="chart-legend-item"
          style={{ color: cssColour(MAIN_COLOUR) }}
          data-symbol={symbol}
        >
          <span
            class="chart-swatch"
            style={{ background: cssColour(MAIN_COLOUR) }}
            aria-hidden="true"
          />
          <span class="num">{symbol}</span>
        </li>
      )}
      {compared.map((line) => {
        const answer = answers.get(line.symbol);
        const note =
          answer === undefined
            ? "loading…"
            : answer.points === undefined
              ? "chart unavailable"
              : answer.points.length === 0
                ? "no chart data"
                : undefined;
        return (
          <li
            key={line.symbol}
            class="chart-legend-item"
            style={{ color: cssColour(line.colour) }}
            data-symbol={line.symbol}
          >
            <span
              class="chart-swatch"
              style={{ background: cssColour(line.colour) }}
              aria-hidden="true"
            />
            <span class="num">{line.symbol}</span>
            {note && <span class="chart-legend-note">{note}</span>}
            <button
              type="button"
              class="chart-remove"
              aria-label={`Remove ${line.symbol} from the comparison`}
              onClick={() => onRemove(line.symbol)}
            >
              ×
            </button>
          </li>
        );
      })}
      {shownOverlays.map((overlay) => (
        <li
          key={overlay.key}
          class="chart-legend-item"
          style={{ color: cssColour(overlay.colour) }}
        >
          <span
            class="chart-swatch"
            style={{ background: cssColour(overlay.colour) }}
            aria-hidden="true"
          />
          {overlay.label}
        </li>
      ))}
    </ul>
  );
}

/** The charts of the compared symbols for the page's range, each asked once per range. */
function useCompareCharts(
  compared: readonly Compared[],
  range: ChartRange,
): ReadonlyMap<string, CompareAnswer> {
  const [answers, setAnswers] = useState<ReadonlyMap<string, CompareAnswer>>(new Map());
  const asked = useRef(new Set<string>());
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  useEffect(() => {
    for (const { symbol } of compared) {
      const key = `${symbol}|${range}`;
      if (asked.current.has(key)) continue;
      asked.current.add(key);
      void fetchChartAnswer(symbol, range).then((points) => {
        if (!live.current) return;
        // A failed read is asked again with the next range or the next time it is added.
        if (points === undefined) asked.current.delete(key);
        setAnswers((held) => new Map(held).set(key, { points }));
      });
    }
  }, [compared, range]);
  const shown = new Map<string, CompareAnswer>();
  for (const { symbol } of compared) {
    const answer = answers.get(`${symbol}|${range}`);
    if (answer) shown.set(symbol, answer);
  }
  return shown;
}

export interface ChartFigures {
  previous: string | undefined;
  asOf: number | undefined;
  dimmed: boolean;
}

export function QuoteChartPanel({
  symbol,
  range,
  points,
  currency,
  figures,
  dimmedClass,
  onRange,
}: {
  symbol: string;
  range: ChartRange;
  points: readonly ChartPoint[];
  /** The currency of the points' prices; undefined when not known (another symbol's quote). */
  currency: string | undefined;
  figures: ChartFigures;
  dimmedClass: string;
  onRange: (range: ChartRange) => void;
}) {
  const [preferences, setPreferences] = useState(loadChartPreferences);
  const [compared, setCompared] = useState<readonly Compared[]>([]);
  const [hover, setHover] = useState<ChartHover | undefined>(undefined);
  const answers = useCompareCharts(compared, range);

  const change = (next: ChartPreferences) => {
    setPreferences(next);
    saveChartPreferences(next);
  };
  const add = (picked: string) => {
    const wanted = picked.trim().toUpperCase();
    setCompared((list) => {
      if (wanted === "" || wanted === symbol || list.length >= MAX_COMPARE) return list;
      if (list.some((line) => line.symbol === wanted)) return list;
      const colour = COMPARE_COLOURS.find((c) => !list.some((line) => line.colour === c));
      return colour ? [...list, { symbol: wanted, colour }] : list;
    });
  };
  const remove = (gone: string) => setCompared((list) => list.filter((l) => l.symbol !== gone));

  const drawnCompare = useRef<{ key: string; lines: readonly CompareLine[] }>({
    key: "",
    lines: [],
  });
  const lines: CompareLine[] = [];
  for (const line of compared) {
    if (line.symbol === symbol) continue;
    lines.push({ ...line, points: answers.get(line.symbol)?.points ?? NO_POINTS });
  }
  // The same list while nothing in it changed, so that the chart keeps what it drew.
  const linesKey = lines.map((l) => `${l.symbol}:${l.colour.token}`).join(",");
  const same =
    drawnCompare.current.key === linesKey &&
    drawnCompare.current.lines.every((line, i) => line.points === lines[i]?.points);
  if (!same) drawnCompare.current = { key: linesKey, lines };

  const reading = hover !== undefined;
  return (
    <Panel class="quote-chart-panel">
      <PanelHeader
        class={reading ? "quote-chart-header quote-chart-reading" : "quote-chart-header"}
        label={
          reading ? (
            <Readout
              hover={hover}
              symbol={symbol}
              currency={currency}
              withTime={intraday(points)}
            />
          ) : (
            "Price"
          )
        }
        actions={
          <span class="quote-chart-actions">
            <StaleMark asOf={figures.asOf} class="quote-figures-mark">
              {figures.previous}
            </StaleMark>
            <span class="quote-chart-controls">
              <ChartMenu preferences={preferences} onChange={change} />
              <CompareMenu symbol={symbol} compared={compared} onAdd={add} onRemove={remove} />
            </span>
            <span class="quote-ranges">
              {chartRanges.map((key) => (
                <button
                  key={key}
                  type="button"
                  class={key === range ? "quote-range quote-range-selected" : "quote-range"}
                  aria-pressed={key === range}
                  onClick={() => onRange(key)}
                >
                  {key}
                </button>
              ))}
            </span>
            <span class="quote-chart-symbol num">{symbol}</span>
          </span>
        }
      />
      <div class={dimmedClass}>
        <Legend
          symbol={symbol}
          compared={compared.filter((line) => line.symbol !== symbol)}
          answers={answers}
          overlays={preferences.overlays}
          onRemove={remove}
        />
        <PriceChart
          points={points}
          kind={preferences.kind}
          volume={preferences.volume}
          overlays={preferences.overlays}
          log={preferences.log}
          compare={drawnCompare.current.lines}
          onHover={setHover}
        />
      </div>
    </Panel>
  );
}
