import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../core/api";
import * as ledger from "../../core/ledger";
import type { ImportReply, NewTransaction } from "../../core/ledger";
import { PendingCalls, settle } from "../testing/pending";
import { exportFileName, LedgerCsvPanel } from "./LedgerCsvPanel";

vi.mock("../../core/ledger", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../core/ledger")>()),
  importTransactions: vi.fn(),
}));

let imports: PendingCalls<[number, string, readonly NewTransaction[]], ImportReply>;
let imported: number;

beforeEach(() => {
  imports = new PendingCalls();
  vi.mocked(ledger.importTransactions).mockReset().mockImplementation(imports.handler);
  imported = 0;
});

afterEach(() => act(() => cleanup()));

const HEADER = "date,type,symbol,quantity,price,fee,amount,ratio,currency,note";

function show() {
  render(
    <LedgerCsvPanel
      portfolioId={7}
      portfolioName="Main"
      transactions={[]}
      onImported={() => imported++}
    />,
  );
}

async function choose(text: string) {
  const input = document.querySelector(".ledger-import-file") as HTMLInputElement;
  const file = new File([text], "ledger.csv", { type: "text/csv" });
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  fireEvent.change(input);
  // The file is read, then its rows checked a chunk at a time between draws.
  for (let turn = 0; turn < 40 && !document.querySelector(".ledger-check-summary"); turn++) {
    await act(() => new Promise((done) => setTimeout(done, 0)));
  }
}

const summary = () => document.querySelector(".ledger-check-summary")?.textContent;

describe("the import preview", () => {
  it("lists the refused rows with their line and reason and sends nothing until confirmed", async () => {
    show();
    await choose(
      [
        HEADER,
        "2024-01-02,buy,AAPL,10,100,1,,,USD,",
        "2024-01-03,buy,AAPL,0,100,1,,,USD,",
        "2024-01-04,swap,AAPL,1,100,1,,,USD,",
        "2024-01-05,split,AAPL,,,0,,2,USD,",
      ].join("\r\n"),
    );
    expect(summary()).toBe("2 of 4 rows can be imported; 2 refused:");
    const lines = [...document.querySelectorAll(".ledger-bad-line")].map((n) => n.textContent);
    expect(lines).toEqual(["Line 3", "Line 4"]);
    const reasons = [...document.querySelectorAll(".ledger-bad-reason")].map((n) => n.textContent);
    expect(reasons.every((reason) => (reason ?? "").length > 0)).toBe(true);
    expect(ledger.importTransactions).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Import 2 transactions" }));
    const [portfolio, , sent] = imports.last().args;
    expect(portfolio).toBe(7);
    expect(sent.map((t) => t.type)).toEqual(["buy", "split"]);
    await imports.last().answer({ imported: 2, repeated: false });
    expect(screen.getByText("Imported 2 transactions into Main.")).toBeTruthy();
    expect(imported).toBe(1);
  });

  it("reads a hand-mapped column's decimal comma and day-first dates from its cells", async () => {
    show();
    await choose(["Wann;Was;Ticker;Stück;Kurs", "13.03.2024;buy;SAP.DE;3;180,25"].join("\n"));
    const select = (field: string) =>
      document.querySelector(`.ledger-map[data-field="${field}"]`) as HTMLSelectElement;
    const pick = (field: string, column: string) => {
      select(field).value = column;
      fireEvent.change(select(field));
    };
    expect(summary()).toBe("0 of 1 rows can be imported; 1 refused:");
    pick("date", "0");
    pick("quantity", "3");
    pick("price", "4");
    await settle();
    expect((document.querySelector(".ledger-date-format") as HTMLSelectElement).value).toBe(
      "DD.MM.YYYY",
    );
    expect((document.querySelector(".ledger-decimal") as HTMLSelectElement).value).toBe(",");
    expect(summary()).toBe("1 of 1 rows can be imported.");
    fireEvent.click(screen.getByRole("button", { name: "Import 1 transaction" }));
    expect(imports.last().args[2]).toEqual([
      expect.objectContaining({ date: "2024-03-13", quantity: 3, price: 180.25, type: "buy" }),
    ]);
  });

  it("checks 10,000 rows with a progress bar and sends them in one import", async () => {
    show();
    const rows = Array.from(
      { length: 10_000 },
      (_, i) => `2024-01-02,buy,S${i % 50},1,${10 + (i % 7)},0,,,USD,`,
    );
    const input = document.querySelector(".ledger-import-file") as HTMLInputElement;
    const file = new File([[HEADER, ...rows].join("\r\n")], "big.csv");
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    fireEvent.change(input);
    let sawProgress = false;
    for (let turn = 0; turn < 100 && summary() === undefined; turn++) {
      const bar = document.querySelector(".ledger-progress-bar") as HTMLProgressElement | null;
      if (bar && bar.max === 10_000 && bar.value > 0 && bar.value < 10_000) sawProgress = true;
      await act(() => new Promise((done) => setTimeout(done, 0)));
    }
    expect(sawProgress).toBe(true);
    expect(summary()).toBe("10000 of 10000 rows can be imported.");
    fireEvent.click(screen.getByRole("button", { name: "Import 10000 transactions" }));
    expect(imports.calls).toHaveLength(1);
    expect(imports.last().args[2]).toHaveLength(10_000);
  });

  it("keeps the import's id through a retry, so a lost answer stores nothing twice", async () => {
    show();
    await choose([HEADER, "2024-01-02,buy,AAPL,10,100,1,,,USD,"].join("\n"));
    fireEvent.click(screen.getByRole("button", { name: "Import 1 transaction" }));
    await imports.last().fail(new ApiError("503 Service Unavailable"));
    expect(screen.getByText("503 Service Unavailable. Nothing was stored.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(imports.calls).toHaveLength(2);
    expect(imports.calls[1].args[1]).toBe(imports.calls[0].args[1]);
    await imports.last().answer({ imported: 1, repeated: true });
    expect(screen.getByText(/was stored before \(1 transaction\); nothing was added/)).toBeTruthy();
  });

  it.each([
    ["a file in UTF-16", new Uint8Array([0xff, 0xfe, 0x64, 0x00]), /UTF-16/],
    ["a file in Latin-1", new Uint8Array([0x64, 0x61, 0x74, 0x65, 0xe9, 0x0a]), /not UTF-8/],
    ["a header alone", new TextEncoder().encode(HEADER), /no transactions/],
  ])("refuses %s with a message and shows no preview", async (_name, bytes, message) => {
    show();
    const input = document.querySelector(".ledger-import-file") as HTMLInputElement;
    Object.defineProperty(input, "files", {
      value: [new File([bytes], "x.csv")],
      configurable: true,
    });
    fireEvent.change(input);
    for (let turn = 0; turn < 20 && !document.querySelector(".ledger-import-failure"); turn++) {
      await act(() => new Promise((done) => setTimeout(done, 0)));
    }
    expect(document.querySelector(".ledger-import-failure")?.textContent).toMatch(message);
    expect(document.querySelector(".ledger-preview")).toBeNull();
    await settle();
  });
});

describe("exportFileName", () => {
  it.each([
    ["Main", "Main 2024-05-01.csv"],
    ["ISA / 2024: growth", "ISA 2024 growth 2024-05-01.csv"],
    ["../..", "portfolio 2024-05-01.csv"],
  ])("names the file of %j", (name, file) => {
    expect(exportFileName(name, "2024-05-01")).toBe(file);
  });
});
