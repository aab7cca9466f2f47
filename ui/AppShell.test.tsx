import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as alerts from "../core/alerts";
import * as api from "../core/api";
import { setHostForTests } from "../core/host";
import { installTestHost } from "../core/testHost";
import { AppShell } from "./AppShell";

vi.mock("../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../core/api")>()),
  fetchQuoteBatch: vi.fn(async () => []),
  fetchMovers: vi.fn(async () => []),
  fetchNews: vi.fn(async () => [{ uuid: "story-1", title: "Story" }]),
  searchSymbols: vi.fn(async () => [{ symbol: "msft", shortname: "Microsoft" }]),
}));

vi.mock("../core/alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../core/alerts")>()),
  startAlertEngine: vi.fn(),
  stopAlertEngine: vi.fn(),
}));

// The quote page has its own tests; here it only shows which symbol it was given and how often
// it was created.
const quotePages = vi.hoisted(() => ({ created: 0 }));
vi.mock("./pages/QuotePage", async () => {
  const { useEffect } = await import("preact/hooks");
  return {
    QuotePage: ({ symbol }: { symbol: string }) => {
      useEffect(() => {
        quotePages.created++;
      }, []);
      return <div class="quote-stub">{symbol}</div>;
    },
  };
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(alerts.startAlertEngine).mockClear();
  vi.mocked(alerts.stopAlertEngine).mockClear();
  vi.mocked(api.fetchQuoteBatch).mockClear();
  vi.mocked(api.searchSymbols).mockClear();
  quotePages.created = 0;
});

afterEach(() => {
  // Effect cleanups of removed components run after paint, which act flushes.
  act(() => cleanup());
  vi.useRealTimers();
  setHostForTests(null);
});

function signedInAs(user: { email: string; name?: string }): void {
  installTestHost().store.set("tarnvale:user", JSON.stringify(user));
}

async function show() {
  const shell = render(<AppShell />);
  await act(async () => {});
  return shell;
}

function accountBox() {
  return within(document.querySelector(".account-box") as HTMLElement);
}

function headerText(): string {
  return document.querySelector(".app-header-route")?.textContent ?? "";
}

function activeEntries(): string[] {
  return [...document.querySelectorAll(".nav-item-active .nav-item-label")].map(
    (node) => node.textContent ?? "",
  );
}

function nav(label: string): void {
  const entry = [...document.querySelectorAll(".nav-item")].find(
    (item) => item.querySelector(".nav-item-label")?.textContent === label,
  );
  fireEvent.click(entry as HTMLElement);
}

async function searchAndPick(text: string, symbol = "msft"): Promise<void> {
  vi.mocked(api.searchSymbols).mockResolvedValue([{ symbol }]);
  const field = screen.getByPlaceholderText("Search symbol or company…");
  fireEvent.focus(field);
  fireEvent.input(field, { target: { value: text } });
  await act(async () => {
    vi.advanceTimersByTime(180);
  });
  fireEvent.mouseDown(document.querySelector(".symbol-search-row") as HTMLElement);
  // The quote page's code arrives on its first showing.
  await act(() => vi.dynamicImportSettled());
}

describe("AppShell navigation", () => {
  beforeEach(() => {
    installTestHost();
  });

  it("starts on the dashboard with Markets active and HOME in the header", async () => {
    await show();
    expect(activeEntries()).toEqual(["Markets"]);
    expect(headerText()).toBe("home");
    expect(document.querySelector(".markets-page")).not.toBeNull();
    expect(screen.getByText("Desktop · v0.2.0")).toBeTruthy();
  });

  it("switches pages from the sidebar and keeps the page when its own route is chosen again", async () => {
    await show();
    nav("Markets");
    expect(api.fetchQuoteBatch).toHaveBeenCalledTimes(1);

    nav("News");
    expect(activeEntries()).toEqual(["News"]);
    expect(headerText()).toBe("news");
    expect(document.querySelector(".markets-page")).toBeNull();

    nav("Settings");
    expect(activeEntries()).toEqual(["Settings"]);
    nav("Markets");
    expect(api.fetchQuoteBatch).toHaveBeenCalledTimes(2);
  });

  it("upper-cases a picked symbol and shows it in the header with no entry active", async () => {
    await show();
    await searchAndPick("ms");
    expect(headerText()).toBe("MSFT");
    expect(activeEntries()).toEqual([]);
    expect(document.querySelector(".quote-stub")?.textContent).toBe("MSFT");
  });

  it("keeps the quote page when another symbol is picked on it", async () => {
    await show();
    await searchAndPick("ms");
    await searchAndPick("msft", "MSFT");
    await searchAndPick("nv", "nvda");
    await act(async () => {});
    expect(document.querySelector(".quote-stub")?.textContent).toBe("NVDA");
    expect(quotePages.created).toBe(1);
  });

  it("shows the quote page the host asks for, asked before the shell came up or while it runs", async () => {
    const ask = (symbol: string) => {
      document.dispatchEvent(
        new CustomEvent("tarnvale:open", { detail: JSON.stringify({ symbol }) }),
      );
    };
    ask("nvda");
    await show();
    expect(headerText()).toBe("NVDA");
    nav("News");
    act(() => ask("MSFT"));
    expect(headerText()).toBe("MSFT");
    expect(document.querySelector(".quote-stub")?.textContent).toBe("MSFT");
  });

  it("opens an article from the dashboard with News inactive", async () => {
    await show();
    fireEvent.click(screen.getByText("Story").closest("button") as HTMLElement);
    expect(headerText()).toBe("newsArticle");
    expect(activeEntries()).toEqual([]);
  });

  it("marks the account button of the current route", async () => {
    await show();
    fireEvent.click(accountBox().getByText("Sign in"));
    expect(headerText()).toBe("signin");
    expect(accountBox().getByText("Sign in").className).toContain("account-button-active");
    expect(accountBox().getByText("Register").className).not.toContain("account-button-active");
    fireEvent.click(accountBox().getByText("Register"));
    expect(accountBox().getByText("Register").className).toContain("account-button-active");
    expect(accountBox().getByText("Sign in").className).not.toContain("account-button-active");
  });

  it("starts the alert engine when shown and stops it when removed", async () => {
    const shell = await show();
    expect(alerts.startAlertEngine).toHaveBeenCalledTimes(1);
    expect(alerts.stopAlertEngine).not.toHaveBeenCalled();
    act(() => shell.unmount());
    expect(alerts.stopAlertEngine).toHaveBeenCalledTimes(1);
    expect(alerts.startAlertEngine).toHaveBeenCalledTimes(1);
  });
});

describe("AppShell account box", () => {
  it.each([
    ["by name", { email: "ann@example.com", name: "Ann" }, "Ann"],
    ["by e-mail when the name is empty", { email: "bob@example.com", name: "" }, "bob@example.com"],
    ["by e-mail when there is no name", { email: "cy@example.com" }, "cy@example.com"],
  ])("shows a signed-in user %s, with the e-mail as tooltip", async (_name, user, shown) => {
    signedInAs(user);
    await show();
    const name = document.querySelector(".account-name") as HTMLElement;
    expect(name.textContent).toBe(shown);
    expect(name.title).toBe(user.email);
    expect(screen.queryByText("Sign in")).toBeNull();
    expect(screen.queryByText("Register")).toBeNull();
  });

  it("signs out without changing the route", async () => {
    signedInAs({ email: "ann@example.com", name: "Ann" });
    await show();
    nav("Portfolio");
    // The portfolio's code is fetched when the page is first shown.
    await act(async () => {
      await import("./pages/PortfolioPage");
    });
    fireEvent.click(screen.getByText("Sign out"));
    expect(headerText()).toBe("portfolio");
    expect(accountBox().getByText("Sign in")).toBeTruthy();
    expect(screen.getByText("Sign in to track holdings across devices.")).toBeTruthy();
    expect(document.querySelector(".account-name")).toBeNull();
  });
});

describe("AppShell keyboard shortcuts", () => {
  beforeEach(() => {
    installTestHost();
  });

  const key = (init: KeyboardEventInit, target: Element = document.body) =>
    act(() => {
      fireEvent.keyDown(target, init);
    });

  it("opens the main pages and settings, and focuses the search box, but not from a field", async () => {
    await show();
    await key({ key: "2", code: "Digit2", ctrlKey: true });
    expect(headerText()).toBe("news");
    await key({ key: ",", code: "Comma", ctrlKey: true });
    expect(headerText()).toBe("settings");
    const apiField = document.querySelector(".settings-api-base") as HTMLInputElement;
    await key({ key: "5", code: "Digit5", ctrlKey: true }, apiField);
    await key({ key: "/", code: "Slash" }, apiField);
    expect(headerText()).toBe("settings");
    await key({ key: "k", code: "KeyK", ctrlKey: true }, apiField);
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Search symbol or company…"));
    await key({ key: "4", code: "Digit4", ctrlKey: true });
    expect(headerText()).toBe("portfolio");
  });

  it("asks a page's loads again in place, and makes a page without such loads afresh", async () => {
    await show();
    expect(api.fetchQuoteBatch).toHaveBeenCalledTimes(1);
    const page = document.querySelector(".markets-page");
    await key({ key: "r", code: "KeyR", ctrlKey: true });
    expect(api.fetchQuoteBatch).toHaveBeenCalledTimes(2);
    expect(document.querySelector(".markets-page")).toBe(page);

    // The news page asks again in place, and keeps its headlines when the answer has none.
    nav("News");
    const news = document.querySelector(".news-page");
    expect(news).not.toBeNull();
    await act(async () => {});
    expect(screen.getByText("Story")).not.toBeNull();
    const newsCalls = vi.mocked(api.fetchNews).mock.calls.length;
    vi.mocked(api.fetchNews).mockResolvedValueOnce([]);
    await key({ key: "F5", code: "F5" });
    await act(async () => {});
    expect(vi.mocked(api.fetchNews).mock.calls.length).toBe(newsCalls + 1);
    expect(document.querySelector(".news-page")).toBe(news);
    expect(screen.getByText("Story")).not.toBeNull();

    await key({ key: ",", code: "Comma", ctrlKey: true });
    const settings = document.querySelector(".settings-box");
    expect(settings).not.toBeNull();
    await key({ key: "F5", code: "F5" });
    expect(document.querySelector(".settings-box")).not.toBe(settings);
    expect(headerText()).toBe("settings");
  });

  it("shows the list of shortcuts in a modal dialog, where other shortcuts do nothing", async () => {
    await show();
    await key({ key: "?", code: "Slash", shiftKey: true });
    const dialog = document.querySelector("dialog.shortcuts-dialog") as HTMLDialogElement;
    expect(dialog.open).toBe(true);
    expect(within(dialog).getByText("Keyboard shortcuts")).toBeTruthy();
    await key({ key: "2", code: "Digit2", ctrlKey: true }, dialog);
    expect(headerText()).toBe("home");
    fireEvent.click(within(dialog).getByText("Close"));
    expect(document.querySelector("dialog.shortcuts-dialog")).toBeNull();
  });
});
