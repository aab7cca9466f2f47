const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const PREFIXED_INTEGER = /^0(x[0-9a-f]+|o[0-7]+|b[01]+)$/i;

/**
 * Reads a typed number: one decimal literal, or an unsigned 0x/0o/0b integer, with white space
 * at both ends ignored. The empty text reads as 0; anything else, "Infinity" and "1,000"
 * included, reads as NaN.
 */
export function readNumberText(text: string): number {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  if (DECIMAL.test(trimmed) || PREFIXED_INTEGER.test(trimmed)) return Number(trimmed);
  return Number.NaN;
}
