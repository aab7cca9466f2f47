import { storeGetItem, storeSetItem } from "./host";
import { isRecord } from "./records";

export const SETTINGS_KEY = "tarnvale:settings";
export const TOKEN_KEY = "tarnvale:token";
export const USER_KEY = "tarnvale:user";
export const WATCHLIST_KEY = "tarnvale:watchlist";
export const ALERTS_KEY = "tarnvale:alerts";
export const REMOVED_ALERTS_KEY = "tarnvale:alerts-removed";

/** The interface's theme: dark, light, or whichever the desktop prefers. */
export type Appearance = "dark" | "light" | "system";
export const APPEARANCES: readonly Appearance[] = ["dark", "light", "system"];

export interface Settings {
  apiBase: string;
  refreshSeconds: number;
  /** How the quote page draws its chart, read by core/chartPreferences.ts; any shape when stored. */
  chart?: unknown;
  /** The currency the portfolio's totals are shown in; US dollars when absent. */
  baseCurrency?: string;
  appearance: Appearance;
  increaseContrast: boolean;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  apiBase: __TARNVALE_DEFAULT_ORIGIN__,
  refreshSeconds: 30,
  appearance: "dark",
  increaseContrast: false,
});

function isAppearance(value: unknown): value is Appearance {
  return APPEARANCES.some((appearance) => appearance === value);
}

/** The stored text, with the empty text counted as absent. Store failures reach the caller. */
export function readText(key: string): string | null {
  const text = storeGetItem(key);
  return text === null || text === "" ? null : text;
}

/** The parsed JSON value under `key`, whatever its shape, or `fallback`. Never fails. */
export function readJson(key: string, fallback: unknown): unknown {
  try {
    const text = readText(key);
    return text === null ? fallback : (JSON.parse(text) as unknown);
  } catch {
    return fallback;
  }
}

/** Stores `value` as compact JSON text; a refused write reaches the caller. */
export function writeJson(key: string, value: unknown): void {
  storeSetItem(key, JSON.stringify(value));
}

// The stored object as it is, so that fields this program does not know survive a save.
function storedSettingsObject(): Record<string, unknown> {
  const stored = readJson(SETTINGS_KEY, null);
  return isRecord(stored) ? stored : {};
}

// A field of the wrong type would break every request URL or the engine's timer, so it reads as
// its default instead.
function settingsFrom(stored: Record<string, unknown>): Settings {
  return {
    ...stored,
    apiBase: typeof stored.apiBase === "string" ? stored.apiBase : DEFAULT_SETTINGS.apiBase,
    refreshSeconds:
      typeof stored.refreshSeconds === "number" && Number.isFinite(stored.refreshSeconds)
        ? stored.refreshSeconds
        : DEFAULT_SETTINGS.refreshSeconds,
    appearance: isAppearance(stored.appearance) ? stored.appearance : DEFAULT_SETTINGS.appearance,
    increaseContrast:
      typeof stored.increaseContrast === "boolean"
        ? stored.increaseContrast
        : DEFAULT_SETTINGS.increaseContrast,
  };
}

export function loadSettings(): Settings {
  return settingsFrom(storedSettingsObject());
}

/** Stores the settings overlaid by `patch` and returns them; a refused write reaches the caller. */
export function saveSettings(patch: Partial<Settings>): Settings {
  const next = settingsFrom({ ...loadSettings(), ...definedFields(patch) });
  writeJson(SETTINGS_KEY, next);
  return next;
}

function definedFields(patch: Partial<Settings>): Partial<Settings> {
  return Object.fromEntries(Object.entries(patch).filter(([, value]) => value !== undefined));
}

/** The origin that request paths are appended to: `apiBase` without one trailing "/". */
export function apiBaseUrl(): string {
  const { apiBase } = loadSettings();
  return apiBase.endsWith("/") ? apiBase.slice(0, -1) : apiBase;
}
