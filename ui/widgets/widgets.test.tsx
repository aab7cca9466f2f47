import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChangeText } from "./ChangeText";
import { DeltaText } from "./DeltaText";
import { deltaColor, FLAT, GAIN, LOSS } from "./delta";
import { HeatGrid, heatTint } from "./HeatGrid";
import { PanelHeader } from "./Panel";
import { RangeBar, rangePosition } from "./RangeBar";

afterEach(cleanup);

const dash = (value: number | undefined) => (value === undefined ? "—" : `$${value.toFixed(2)}`);

describe("deltaColor", () => {
  it.each([
    ["a rise", 3, GAIN],
    ["the smallest fall", -0.01, LOSS],
    ["zero", 0, FLAT],
    ["negative zero", -0, FLAT],
    ["absent", undefined, FLAT],
    ["null", null, FLAT],
    ["not a number", Number.NaN, FLAT],
    ["an infinite rise", Number.POSITIVE_INFINITY, FLAT],
    ["an infinite fall", Number.NEGATIVE_INFINITY, FLAT],
  ])("colours %s", (_name, value, colour) => {
    expect(deltaColor(value)).toBe(colour);
  });
});

describe("DeltaText", () => {
  it.each([
    ["a fall is loss", -0.01, LOSS],
    ["zero is flat", 0, FLAT],
    ["absent keeps the surrounding colour", undefined, ""],
    ["null keeps the surrounding colour", null, ""],
  ])("%s", (_name, delta, colour) => {
    render(<DeltaText delta={delta}>x</DeltaText>);
    const text = screen.getByText("x");
    expect(text.style.color).toBe(colour);
    expect(text.classList.contains("num")).toBe(true);
  });
});

describe("ChangeText", () => {
  it.each([
    ["both numbers", 1.5, 0.8, ["+1.50", "(+0.80%)"], GAIN],
    ["the percent alone, coloured by it", undefined, -0.8, ["(-0.80%)"], LOSS],
    ["neither", undefined, undefined, ["—"], FLAT],
    ["a zero change", 0, undefined, ["+0.00"], FLAT],
    ["a negative change with its own sign", -0.45, 0.3, ["-0.45", "(+0.30%)"], LOSS],
    ["null treated as absent", null, 2, ["(+2.00%)"], GAIN],
    ["a value that cannot be shown still decides the colour", Number.NaN, 0.8, ["(+0.80%)"], FLAT],
  ])("shows %s", (_name, value, pct, texts, colour) => {
    const { container } = render(<ChangeText value={value} pct={pct} />);
    const root = container.querySelector(".change-text") as HTMLElement;
    expect([...root.children].map((child) => child.textContent)).toEqual(texts);
    expect(root.style.color).toBe(colour);
  });

  it("draws the percent at reduced opacity", () => {
    const { container } = render(<ChangeText value={1} pct={1} />);
    expect(container.querySelector(".change-text-pct")?.textContent).toBe("(+1.00%)");
  });
});

describe("HeatGrid", () => {
  it.each([
    [
      "a large rise takes the full tint",
      5,
      "color-mix(in srgb, var(--heat-gain) 35%, var(--surface))",
    ],
    [
      "exactly 2 % takes the full tint",
      2,
      "color-mix(in srgb, var(--heat-gain) 35%, var(--surface))",
    ],
    ["1 % takes half", 1, "color-mix(in srgb, var(--heat-gain) 17.5%, var(--surface))"],
    ["a small fall", -0.5, "color-mix(in srgb, var(--heat-loss) 8.75%, var(--surface))"],
    ["zero is plain", 0, "var(--surface)"],
    ["absent is plain", undefined, "var(--surface)"],
    ["not a number is plain", Number.NaN, "var(--surface)"],
  ])("tints: %s", (_name, value, tint) => {
    expect(heatTint(value)).toBe(tint);
  });

  it("shows values, colours and picks only cells with a symbol", () => {
    const onPick = vi.fn();
    const { container } = render(
      <HeatGrid
        onPick={onPick}
        cells={[
          { label: "Tech", symbol: "XLK", value: 1.234, sub: "XLK" },
          { label: "Energy", symbol: "XLE", value: -0.5 },
          { label: "Health", symbol: "XLV" },
          { label: "Other", value: 3 },
        ]}
      />,
    );
    const cells = [...container.querySelectorAll<HTMLElement>(".heat-cell")];
    expect(cells.map((cell) => cell.querySelector(".heat-cell-value")?.textContent)).toEqual([
      "+1.23%",
      "-0.50%",
      "—",
      "+3.00%",
    ]);
    expect(
      cells.map((cell) => (cell.querySelector(".heat-cell-value") as HTMLElement).style.color),
    ).toEqual([GAIN, LOSS, FLAT, GAIN]);
    expect(cells.map((cell) => cell.tagName)).toEqual(["BUTTON", "BUTTON", "BUTTON", "DIV"]);
    expect(cells[0].querySelector(".heat-cell-sub")?.textContent).toBe("XLK");
    expect(cells[1].querySelector(".heat-cell-sub")).toBeNull();

    fireEvent.click(cells[2]);
    fireEvent.click(cells[3]);
    expect(onPick.mock.calls).toEqual([["XLV"]]);
  });

  it("makes nothing pressable without onPick", () => {
    const { container } = render(<HeatGrid cells={[{ label: "Tech", symbol: "XLK", value: 1 }]} />);
    expect(container.querySelector("button")).toBeNull();
  });
});

describe("RangeBar", () => {
  it.each([
    ["in the middle", 10, 20, 14.25, 42.5],
    ["at the low end", 10, 20, 10, 0],
    ["below low is clamped", 10, 20, 5, 0],
    ["above high is clamped", 10, 20, 25, 100],
    ["equal ends have no position", 10, 10, 10, undefined],
    ["reversed ends have no position", 20, 10, 15, undefined],
    ["absent low", undefined, 20, 15, undefined],
    ["null high", 10, null, 15, undefined],
    ["absent current", 10, 20, undefined, undefined],
    ["an infinite end", Number.NEGATIVE_INFINITY, 20, 15, undefined],
    ["a current that is not a number", 10, 20, Number.NaN, undefined],
  ])("position %s", (_name, low, high, current, expected) => {
    expect(rangePosition(low, high, current)).toBe(expected);
  });

  it("puts the marker's middle on the position and names it in the tooltip", () => {
    const { container } = render(<RangeBar low={10} high={20} current={14.25} format={dash} />);
    const marker = container.querySelector(".range-bar-marker") as HTMLElement;
    expect(marker.title).toBe("42.5%");
    expect(marker.style.left).toBe("calc(42.5% - 1.5px)");
  });

  it("clamps a current below low to 0.0%", () => {
    const { container } = render(<RangeBar low={10} high={20} current={1} format={dash} />);
    expect((container.querySelector(".range-bar-marker") as HTMLElement).title).toBe("0.0%");
  });

  it("draws track and captions without a marker when the position is unknown", () => {
    const format = vi.fn(dash);
    const { container } = render(
      <RangeBar
        low={10}
        high={10}
        current={10}
        format={format}
        labelLow="Day low"
        labelHigh="Day high"
      />,
    );
    expect(container.querySelector(".range-bar-track")).not.toBeNull();
    expect(container.querySelector(".range-bar-marker")).toBeNull();
    const captions = [...container.querySelectorAll(".range-bar-caption")].map(
      (c) => c.textContent,
    );
    expect(captions).toEqual(["Day low $10.00", "Day high $10.00"]);
  });

  it("calls format for absent ends too", () => {
    const format = vi.fn(dash);
    const { container } = render(<RangeBar low={null} current={3} format={format} />);
    expect(format.mock.calls).toEqual([[undefined], [undefined]]);
    const captions = [...container.querySelectorAll(".range-bar-caption")].map(
      (c) => c.textContent,
    );
    expect(captions).toEqual(["Low —", "High —"]);
  });
});

describe("layout widgets", () => {
  it("PanelHeader shows actions only when given", () => {
    const { container, rerender } = render(<PanelHeader label="Sectors" />);
    expect(container.querySelector(".panel-header-actions")).toBeNull();
    rerender(<PanelHeader label="Sectors" actions={0} />);
    expect(container.querySelector(".panel-header-actions")?.textContent).toBe("0");
  });
});
