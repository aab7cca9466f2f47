import { afterEach, describe, expect, it, vi } from "vitest";
import {
  formatCompact,
  formatCurrency,
  formatEpochDate,
  formatNumber,
  formatRelativeTime,
  formatSignedNumber,
  formatSignedPercent,
} from "./format";

const DASH = "\u2014";

describe("formatCurrency", () => {
  it.each([
    [1234.5, "USD", "$1,234.50"],
    [1234567.891, "USD", "$1,234,567.89"],
    [12.3456, "USD", "$12.3456"],
    [0.5, "USD", "$0.50"],
    [0.123456, "USD", "$0.1235"],
    [99.99999, "USD", "$100.00"],
    [-99.5, "USD", "-$99.50"],
    [150.256, "EUR", "\u20ac150.26"],
    [250, "GBP", "\u00a3250.00"],
    [1234.5, "JPY", "\u00a51,234.5"],
    [99.99, "USD", "$99.99"],
    [100, "USD", "$100.00"],
    [-100.005, "USD", "-$100.01"],
  ])("%s %s gives %s", (value, currency, text) => {
    expect(formatCurrency(value, currency)).toBe(text);
  });

  it("defaults to USD", () => {
    expect(formatCurrency(5)).toBe("$5.00");
  });

  it.each(["", "US", "DOLLARS", "$$$"])("shows the amount without a symbol for code %j", (code) => {
    expect(formatCurrency(1234.5, code)).toBe("1,234.50");
    expect(formatCurrency(12.3456, code)).toBe("12.3456");
  });
});

describe("formatNumber", () => {
  it.each([
    [1234.5678, 2, "1,234.57"],
    [0.5, 2, "0.5"],
    [3, 2, "3"],
    [1.23456, 4, "1.2346"],
    [-1234567.891, 2, "-1,234,567.89"],
    [2.5, 0, "3"],
    [-2.5, 0, "-3"],
  ])("%s with at most %s digits gives %s", (value, digits, text) => {
    expect(formatNumber(value, digits)).toBe(text);
  });
});

describe("formatCompact", () => {
  it.each([
    [987, "987"],
    [1234, "1.23K"],
    [-45600, "-45.6K"],
    [1234567, "1.23M"],
    [2500000000, "2.5B"],
    [3.1e12, "3.1T"],
    [1e15, "1000T"],
  ])("%s gives %s", (value, text) => {
    expect(formatCompact(value)).toBe(text);
  });
});

describe("signed formatters", () => {
  it.each([
    [1.234, 2, "+1.23%"],
    [-0.5, 2, "-0.50%"],
    [0, 2, "+0.00%"],
    [-0, 2, "+0.00%"],
    [-0.001, 2, "-0.00%"],
    [12345.678, 2, "+12345.68%"],
    [45.67, 1, "+45.7%"],
    [0.125, 2, "+0.13%"],
    [-0.125, 2, "-0.13%"],
  ])("formatSignedPercent %s with %s digits gives %s", (value, digits, text) => {
    expect(formatSignedPercent(value, digits)).toBe(text);
  });

  it.each([
    [1.5, "+1.50"],
    [-2.5, "-2.50"],
    [0, "+0.00"],
    [1234567.5, "+1234567.50"],
  ])("formatSignedNumber %s gives %s", (value, text) => {
    expect(formatSignedNumber(value)).toBe(text);
  });
});

describe("formatRelativeTime", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [30, "just now"],
    [59.9, "just now"],
    [60, "1m ago"],
    [90, "2m ago"],
    [3000, "50m ago"],
    [3599, "60m ago"],
    [7200, "2h ago"],
    [86399, "24h ago"],
    [90000, "1d ago"],
    [129600, "2d ago"],
    [-500, "just now"],
  ])("an age of %s seconds gives %s", (age, text) => {
    vi.useFakeTimers();
    const now = 1_700_000_000_123;
    vi.setSystemTime(now);
    expect(formatRelativeTime(now / 1000 - age)).toBe(text);
  });
});

describe("formatEpochDate", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  it.each([
    ["seconds", 1709596800],
    ["a wrapped number", { raw: 1709596800, fmt: "2024-03-05" }],
    ["milliseconds", 1709596800000],
  ])("reads %s in the local time zone", (_, value) => {
    process.env.TZ = "UTC";
    expect(formatEpochDate(value)).toBe("Mar 5, 2024");
    process.env.TZ = "Etc/GMT+5";
    expect(formatEpochDate(value)).toBe("Mar 4, 2024");
  });

  it("takes exactly 10^12 as seconds and anything above as milliseconds", () => {
    process.env.TZ = "UTC";
    expect(formatEpochDate(1e12)).toBe("Sep 27, 33658");
    expect(formatEpochDate(1e12 + 1)).toBe("Sep 9, 2001");
  });

  it.each([
    ["absent", undefined],
    ["null", null],
    ["a numeric text", "1709596800"],
    ["a record with a text raw", { raw: "1709596800" }],
    ["milliseconds beyond the valid range", 8.64e15 + 1],
    ["seconds before the valid range", -8.64e12 - 1],
  ])("gives the dash for %s", (_, value) => {
    expect(formatEpochDate(value)).toBe(DASH);
  });
});

describe("absent and non-finite values", () => {
  const formatters: [string, (value: number | undefined) => string][] = [
    ["formatCurrency", (v) => formatCurrency(v)],
    ["formatNumber", (v) => formatNumber(v)],
    ["formatCompact", (v) => formatCompact(v)],
    ["formatSignedPercent", (v) => formatSignedPercent(v)],
    ["formatSignedNumber", (v) => formatSignedNumber(v)],
    ["formatRelativeTime", (v) => formatRelativeTime(v)],
    ["formatEpochDate", (v) => formatEpochDate(v)],
  ];
  const values = [undefined, null, Number.NaN, Infinity, -Infinity];

  it.each(formatters)("%s gives the dash", (_, format) => {
    for (const value of values) expect(format(value as number | undefined)).toBe(DASH);
  });
});
