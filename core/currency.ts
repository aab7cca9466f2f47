import { EM_DASH, formatCurrency } from "./format";
import type { Quote } from "./records";

/**
 * How an amount in a quote's currency is written and converted. Exchanges such as London and
 * Johannesburg quote in a minor unit (pence, cents): a per-share price is shown as quoted, in that
 * unit, while an amount (a market value, a profit) is shown in the major currency.
 */
export interface CurrencyUnit {
  /** The ISO 4217 code of the major currency. */
  major: string;
  /** How many of the quoted unit make one of the major currency. */
  perMajor: number;
  /** Written after a per-share price in the minor unit; absent for a major currency. */
  suffix?: string;
}

// The feed's codes for minor units are case-sensitive: GBp is pence, GBP pounds.
const MINOR_UNITS: Readonly<Record<string, CurrencyUnit>> = {
  GBp: { major: "GBP", perMajor: 100, suffix: "p" },
  GBX: { major: "GBP", perMajor: 100, suffix: "p" },
  ZAc: { major: "ZAR", perMajor: 100, suffix: "c" },
  ILA: { major: "ILS", perMajor: 100, suffix: " ag." },
};

/** The unit of a quote's `currency`; a quote without one is in US dollars. */
export function currencyUnit(currency: string | null | undefined): CurrencyUnit {
  const code = currency ?? "USD";
  return MINOR_UNITS[code] ?? { major: code, perMajor: 1 };
}

const minorFormats = new Map<number, Intl.NumberFormat>();

// The digits formatCurrency gives a price: 2 to 4 decimals below 100, exactly 2 from 100 up.
function minorFormat(value: number): Intl.NumberFormat {
  const maximum = Math.abs(value) >= 100 ? 2 : 4;
  let format = minorFormats.get(maximum);
  if (format === undefined) {
    format = new Intl.NumberFormat("en-US", {
      minimumFractionDigits: 2,
      maximumFractionDigits: maximum,
      roundingMode: "halfExpand",
    });
    minorFormats.set(maximum, format);
  }
  return format;
}

/** A per-share figure whose currency is not known: the digits of a price, and no unit. */
export function formatBarePrice(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return EM_DASH;
  return minorFormat(value).format(value);
}

/** A per-share figure (a price, a cost basis, a moving average) as the exchange quotes it. */
export function formatPrice(value: number | null | undefined, currency?: string | null): string {
  const unit = currencyUnit(currency);
  if (unit.suffix === undefined) return formatCurrency(value, unit.major);
  const digits = formatBarePrice(value);
  return digits === EM_DASH ? EM_DASH : `${digits}${unit.suffix}`;
}

/** An amount already in the major currency of `currency`'s unit. */
export function formatAmount(value: number | null | undefined, currency?: string | null): string {
  return formatCurrency(value, currencyUnit(currency).major);
}

// Every currency a holding could be quoted in, so that one batch request carries the rates for
// whatever the holdings turn out to be.
const RATE_CURRENCIES = [
  "EUR",
  "GBP",
  "JPY",
  "CAD",
  "AUD",
  "NZD",
  "CHF",
  "DKK",
  "SEK",
  "NOK",
  "PLN",
  "HKD",
  "KRW",
  "CNY",
  "TWD",
  "SGD",
  "INR",
  "ZAR",
  "ILS",
  "MXN",
  "BRL",
];

// A pair symbol BBBQQQ=X quotes one BBB in QQQ. Markets name some pairs with the dollar first
// (USDJPY=X) and some with it second (EURUSD=X), so both spellings are asked for.
export const USD_RATE_SYMBOLS: readonly string[] = RATE_CURRENCIES.flatMap((code) => [
  `${code}USD=X`,
  `USD${code}=X`,
]);

function positivePrice(quote: Quote | undefined): number | undefined {
  const price = quote?.regularMarketPrice;
  return typeof price === "number" && Number.isFinite(price) && price > 0 ? price : undefined;
}

/** US dollars per one of `major`, from the pair quotes in `bySymbol`, or absent without one. */
export function usdRate(major: string, bySymbol: ReadonlyMap<string, Quote>): number | undefined {
  if (major === "USD") return 1;
  const direct = positivePrice(bySymbol.get(`${major}USD=X`));
  if (direct !== undefined) return direct;
  const inverse = positivePrice(bySymbol.get(`USD${major}=X`));
  return inverse === undefined ? undefined : 1 / inverse;
}
