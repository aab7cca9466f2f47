import { useEffect, useState } from "preact/hooks";
import { type Appearance, loadSettings } from "../core/store";

export type Theme = "dark" | "light";

/** The look in force: a theme, and whether contrast is increased. */
export interface Look {
  theme: Theme;
  contrast: boolean;
}

const DESKTOP_DARK = "(prefers-color-scheme: dark)";
const DESKTOP_MORE_CONTRAST = "(prefers-contrast: more)";

/** The theme an appearance choice gives on a desktop that prefers dark (`desktopDark`) or not. */
export function themeFor(appearance: Appearance, desktopDark: boolean): Theme {
  if (appearance === "system") return desktopDark ? "dark" : "light";
  return appearance;
}

let chosen: { appearance: Appearance; increaseContrast: boolean } | undefined;
let look: Look = { theme: "dark", contrast: false };
const listeners = new Set<(look: Look) => void>();

function matches(query: string): boolean {
  return typeof matchMedia === "function" && matchMedia(query).matches;
}

function resolve(): void {
  if (!chosen) return;
  const next: Look = {
    theme: themeFor(chosen.appearance, matches(DESKTOP_DARK)),
    contrast: chosen.increaseContrast || matches(DESKTOP_MORE_CONTRAST),
  };
  const root = document.documentElement;
  root.dataset.theme = next.theme;
  if (next.contrast) root.dataset.contrast = "more";
  else delete root.dataset.contrast;
  if (next.theme === look.theme && next.contrast === look.contrast) return;
  look = next;
  for (const listener of listeners) listener(look);
}

/**
 * Puts the stored appearance in force before the first frame, and keeps it following the desktop:
 * the host passes the desktop's colour-scheme and contrast preferences on to these media queries
 * whenever they change.
 */
export function startAppearance(): void {
  const { appearance, increaseContrast } = loadSettings();
  chosen = { appearance, increaseContrast };
  if (typeof matchMedia === "function") {
    for (const query of [DESKTOP_DARK, DESKTOP_MORE_CONTRAST]) {
      matchMedia(query).addEventListener("change", resolve);
    }
  }
  resolve();
}

/** Puts a choice in force at once, as the settings page makes it. */
export function applyAppearance(appearance: Appearance, increaseContrast: boolean): void {
  chosen = { appearance, increaseContrast };
  resolve();
}

/** The look in force, redrawn whenever it changes (for what CSS cannot colour, such as a canvas). */
export function useLook(): Look {
  const [current, setCurrent] = useState(look);
  useEffect(() => {
    setCurrent(look);
    listeners.add(setCurrent);
    return () => {
      listeners.delete(setCurrent);
    };
  }, []);
  return current;
}
