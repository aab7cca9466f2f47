import { describe, expect, it } from "vitest";
import { candleOf, volumeOf } from "./bars";
import { ema, sma } from "./indicators";
import type { ChartPoint } from "./records";

const line = (...closes: (number | null)[]): ChartPoint[] =>
  closes.map((c, i) => ({ t: 100 + i, c }));

const values = (series: { t: number; value: number }[]) =>
  series.map(({ t, value }) => [t, Number(value.toFixed(6))]);

describe("sma", () => {
  it.each([
    [
      "a window of three",
      line(1, 2, 3, 4, 5),
      3,
      [
        [102, 2],
        [103, 3],
        [104, 4],
      ],
    ],
    [
      "a window of one is the closes",
      line(4, 5),
      1,
      [
        [100, 4],
        [101, 5],
      ],
    ],
    ["fewer points than the window give nothing", line(1, 2), 3, []],
    ["exactly the window gives one value", line(1, 2, 3), 3, [[102, 2]]],
    // The gap at 102 is skipped: the window at 104 holds 2, 4 and 5.
    [
      "a gap is left out of the windows",
      line(1, 2, null, 4, 5),
      3,
      [
        [103, 2.333333],
        [104, 3.666667],
      ],
    ],
    [
      "NaN and missing closes are gaps too",
      [{ t: 1, c: 2 }, { t: 2, c: Number.NaN }, { t: 3 }, { t: 4, c: 4 }],
      2,
      [[4, 3]],
    ],
    ["a period that is no count gives nothing", line(1, 2, 3), 0, []],
  ])("%s", (_name, points, period, expected) => {
    expect(values(sma(points, period))).toEqual(expected);
  });
});

describe("ema", () => {
  it.each([
    // Weight 2/(3+1) = 0.5, started from the mean of 1, 2 and 3: 2, then 2 + 0.5·(4 − 2) = 3,
    // then 3 + 0.5·(8 − 3) = 5.5.
    [
      "starts from the simple average",
      line(1, 2, 3, 4, 8),
      3,
      [
        [102, 2],
        [103, 3],
        [104, 5.5],
      ],
    ],
    // Weight 2/(4+1) = 0.4 on closes 10, 10, 10, 10, 20: 10, then 10 + 0.4·10 = 14.
    [
      "weighs the newest close by 2/(n+1)",
      line(10, 10, 10, 10, 20),
      4,
      [
        [103, 10],
        [104, 14],
      ],
    ],
    ["fewer points than the window give nothing", line(1, 2), 3, []],
    [
      // Weight 2/3 on closes 1, 3 and 5: the mean of 1 and 3 is 2, then 2 + 2/3·(5 − 2) = 4.
      "a gap is skipped",
      line(1, null, 3, 5),
      2,
      [
        [102, 2],
        [103, 4],
      ],
    ],
  ])("%s", (_name, points, period, expected) => {
    expect(values(ema(points, period))).toEqual(expected);
  });
});

describe("candleOf", () => {
  it.each([
    [
      "a whole bar",
      { t: 1, o: 10, h: 12, l: 9, c: 11 },
      { t: 1, open: 10, high: 12, low: 9, close: 11 },
    ],
    [
      "no high and low: flat at its open and close",
      { t: 1, o: 10, c: 11 },
      { t: 1, open: 10, high: 11, low: 10, close: 11 },
    ],
    [
      "a close alone is drawn as the close",
      { t: 1, c: 11 },
      { t: 1, open: 11, high: 11, low: 11, close: 11 },
    ],
    [
      "null fields are missing",
      { t: 1, o: null, h: null, l: null, c: 5 },
      { t: 1, open: 5, high: 5, low: 5, close: 5 },
    ],
    [
      "a missing low is the lower of open and close",
      { t: 1, o: 10, h: 12, c: 11 },
      { t: 1, open: 10, high: 12, low: 10, close: 11 },
    ],
    ["high under low is no candle", { t: 1, o: 10, h: 9, l: 12, c: 11 }, undefined],
    ["a close above the high is no candle", { t: 1, o: 10, h: 11, l: 9, c: 12 }, undefined],
    ["an open under the low is no candle", { t: 1, o: 8, h: 11, l: 9, c: 10 }, undefined],
    ["no close is no candle", { t: 1, o: 10, h: 11, l: 9 }, undefined],
    [
      "an infinite high is missing",
      { t: 1, o: 10, h: Infinity, l: 9, c: 10 },
      { t: 1, open: 10, high: 10, low: 9, close: 10 },
    ],
  ])("%s", (_name, point: ChartPoint, expected) => {
    expect(candleOf(point)).toEqual(expected);
  });

  it("keeps volumes that are counts", () => {
    expect(
      [{ t: 1, v: 5 }, { t: 1, v: 0 }, { t: 1, v: -1 }, { t: 1, v: null }, { t: 1 }].map(volumeOf),
    ).toEqual([5, 0, undefined, undefined, undefined]);
  });
});
