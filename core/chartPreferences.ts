// How the user last chose to draw the quote page's chart, kept with the settings so that the
// next page, and the next run, draw it the same way. A stored choice of another shape (an older
// program's, or a hand-edited file) falls back field by field to the defaults.
import { isRecord } from "./records";
import { loadSettings, saveSettings } from "./store";

export type ChartKindChoice = "line" | "candles" | "bars" | "area";
export type OverlayChoice = "sma20" | "sma50" | "sma200" | "ema20";

export interface ChartPreferences {
  kind: ChartKindChoice;
  volume: boolean;
  overlays: OverlayChoice[];
  log: boolean;
}

const KINDS: readonly ChartKindChoice[] = ["line", "candles", "bars", "area"];
const OVERLAY_KEYS: readonly OverlayChoice[] = ["sma20", "sma50", "sma200", "ema20"];

/** Volume is drawn under candles and bars unless the user turns it off. */
export function volumeByDefault(kind: ChartKindChoice): boolean {
  return kind === "candles" || kind === "bars";
}

export const DEFAULT_CHART_PREFERENCES: Readonly<ChartPreferences> = Object.freeze({
  kind: "line",
  volume: false,
  overlays: [],
  log: false,
});

export function chartPreferencesFrom(stored: unknown): ChartPreferences {
  if (!isRecord(stored)) return { ...DEFAULT_CHART_PREFERENCES, overlays: [] };
  const kind = KINDS.find((candidate) => candidate === stored.kind) ?? "line";
  const overlays = Array.isArray(stored.overlays)
    ? OVERLAY_KEYS.filter((key) => (stored.overlays as unknown[]).includes(key))
    : [];
  return {
    kind,
    volume: typeof stored.volume === "boolean" ? stored.volume : volumeByDefault(kind),
    overlays,
    log: stored.log === true,
  };
}

export function loadChartPreferences(): ChartPreferences {
  return chartPreferencesFrom(loadSettings().chart);
}

/**
 * Stores the choice with the settings. A store that refuses the write loses only the memory of
 * it: the chart still draws what was chosen.
 */
export function saveChartPreferences(preferences: ChartPreferences): void {
  try {
    saveSettings({ chart: preferences });
  } catch {
    // The choice applies to the page shown; only the next start will not remember it.
  }
}
