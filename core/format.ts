import { rawNumber } from "./records";

export const EM_DASH = "\u2014";

// Every text follows US English conventions whatever the machine's language.
export const LOCALE = "en-US";

function finite(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// Formatters are costly to build and the pages format many values per draw.
const formatters = new Map<string, Intl.NumberFormat>();

function numberFormat(key: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  let formatter = formatters.get(key);
  if (formatter === undefined) {
    formatter = new Intl.NumberFormat(LOCALE, { roundingMode: "halfExpand", ...options });
    formatters.set(key, formatter);
  }
  return formatter;
}

// The currency's own number of minor-unit digits, or null when Intl rejects the code.
function minorUnitDigits(currency: string): number | null {
  try {
    return (
      numberFormat(`minor:${currency}`, { style: "currency", currency }).resolvedOptions()
        .minimumFractionDigits ?? 2
    );
  } catch {
    return null;
  }
}

export function formatCurrency(value: number | null | undefined, currency = "USD"): string {
  if (!finite(value)) return EM_DASH;
  const maximum = Math.abs(value) >= 100 ? 2 : 4;
  const minor = minorUnitDigits(currency);
  // A code that is not a currency must not fail the page: the amount is shown without a symbol.
  if (minor === null) {
    return numberFormat(`plain:${maximum}`, {
      minimumFractionDigits: Math.min(2, maximum),
      maximumFractionDigits: maximum,
    }).format(value);
  }
  const minimum = Math.min(minor, maximum);
  return numberFormat(`currency:${currency}:${minimum}:${maximum}`, {
    style: "currency",
    currency,
    minimumFractionDigits: minimum,
    maximumFractionDigits: maximum,
  }).format(value);
}

export function formatNumber(value: number | null | undefined, maximumFractionDigits = 2): string {
  if (!finite(value)) return EM_DASH;
  return numberFormat(`number:${maximumFractionDigits}`, {
    minimumFractionDigits: 0,
    maximumFractionDigits,
  }).format(value);
}

export function formatCompact(value: number | null | undefined): string {
  if (!finite(value)) return EM_DASH;
  return numberFormat("compact", {
    notation: "compact",
    compactDisplay: "short",
    minimumFractionDigits: 0,
    maximumFractionDigits: 2,
  }).format(value);
}

// toFixed rounds the exact binary value to the nearest text and picks the larger magnitude on an
// exact tie, which is the rounding asked for; it also keeps the minus of a negative that rounds
// to zero and drops the one of negative zero.
export function formatSignedNumber(value: number | null | undefined, digits = 2): string {
  if (!finite(value)) return EM_DASH;
  return `${value >= 0 ? "+" : ""}${value.toFixed(digits)}`;
}

export function formatSignedPercent(value: number | null | undefined, digits = 2): string {
  if (!finite(value)) return EM_DASH;
  return `${formatSignedNumber(value, digits)}%`;
}

export function formatRelativeTime(time: number | null | undefined): string {
  if (!finite(time)) return EM_DASH;
  const age = Math.max(0, Date.now() / 1000 - time);
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.round(age / 60)}m ago`;
  if (age < 86400) return `${Math.round(age / 3600)}h ago`;
  return `${Math.round(age / 86400)}d ago`;
}

const MAX_TIME_MS = 8.64e15;

export function formatEpochDate(value: unknown): string {
  const n = rawNumber(value);
  if (n === undefined) return EM_DASH;
  const ms = n > 1e12 ? n : n * 1000;
  if (!Number.isFinite(ms) || Math.abs(ms) > MAX_TIME_MS) return EM_DASH;
  // Built per call so that it follows the machine's current time zone.
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", year: "numeric" };
  return new Intl.DateTimeFormat(LOCALE, options).format(new Date(ms));
}
