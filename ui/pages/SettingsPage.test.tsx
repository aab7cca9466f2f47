import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as alerts from "../../core/alerts";
import { setHostForTests } from "../../core/host";
import { DEFAULT_SETTINGS } from "../../core/store";
import { type TestHost, installTestHost } from "../../core/testHost";
import { DownloadPage } from "./DownloadPage";
import {
  BAD_API_BASE,
  SAVED_NOTE_MS,
  SettingsPage,
  UNREADABLE_REFRESH,
  isApiBase,
} from "./SettingsPage";
import { startAppearance } from "../appearance";

vi.mock("../../core/alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/alerts")>()),
  startAlertEngine: vi.fn(),
}));

const KEY = "tarnvale:settings";
let host: TestHost;

beforeEach(() => {
  vi.useFakeTimers();
  host = installTestHost();
  vi.mocked(alerts.startAlertEngine).mockClear();
});

afterEach(() => {
  act(() => cleanup());
  vi.useRealTimers();
  setHostForTests(null);
});

function storedSettings(): unknown {
  return JSON.parse(host.store.get(KEY) ?? "null");
}

function apiField(): HTMLInputElement {
  return screen.getByLabelText("API base") as HTMLInputElement;
}

function refreshField(): HTMLInputElement {
  return screen.getByLabelText("Refresh interval (seconds)") as HTMLInputElement;
}

function savedNote(): boolean {
  return screen.queryByText("Saved.") !== null;
}

async function wait(ms: number): Promise<void> {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

describe("SettingsPage", () => {
  it("shows the defaults and their help texts with an empty store", () => {
    host.store.clear();
    render(<SettingsPage />);
    expect(apiField().value).toBe(DEFAULT_SETTINGS.apiBase);
    expect(refreshField().value).toBe("30");
    expect(refreshField().min).toBe("15");
    expect(
      screen.getByText(
        `The desktop app calls this origin for quotes, charts, and search. Defaults to ${DEFAULT_SETTINGS.apiBase}.`,
      ),
    ).toBeTruthy();
    expect(screen.getByText("How often the alert engine checks prices. Minimum 15s.")).toBeTruthy();
    expect(document.querySelector(".settings-title")?.textContent).toBe("Settings");
  });

  it.each([
    ["an emptied field", "", "30", 30],
    ["zero", "0", "30", 30],
    ["a value below the step bound", "5", "5", 5],
    ["a fraction", "22.5", "22.5", 22.5],
    ["a negative number", "-20", "-20", -20],
    ["an exponent", "6e1", "60", 60],
  ])("reads %s in the refresh field and stores what it shows", (_, typed, shown, stored) => {
    render(<SettingsPage />);
    fireEvent.input(refreshField(), { target: { value: typed } });
    expect(refreshField().value).toBe(shown);
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toEqual({
      ...DEFAULT_SETTINGS,
      apiBase: "http://svc.test",
      refreshSeconds: stored,
    });
  });

  // jsdom has no text a number field cannot read, so the engine's verdict is set by hand; both
  // engines type "-" and "1e" for real in the end-to-end scenario.
  function typeUnreadable(field: HTMLInputElement) {
    Object.defineProperty(field, "validity", { configurable: true, value: { badInput: true } });
    fireEvent.input(field, { target: { value: "" } });
    Reflect.deleteProperty(field, "validity");
  }

  it("keeps text that is not a number as typed, says so and saves nothing until a number follows", () => {
    const before = { apiBase: "http://svc.test", refreshSeconds: 60 };
    host.store.set(KEY, JSON.stringify(before));
    render(<SettingsPage />);
    typeUnreadable(refreshField());
    expect(refreshField().value).toBe("");
    expect(refreshField().getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText(UNREADABLE_REFRESH)).toBeTruthy();
    fireEvent.input(apiField(), { target: { value: "http://other.test" } });
    expect(refreshField().value).toBe("");
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toEqual(before);
    expect(savedNote()).toBe(false);
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();

    fireEvent.input(refreshField(), { target: { value: "-20" } });
    expect(screen.queryByText(UNREADABLE_REFRESH)).toBeNull();
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toEqual({
      ...DEFAULT_SETTINGS,
      apiBase: "http://other.test",
      refreshSeconds: -20,
    });
  });

  it("shows 30 at once when the field is emptied while it already holds 30", () => {
    host.store.set(KEY, JSON.stringify({ apiBase: "http://svc.test", refreshSeconds: 30 }));
    render(<SettingsPage />);
    fireEvent.input(refreshField(), { target: { value: "" } });
    expect(refreshField().value).toBe("30");
  });

  it("stores the API base as typed, trailing slash and all, and keeps unknown fields", () => {
    host.store.set(KEY, JSON.stringify({ apiBase: "http://svc.test", theme: "dark" }));
    render(<SettingsPage />);
    for (const typed of ["http://localhost:3000/", "HTTPS://api.example.com/prefix"]) {
      fireEvent.input(apiField(), { target: { value: typed } });
      fireEvent.click(screen.getByText("Save"));
      expect(storedSettings()).toEqual({
        ...DEFAULT_SETTINGS,
        apiBase: typed,
        theme: "dark",
        refreshSeconds: 30,
      });
    }
    expect(alerts.startAlertEngine).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["http://localhost:3000", true],
    ["https://api.tarnvale.app/", true],
    ["http://[::1]:3000", true],
    ["not a url", false],
    ["", false],
    ["localhost:3000", false],
    ["//api.example.com", false],
    ["ftp://api.example.com", false],
    ["javascript:alert(1)", false],
    ["http://", false],
    [" http://localhost:3000", false],
    ["http://localhost:3000 ", false],
    ["http://a b", false],
    ["http://svc.test/?x=1", false],
    ["http://svc.test/#top", false],
  ])("reads %j as an API base: %s", (text, ok) => {
    expect(isApiBase(text)).toBe(ok);
  });

  it("refuses an API base that is not an absolute http or https URL, with a message, until edited", () => {
    const before = { apiBase: "http://svc.test", refreshSeconds: 60 };
    host.store.set(KEY, JSON.stringify(before));
    render(<SettingsPage />);
    fireEvent.input(apiField(), { target: { value: "not a url" } });
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toEqual(before);
    expect(screen.getByText(BAD_API_BASE)).toBeTruthy();
    expect(apiField().getAttribute("aria-invalid")).toBe("true");
    expect(savedNote()).toBe(false);
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
    fireEvent.input(apiField(), { target: { value: "http://other.test" } });
    expect(screen.queryByText(BAD_API_BASE)).toBeNull();
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toEqual({
      ...DEFAULT_SETTINGS,
      apiBase: "http://other.test",
      refreshSeconds: 60,
    });
    expect(savedNote()).toBe(true);
  });

  it.each([
    ["5", true],
    ["14.9", true],
    ["-20", true],
    ["15", false],
    ["60", false],
  ])("with %s in the refresh field says whether 15 s will be used instead", (typed, below) => {
    render(<SettingsPage />);
    fireEvent.input(refreshField(), { target: { value: typed } });
    expect(screen.queryByText("Minimum 15 s: 15 s will be used") !== null).toBe(below);
  });

  it("stores nothing until Save, so leaving the page drops the edits", () => {
    const before = host.store.get(KEY);
    const page = render(<SettingsPage />);
    fireEvent.input(apiField(), { target: { value: "http://elsewhere.test" } });
    fireEvent.input(refreshField(), { target: { value: "90" } });
    fireEvent.keyDown(apiField(), { key: "Enter" });
    page.unmount();
    expect(host.store.get(KEY)).toBe(before);
    render(<SettingsPage />);
    expect(apiField().value).toBe("http://svc.test");
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });

  it("shows Saved. for 1500 ms after each save, a later save not extending the first", async () => {
    render(<SettingsPage />);
    fireEvent.click(screen.getByText("Save"));
    expect(savedNote()).toBe(true);
    await wait(SAVED_NOTE_MS - 1);
    expect(savedNote()).toBe(true);
    await wait(1);
    expect(savedNote()).toBe(false);

    fireEvent.click(screen.getByText("Save"));
    await wait(1000);
    fireEvent.click(screen.getByText("Save"));
    await wait(500);
    expect(savedNote()).toBe(false);
    await wait(500);
    fireEvent.click(screen.getByText("Save"));
    await wait(499);
    expect(savedNote()).toBe(true);
    await wait(1);
    expect(savedNote()).toBe(false);
  });

  it("after a refused write keeps the edits, shows no note and leaves the engine alone", () => {
    render(<SettingsPage />);
    fireEvent.input(refreshField(), { target: { value: "45" } });
    host.failStoreWrites = true;
    fireEvent.click(screen.getByText("Save"));
    expect(savedNote()).toBe(false);
    expect(refreshField().value).toBe("45");
    expect(alerts.startAlertEngine).not.toHaveBeenCalled();
  });
});

describe("DownloadPage", () => {
  function rows(): string[][] {
    return [...document.querySelectorAll(".download-row")].map((row) =>
      [".download-os", ".download-file", ".download-open"].map(
        (part) => row.querySelector(part)?.textContent ?? "",
      ),
    );
  }

  it("lists the three installers in the page's own words", () => {
    render(<DownloadPage />);
    expect(document.querySelector(".download-title")?.textContent).toBe("Share the app");
    expect(document.querySelector(".download-intro")?.textContent).toBe(
      "Direct download links for each platform. These are the same files served from the website's /download page.",
    );
    expect(rows()).toEqual([
      ["Windows", ".exe installer", "Open download"],
      ["macOS", ".dmg disk image", "Open download"],
      ["Linux", ".AppImage", "Open download"],
    ]);
  });

  it.each([
    ["an origin", "http://localhost:3000", "http://localhost:3000"],
    ["one trailing slash dropped", "http://localhost:3000/", "http://localhost:3000"],
    ["only one of two slashes dropped", "https://a.test//", "https://a.test/"],
    ["the empty origin", "", ""],
  ])("opens each link on %s", async (_, apiBase, origin) => {
    host.store.set(KEY, JSON.stringify({ apiBase }));
    render(<DownloadPage />);
    for (const button of screen.getAllByText("Open download")) fireEvent.click(button);
    expect(host.opened).toEqual([
      `${origin}/downloads/Tarnvale_latest_x64-setup.exe`,
      `${origin}/downloads/Tarnvale_latest_x64.dmg`,
      `${origin}/downloads/Tarnvale_latest_amd64.AppImage`,
    ]);
  });

  it("ignores an opener's refusal", async () => {
    host.openUrl = () => Promise.reject(new Error("Not allowed to open url"));
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    render(<DownloadPage />);
    fireEvent.click(screen.getAllByText("Open download")[2]);
    await act(async () => {
      await vi.runAllTimersAsync();
    });
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
    expect(rows()).toHaveLength(3);
  });
});

describe("SettingsPage appearance", () => {
  const root = document.documentElement;

  beforeEach(() => {
    startAppearance();
  });

  it("puts a choice in force and stores it at once, leaving the edited service fields unsaved", () => {
    host.store.set(KEY, JSON.stringify({ apiBase: "http://svc.test", refreshSeconds: 60 }));
    startAppearance();
    render(<SettingsPage />);
    expect(root.dataset.theme).toBe("dark");
    expect((screen.getByLabelText("Dark (default)") as HTMLInputElement).checked).toBe(true);
    fireEvent.input(apiField(), { target: { value: "http://typed.test" } });

    fireEvent.click(screen.getByLabelText("Light"));
    expect(root.dataset.theme).toBe("light");
    fireEvent.click(screen.getByLabelText("Increase contrast"));
    expect(root.dataset.contrast).toBe("more");
    expect(storedSettings()).toEqual({
      apiBase: "http://svc.test",
      refreshSeconds: 60,
      appearance: "light",
      increaseContrast: true,
    });

    // A later save keeps the choices the page stored.
    fireEvent.click(screen.getByText("Save"));
    expect(storedSettings()).toMatchObject({
      apiBase: "http://typed.test",
      appearance: "light",
      increaseContrast: true,
    });
    fireEvent.click(screen.getByLabelText("Dark (default)"));
    fireEvent.click(screen.getByLabelText("Increase contrast"));
    expect(root.dataset.theme).toBe("dark");
    expect(root.dataset.contrast).toBeUndefined();
  });

  it("leaves the look as it was when the store refuses the choice", () => {
    render(<SettingsPage />);
    host.failStoreWrites = true;
    fireEvent.click(screen.getByLabelText("Light"));
    expect(root.dataset.theme).toBe("dark");
    expect((screen.getByLabelText("Dark (default)") as HTMLInputElement).checked).toBe(true);
  });
});
