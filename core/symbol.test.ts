import { describe, expect, it } from "vitest";
import { normaliseSymbol, symbolKey } from "./symbol";

describe("normaliseSymbol", () => {
  it.each([
    ["AAPL", "AAPL"],
    ["  msft\t", "MSFT"],
    ["\nbrk-b\r\n", "BRK-B"],
    ["brk.b", "BRK.B"],
    ["^gspc", "^GSPC"],
    ["eurusd=x", "EURUSD=X"],
    ["ocdo.l", "OCDO.L"],
    ["A".repeat(32), "A".repeat(32)],
  ])("%j is %j", (text, symbol) => {
    expect(normaliseSymbol(text)).toBe(symbol);
  });

  it.each([
    ["", "empty"],
    ["   ", "only spaces"],
    ["A".repeat(33), "over 32 characters"],
    [` ${"b".repeat(33)} `, "over 32 once trimmed"],
    ["AA PL", "a space inside"],
    ["AAPL,MSFT", "a batch"],
    ["AA\u0000PL", "a NUL"],
    ["AA\u007fPL", "a DEL"],
    ["ÄAPL", "a letter outside ASCII"],
    ["\u00a0AAPL", "a space outside ASCII, which the service does not trim"],
  ])("%j has none (%s)", (text) => {
    expect(normaliseSymbol(text)).toBeUndefined();
  });

  it("keys a text without a normal form by itself", () => {
    expect(symbolKey(" msft ")).toBe("MSFT");
    expect(symbolKey("AA PL")).toBe("AA PL");
  });
});
