import { describe, expect, it } from "vitest";
import { asOfText, formatClockTime, holdAnswer, type Held } from "./freshness";

describe("holdAnswer", () => {
  const current: Held<number[]> = { value: [1, 2], asOf: 1_000, stale: false };

  it.each<[string, Held<number[]> | undefined, number[] | undefined, Held<number[]> | undefined]>([
    ["a first answer is current now", undefined, [3], { value: [3], asOf: 5_000, stale: false }],
    ["a failure before any answer leaves nothing", undefined, undefined, undefined],
    [
      "a failure keeps the last value and its time",
      current,
      undefined,
      { ...current, stale: true },
    ],
    ["an empty answer is an answer", current, [], { value: [], asOf: 5_000, stale: false }],
    [
      "an answer after a failure is current again",
      { ...current, stale: true },
      [4],
      { value: [4], asOf: 5_000, stale: false },
    ],
  ])("%s", (_, held, answer, expected) => {
    expect(holdAnswer(held, answer, 5_000)).toEqual(expected);
  });

  it("a second failure keeps the time of the last answer, not of the first failure", () => {
    const once = holdAnswer(current, undefined, 2_000);
    expect(holdAnswer(once, undefined, 3_000)).toBe(once);
  });
});

describe("formatClockTime", () => {
  it.each([
    [new Date(2026, 11, 31, 18, 33, 59).getTime(), "18:33"],
    [new Date(2026, 11, 31, 0, 5).getTime(), "00:05"],
    [new Date(2026, 11, 31, 9, 0).getTime(), "09:00"],
  ])("%s reads %s in local time", (ms, text) => {
    expect(formatClockTime(ms)).toBe(text);
    expect(asOfText(ms)).toBe(`as of ${text}`);
  });
});
