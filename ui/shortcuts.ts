import { type Route, mainNavEntries } from "./routes";

/** What a shortcut does: the shell carries it out. */
export type ShortcutAction =
  | { kind: "search" }
  | { kind: "route"; route: Route }
  | { kind: "refresh" }
  | { kind: "quit" }
  | { kind: "help" };

/** The parts of a key press that decide a shortcut. */
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/** The list the shortcut dialog shows, in its order. */
export const SHORTCUT_LIST: readonly { keys: readonly string[]; does: string }[] = [
  { keys: ["/", "Ctrl+K"], does: "Search a symbol or company" },
  { keys: ["Ctrl+1 … Ctrl+5"], does: mainNavEntries.map((entry) => entry.label).join(", ") },
  { keys: ["Ctrl+,"], does: "Settings" },
  { keys: ["Ctrl+R", "F5"], does: "Refresh the page's figures" },
  { keys: ["Ctrl+Q"], does: "Quit" },
  { keys: ["?"], does: "Show these shortcuts" },
  { keys: ["Esc"], does: "Close this list" },
];

// Fields whose keys are text: a shortcut there would eat what the user types.
const NOT_TEXT_INPUTS = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

/** Whether keys pressed on `target` are typed into it. */
export function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && !NOT_TEXT_INPUTS.has(target.type);
}

// A letter by what the key writes; on a layout without Latin letters, by where the key sits.
function isLetter(press: KeyPress, letter: string): boolean {
  if (/^[a-z]$/i.test(press.key)) return press.key.toLowerCase() === letter;
  return press.code === `Key${letter.toUpperCase()}`;
}

// Ctrl with a digit by where the key sits too: on some layouts the digit row writes symbols.
function digit(press: KeyPress): number | undefined {
  const match = /^(?:Digit|Numpad)([0-9])$/.exec(press.code) ?? /^([0-9])$/.exec(press.key);
  return match ? Number(match[1]) : undefined;
}

/**
 * The shortcut a key press makes, or undefined. `typing` says the press goes into a text field,
 * where only Ctrl+K acts (Escape is the dialog's own and the fields').
 */
export function shortcutFor(press: KeyPress, typing: boolean): ShortcutAction | undefined {
  if (press.altKey || press.metaKey) return undefined;
  if (press.ctrlKey) {
    if (press.shiftKey) return undefined;
    if (isLetter(press, "k")) return { kind: "search" };
    if (typing) return undefined;
    const n = digit(press);
    if (n !== undefined && n >= 1 && n <= mainNavEntries.length) {
      return { kind: "route", route: mainNavEntries[n - 1].route };
    }
    if (press.key === "," || press.code === "Comma") return { kind: "route", route: "settings" };
    if (isLetter(press, "r")) return { kind: "refresh" };
    if (isLetter(press, "q")) return { kind: "quit" };
    return undefined;
  }
  if (typing) return undefined;
  if (press.key === "/") return { kind: "search" };
  if (press.key === "?") return { kind: "help" };
  if (press.key === "F5" && !press.shiftKey) return { kind: "refresh" };
  return undefined;
}
