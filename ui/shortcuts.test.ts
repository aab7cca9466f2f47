import { describe, expect, it } from "vitest";
import { type KeyPress, isTextEntry, shortcutFor } from "./shortcuts";

function press(key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress {
  return { key, code, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods };
}
const ctrl = { ctrlKey: true };

describe("shortcutFor", () => {
  it.each([
    ["slash searches", press("/", "Slash"), false, { kind: "search" }],
    ["Ctrl+K searches", press("k", "KeyK", ctrl), false, { kind: "search" }],
    ["Ctrl+K searches from a field too", press("k", "KeyK", ctrl), true, { kind: "search" }],
    [
      "Ctrl+K on a Cyrillic layout, by its place",
      press("л", "KeyK", ctrl),
      false,
      { kind: "search" },
    ],
    ["Ctrl+1 opens Markets", press("1", "Digit1", ctrl), false, { kind: "route", route: "home" }],
    ["Ctrl+5 opens Alerts", press("5", "Digit5", ctrl), false, { kind: "route", route: "alerts" }],
    [
      "Ctrl+1 where the digit row writes &",
      press("&", "Digit1", ctrl),
      false,
      { kind: "route", route: "home" },
    ],
    ["Ctrl+6 is not a page", press("6", "Digit6", ctrl), false, undefined],
    [
      "Ctrl+, opens settings",
      press(",", "Comma", ctrl),
      false,
      { kind: "route", route: "settings" },
    ],
    ["Ctrl+R refreshes", press("r", "KeyR", ctrl), false, { kind: "refresh" }],
    ["F5 refreshes", press("F5", "F5"), false, { kind: "refresh" }],
    ["Ctrl+Q quits", press("q", "KeyQ", ctrl), false, { kind: "quit" }],
    ["? shows the list", press("?", "Slash", { shiftKey: true }), false, { kind: "help" }],
    ["slash in a field is typed", press("/", "Slash"), true, undefined],
    ["? in a field is typed", press("?", "Slash", { shiftKey: true }), true, undefined],
    ["Ctrl+2 in a field does nothing", press("2", "Digit2", ctrl), true, undefined],
    ["Ctrl+R in a field does nothing", press("r", "KeyR", ctrl), true, undefined],
    [
      "Ctrl+Shift+R is the engine's",
      press("R", "KeyR", { ctrlKey: true, shiftKey: true }),
      false,
      undefined,
    ],
    ["Alt+1 is not Ctrl+1", press("1", "Digit1", { altKey: true }), false, undefined],
    ["a letter alone does nothing", press("k", "KeyK"), false, undefined],
    ["no zoom: Ctrl++", press("+", "Equal", ctrl), false, undefined],
    ["no zoom: Ctrl+-", press("-", "Minus", ctrl), false, undefined],
    ["no zoom: Ctrl+0", press("0", "Digit0", ctrl), false, undefined],
  ])("%s", (_, key, typing, expected) => {
    expect(shortcutFor(key, typing)).toEqual(expected);
  });
});

describe("isTextEntry", () => {
  it.each([
    ["a text input", "<input>", true],
    ["a number input", '<input type="number">', true],
    ["a text area", "<textarea></textarea>", true],
    ["a list box", "<select></select>", true],
    ["an editable block", '<div contenteditable="true"></div>', true],
    ["a check box", '<input type="checkbox">', false],
    ["a radio button", '<input type="radio">', false],
    ["a button", "<button></button>", false],
  ])("%s: %s", (_, html, expected) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    document.body.append(holder);
    expect(isTextEntry(holder.firstElementChild)).toBe(expected);
    holder.remove();
  });
});
