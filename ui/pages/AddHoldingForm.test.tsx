import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../core/api";
import { ApiError, TransportError } from "../../core/api";
import type { NewHolding } from "../../core/records";
import { PendingCalls } from "../testing/pending";
import { AddHoldingForm, leadingNumber, midnightUtc, readHoldingFields } from "./AddHoldingForm";

vi.mock("../../core/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/api")>()),
  addHolding: vi.fn(),
  hasQuote: vi.fn(),
}));

let adds: PendingCalls<[NewHolding], void>;
let added: number;

beforeEach(() => {
  adds = new PendingCalls();
  vi.mocked(api.addHolding).mockReset().mockImplementation(adds.handler);
  vi.mocked(api.hasQuote).mockReset().mockResolvedValue(true);
  added = 0;
});

afterEach(() => {
  act(() => cleanup());
  vi.useRealTimers();
});

const fields = (over: Partial<Parameters<typeof readHoldingFields>[0]> = {}) => ({
  symbol: "aapl",
  shares: "10",
  cost: "100",
  date: "2024-03-05",
  notes: "",
  ...over,
});

describe("leadingNumber", () => {
  it.each([
    ["12abc", 12],
    ["  5.25 shares", 5.25],
    ["5.", 5],
    [".5", 0.5],
    ["-1", -1],
    ["+2e3x", 2000],
    ["1e", 1],
    ["abc", Number.NaN],
    ["", Number.NaN],
    ["$5", Number.NaN],
  ])("reads %j as %d", (text, value) => {
    expect(leadingNumber(text)).toBe(value);
  });
});

describe("readHoldingFields", () => {
  it.each([
    [
      "an empty symbol and empty shares give only the symbol's text",
      { symbol: "  ", shares: "" },
      "Symbol is required",
    ],
    ["shares abc", { shares: "abc" }, "Shares must be positive"],
    ["shares 0", { shares: "0" }, "Shares must be positive"],
    ["negative shares", { shares: "-3" }, "Shares must be positive"],
    ["a cost of -1", { cost: "-1" }, "Cost basis must be a number"],
    ["an empty cost", { cost: "" }, "Cost basis must be a number"],
    ["an emptied date", { date: "" }, "Purchase date is required"],
    ["a date that does not exist", { date: "2023-02-29" }, "Purchase date is not a valid date"],
    [
      "a symbol of 33 characters",
      { symbol: "A".repeat(33) },
      "A symbol has at most 32 characters.",
    ],
    ["a symbol with a space inside", { symbol: "BRK B" }, "Enter a valid symbol"],
    ["two symbols at once", { symbol: "AAPL,MSFT" }, "Enter a valid symbol"],
  ])("refuses %s", (_name, over, error) => {
    expect(readHoldingFields(fields(over))).toEqual({ error });
  });

  it("sends the symbol trimmed and upper-cased, the leading numbers, midnight UTC and no blank notes", () => {
    expect(
      readHoldingFields(fields({ symbol: " aapl ", shares: "12abc", cost: "0", notes: "   " })),
    ).toEqual({
      symbol: "AAPL",
      shares: 12,
      costBasis: 0,
      purchasedAt: "2024-03-05T00:00:00.000Z",
    });
    expect(readHoldingFields(fields({ notes: "  lot 1 " }))).toMatchObject({ notes: "lot 1" });
  });

  it.each([
    ["a leap day", "2024-02-29", "2024-02-29T00:00:00.000Z"],
    // The date field accepts any year from 1; Date.UTC alone would read 0099 as 1999.
    ["a year below 100", "0099-03-05", "0099-03-05T00:00:00.000Z"],
  ])("turns %s into its own midnight", (_name, date, midnight) => {
    expect(midnightUtc(date)).toBe(midnight);
  });
});

function form() {
  render(<AddHoldingForm onAdded={() => added++} />);
  const field = (placeholder: string) =>
    screen.getByPlaceholderText(placeholder) as HTMLInputElement;
  return {
    symbol: field("AAPL"),
    shares: field("0"),
    cost: field("0.00"),
    notes: field("Tax lot / strategy / etc."),
    date: document.querySelector("input[type=date]") as HTMLInputElement,
    button: screen.getByRole("button") as HTMLButtonElement,
  };
}

function type(input: HTMLInputElement, value: string) {
  fireEvent.input(input, { target: { value } });
}

describe("AddHoldingForm", () => {
  it("starts at today's date in UTC, already the next day in the evening west of Greenwich", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    // 19:30 on 5 March at UTC-5.
    vi.setSystemTime(new Date("2024-03-06T00:30:00Z"));
    expect(form().date.value).toBe("2024-03-06");
  });

  it("sends nothing and says why when a check fails, keeping what was typed", () => {
    const f = form();
    type(f.shares, "abc");
    type(f.symbol, "msft");
    fireEvent.submit(f.button.form as HTMLFormElement);
    expect(screen.getByText("Shares must be positive")).toBeTruthy();
    expect(api.addHolding).not.toHaveBeenCalled();
    expect(f.symbol.value).toBe("msft");
  });

  it("says the emptied date cannot be sent", () => {
    const f = form();
    type(f.symbol, "msft");
    type(f.shares, "1");
    type(f.cost, "1");
    type(f.date, "");
    fireEvent.submit(f.button.form as HTMLFormElement);
    expect(screen.getByText("Purchase date is required")).toBeTruthy();
    expect(api.addHolding).not.toHaveBeenCalled();
  });

  it("is busy while the service answers, ignores a second submit, then clears all but the date", async () => {
    const f = form();
    type(f.symbol, "sap.de");
    type(f.shares, "3");
    type(f.cost, "200.5");
    type(f.date, "2024-03-05");
    type(f.notes, "core");
    fireEvent.submit(f.button.form as HTMLFormElement);
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    expect(adds.calls).toHaveLength(1);
    expect(api.hasQuote).toHaveBeenCalledTimes(1);
    expect(adds.last().args[0]).toEqual({
      symbol: "SAP.DE",
      shares: 3,
      costBasis: 200.5,
      purchasedAt: "2024-03-05T00:00:00.000Z",
      notes: "core",
    });
    expect(f.button.textContent).toBe("Adding…");
    expect(f.button.disabled).toBe(true);

    await adds.last().answer(undefined);
    expect(added).toBe(1);
    expect([f.symbol.value, f.shares.value, f.cost.value, f.notes.value]).toEqual(["", "", "", ""]);
    expect(f.date.value).toBe("2024-03-05");
    expect(f.button.textContent).toBe("Add holding");
    expect(f.button.disabled).toBe(false);
  });

  it.each([
    [
      "the service's message",
      new ApiError("400 Bad Request — Enter a valid symbol"),
      "400 Bad Request — Enter a valid symbol",
    ],
    ["the fallback when there is none", new TransportError(), "Failed to add holding"],
  ])("shows %s when the service refuses, keeping the fields", async (_name, error, text) => {
    const f = form();
    type(f.symbol, "???");
    type(f.shares, "1");
    type(f.cost, "1");
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    await adds.last().fail(error);
    expect(screen.getByText(text)).toBeTruthy();
    expect(f.symbol.value).toBe("???");
    expect(added).toBe(0);
  });

  it("warns of a symbol without a quote, and adds it when pressed again", async () => {
    vi.mocked(api.hasQuote).mockResolvedValue(false);
    const f = form();
    type(f.symbol, "nosuch");
    type(f.shares, "1");
    type(f.cost, "1");
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    expect(api.hasQuote).toHaveBeenCalledWith("NOSUCH");
    expect(adds.calls).toHaveLength(0);
    expect(
      screen.getByText("No quote for NOSUCH: the service knows no such symbol. Add it anyway?"),
    ).toBeTruthy();
    expect(f.button.textContent).toBe("Add anyway");
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    expect(api.hasQuote).toHaveBeenCalledTimes(1);
    await adds.last().answer(undefined);
    expect(added).toBe(1);
    expect(screen.queryByText(/No quote for/)).toBeNull();
    expect(f.button.textContent).toBe("Add holding");
  });

  it("asks again for another symbol typed after a warning", async () => {
    vi.mocked(api.hasQuote).mockResolvedValue(false);
    const f = form();
    type(f.symbol, "nosuch");
    type(f.shares, "1");
    type(f.cost, "1");
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    type(f.symbol, "nosuch2");
    expect(screen.queryByText(/No quote for/)).toBeNull();
    fireEvent.submit(f.button.form as HTMLFormElement);
    await act(async () => {});
    expect(api.hasQuote).toHaveBeenLastCalledWith("NOSUCH2");
    expect(adds.calls).toHaveLength(0);
  });
});
