import { cleanup, render } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { STALE_CLASS, StaleMark, staleClass } from "./StaleMark";

const at1833 = new Date(2026, 11, 31, 18, 33).getTime();

describe("StaleMark", () => {
  afterEach(cleanup);

  it("says the time the figures were current", () => {
    const { getByRole } = render(<StaleMark asOf={at1833} />);
    expect(getByRole("status").textContent).toBe("as of 18:33");
  });

  it("leads with what the figures belong to", () => {
    const { getByRole } = render(<StaleMark asOf={at1833}>SAP.DE</StaleMark>);
    expect(getByRole("status").textContent).toBe("SAP.DE·as of 18:33");
  });

  it("draws nothing without a time", () => {
    const { container } = render(<StaleMark asOf={undefined}>SAP.DE</StaleMark>);
    expect(container.innerHTML).toBe("");
  });
});

describe("staleClass", () => {
  it.each([
    [false, undefined, ""],
    [false, "row", "row"],
    [true, undefined, STALE_CLASS],
    [true, "row", `row ${STALE_CLASS}`],
  ])("stale %s with %s gives %j", (stale, extra, expected) => {
    expect(staleClass(stale, extra)).toBe(expected);
  });
});
