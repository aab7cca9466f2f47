import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as alerts from "../../core/alerts";
import { setHostForTests } from "../../core/host";
import { type TestHost, installTestHost } from "../../core/testHost";
import { AlertBell } from "./AlertBell";

vi.mock("../../core/alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/alerts")>()),
  startAlertEngine: vi.fn(),
}));

let host: TestHost;

beforeEach(() => {
  host = installTestHost();
  vi.mocked(alerts.startAlertEngine).mockClear();
});

afterEach(() => {
  act(() => cleanup());
  setHostForTests(null);
});

const bell = () => screen.getByRole("button", { name: /^New alert for / });
const form = () => screen.queryByRole("dialog");
const target = () => screen.getByRole("textbox") as HTMLInputElement;
const condition = () => screen.getByRole("combobox") as HTMLSelectElement;

function choose(value: string): void {
  fireEvent.change(condition(), { target: { value } });
}

function typeTarget(text: string): void {
  fireEvent.input(target(), { target: { value: text } });
}

const stored = () => JSON.parse(host.store.get("tarnvale:alerts") ?? "[]") as alerts.Alert[];

describe("the quote page's alert bell", () => {
  it("opens a form filled with the symbol and its last price, focused on the price", () => {
    render(<AlertBell symbol="AAPL" lastPrice={304.456} />);
    expect(form()).toBeNull();
    fireEvent.click(bell());
    expect(bell().getAttribute("aria-expanded")).toBe("true");
    expect(form()?.getAttribute("aria-label")).toBe("New alert for AAPL");
    expect(form()?.textContent).toContain("Alert for AAPL");
    expect(condition().value).toBe("crossesAbove");
    expect(target().value).toBe("304.46");
    expect(document.activeElement).toBe(target());
  });

  it("adds a crossing alert that knows which side the price is on, then says so and closes", () => {
    render(<AlertBell symbol="AAPL" lastPrice={304} />);
    fireEvent.click(bell());
    typeTarget("300");
    fireEvent.click(screen.getByText("Add alert"));
    expect(stored()).toMatchObject([
      { symbol: "AAPL", direction: "crossesAbove", price: 300, side: "above" },
    ]);
    expect(alerts.waitingText(stored()[0])).toBe("waiting: price already above");
    expect(alerts.startAlertEngine).toHaveBeenCalledTimes(1);
    expect(form()).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("Alert added");
    expect(document.activeElement).toBe(bell());
  });

  it("asks a percent move for a percent, keeping the price for the other kinds", () => {
    render(<AlertBell symbol="NVDA" lastPrice={120} />);
    fireEvent.click(bell());
    choose("moves");
    expect(target().value).toBe("");
    expect(target().getAttribute("aria-label")).toBe("Change in percent");
    fireEvent.submit(target().form as HTMLFormElement);
    expect(screen.getByRole("alert").textContent).toBe("Enter a change in percent above 0");
    typeTarget("3.5");
    fireEvent.submit(target().form as HTMLFormElement);
    expect(stored()).toMatchObject([{ symbol: "NVDA", direction: "moves", price: 3.5 }]);
    expect(stored()[0].side).toBeUndefined();

    fireEvent.click(bell());
    choose("moves");
    choose("below");
    expect(target().value).toBe("120.00");
  });

  it("refuses a target that is no number above 0 with a message, storing nothing", () => {
    render(<AlertBell symbol="AAPL" lastPrice={undefined} />);
    fireEvent.click(bell());
    expect(target().value).toBe("");
    for (const text of ["", "0", "-5", "1,000", "abc"]) {
      typeTarget(text);
      fireEvent.click(screen.getByText("Add alert"));
      expect(screen.getByRole("alert").textContent).toBe("Enter a price above 0");
      expect(target().getAttribute("aria-invalid")).toBe("true");
    }
    expect(host.store.has("tarnvale:alerts")).toBe(false);
    expect(form()).not.toBeNull();
  });

  it("closes without storing on Escape, on Cancel and on another symbol", () => {
    const { rerender } = render(<AlertBell symbol="AAPL" lastPrice={10} />);
    fireEvent.click(bell());
    fireEvent.keyDown(target(), { key: "Escape" });
    expect(form()).toBeNull();
    fireEvent.click(bell());
    fireEvent.click(screen.getByText("Cancel"));
    expect(form()).toBeNull();
    fireEvent.click(bell());
    rerender(<AlertBell symbol="MSFT" lastPrice={20} />);
    expect(form()).toBeNull();
    expect(host.store.has("tarnvale:alerts")).toBe(false);
  });

  it("keeps the form open with a message when the store refuses the alert", () => {
    host.failStoreWrites = true;
    render(<AlertBell symbol="AAPL" lastPrice={10} />);
    fireEvent.click(bell());
    fireEvent.click(screen.getByText("Add alert"));
    expect(screen.getByRole("alert").textContent).toBe("The alert could not be stored");
    expect(form()).not.toBeNull();
  });
});
